// The graph's seeking and position, forwarded to its renderers.
#include <cmath>

#include "com/interface_guard.h"
#include "com/pin_enumeration.h"
#include "filter_graph.h"
#include "filter_graph_internal.h"

namespace {

constexpr double kUnitsPerSecond = 10000000.0;

}  // namespace

// Seeking ---------------------------------------------------------------------

HRESULT FilterGraph::ForwardSeeking(SeekingCall call, const SeekingInvocation& invocation) {
  std::vector<ComPtr<IMediaSeeking>> targets;
  const HRESULT listed = GuardInterfaceCall([&]() -> HRESULT {
    ScopedLock hold(&graphLock);
    for (const ComPtr<IBaseFilter>& renderer : RenderersLocked()) {
      ForEachPinWithDirection(renderer.Get(), [&](IPin* pin, PIN_DIRECTION direction) {
        if (direction != PINDIR_INPUT) return;
        ComPtr<IMediaSeeking> seeking;
        if (SUCCEEDED(pin->QueryInterface(IID_IMediaSeeking, seeking.ReceiveVoid())) && seeking) {
          targets.push_back(seeking);
        }
      });
    }
    return S_OK;
  });
  if (FAILED(listed)) return listed;
  if (targets.empty()) return E_NOTIMPL;
  // Called without the graph's lock: a seek flushes the streaming threads,
  // which may be inside the graph's event calls.
  HRESULT result = E_NOTIMPL;
  for (const ComPtr<IMediaSeeking>& seeking : targets) {
    const HRESULT hr = invocation(seeking.Get());
    // A query takes the first answer; a change stops at the first failure.
    if (call == SeekingCall::kChange ? FAILED(hr) : SUCCEEDED(hr)) return hr;
    result = hr;
  }
  return result;
}

HRESULT FilterGraph::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  // A new current position starts the stream again: every renderer ends it
  // anew before the graph says it is complete. Forgotten before the seek, not
  // after it: a short new stream may end before the seek has come back, and
  // that end belongs to the new stream.
  if ((currentFlags & AM_SEEKING_PositioningBitsMask) != 0) static_cast<void>(ResetCompletion(nullptr));
  return MediaSeekingForwarding<FilterGraph>::SetPositions(current, currentFlags, stop, stopFlags);
}

// IMediaPosition, in seconds --------------------------------------------------

namespace {
LONGLONG ToUnits(REFTIME seconds) {
  return static_cast<LONGLONG>(std::llround(seconds * kUnitsPerSecond));
}
REFTIME ToSeconds(LONGLONG units) {
  return static_cast<REFTIME>(units) / kUnitsPerSecond;
}
// Asks `get` for a time in media units and answers it in seconds.
template <class Get>
HRESULT InSeconds(REFTIME* seconds, Get get) {
  if (seconds == nullptr) return E_POINTER;
  LONGLONG units = 0;
  const HRESULT hr = get(&units);
  if (SUCCEEDED(hr)) *seconds = ToSeconds(units);
  return hr;
}
}  // namespace

HRESULT FilterGraph::get_Duration(REFTIME* length) {
  return InSeconds(length, [this](LONGLONG* units) { return GetDuration(units); });
}
HRESULT FilterGraph::put_CurrentPosition(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(&units, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
}
HRESULT FilterGraph::get_CurrentPosition(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetCurrentPosition(units); });
}
HRESULT FilterGraph::get_StopTime(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetStopPosition(units); });
}
HRESULT FilterGraph::put_StopTime(REFTIME time) {
  LONGLONG units = ToUnits(time);
  return SetPositions(nullptr, AM_SEEKING_NoPositioning, &units, AM_SEEKING_AbsolutePositioning);
}
HRESULT FilterGraph::get_PrerollTime(REFTIME* time) {
  return InSeconds(time, [this](LONGLONG* units) { return GetPreroll(units); });
}
HRESULT FilterGraph::put_PrerollTime(REFTIME) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::put_Rate(double rate) {
  return SetRate(rate);
}
HRESULT FilterGraph::get_Rate(double* rate) {
  return GetRate(rate);
}
HRESULT FilterGraph::CanSeekForward(LONG* canSeek) {
  if (canSeek == nullptr) return E_POINTER;
  DWORD capabilities = 0;
  const HRESULT hr = GetCapabilities(&capabilities);
  *canSeek = SUCCEEDED(hr) && (capabilities & AM_SEEKING_CanSeekForwards) != 0 ? -1 : 0;
  return SUCCEEDED(hr) ? S_OK : hr;
}
HRESULT FilterGraph::CanSeekBackward(LONG* canSeek) {
  if (canSeek == nullptr) return E_POINTER;
  DWORD capabilities = 0;
  const HRESULT hr = GetCapabilities(&capabilities);
  *canSeek = SUCCEEDED(hr) && (capabilities & AM_SEEKING_CanSeekBackwards) != 0 ? -1 : 0;
  return SUCCEEDED(hr) ? S_OK : hr;
}
