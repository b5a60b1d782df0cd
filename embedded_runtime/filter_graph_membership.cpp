// The graph's members, their names and the connections between their pins.
#include <string>
#include <utility>

#include "com/interface_guard.h"
#include "com/pin_enumeration.h"
#include "filter_graph.h"
#include "filter_graph_internal.h"

using filter_graph_detail::BothEndsStopped;
using filter_graph_detail::OwnerOf;

namespace {

// Snapshot enumerator of the graph's filters.
class FilterEnumerator final : public ComObjectBase, public OwnerForwarding<IEnumFilters, FilterEnumerator> {
 public:
  // `at` lets a clone begin where its source stood; a fresh enumeration begins at 0. The snapshot
  // holds a reference to each filter, so filters removed from the graph later stay valid here and
  // are still handed out.
  explicit FilterEnumerator(std::vector<ComPtr<IBaseFilter>> snapshot, size_t at = 0)
      : ComObjectBase(nullptr), filters(std::move(snapshot)), position(at) {}

  HRESULT STDMETHODCALLTYPE InnerQueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid == IID_IEnumFilters) return ReturnInterface(static_cast<IEnumFilters*>(this), out);
    return ComObjectBase::InnerQueryInterface(riid, out);
  }
  HRESULT STDMETHODCALLTYPE Next(ULONG count, IBaseFilter** out, ULONG* fetched) override {
    // A null `fetched` is allowed for a request of one at most, where S_OK or S_FALSE alone tells
    // the caller what was written.
    if (out == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ScopedPlainLock hold(positionLock);
    ULONG n = 0;
    while (n < count && position < filters.size()) filters[position++].CopyTo(&out[n++]);
    if (fetched != nullptr) *fetched = n;
    // S_FALSE means fewer than asked for. With three filters and position 2, Next(2) writes one
    // filter, sets *fetched to 1 and returns S_FALSE. A request for none returns S_OK even at the
    // end.
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    ScopedPlainLock hold(positionLock);
    // Comparing with what is left avoids a sum that could overflow. With five filters and position
    // 3, left is 2: Skip(2) reaches the end with S_OK, Skip(4) also stops at 5 but returns
    // S_FALSE.
    const size_t left = filters.size() - position;
    if (count > left) {
      position = filters.size();
      return S_FALSE;
    }
    position += count;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    ScopedPlainLock hold(positionLock);
    position = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(IEnumFilters** out) override;

 private:
  // Const after construction, so Clone can copy it without the lock.
  const std::vector<ComPtr<IBaseFilter>> filters;
  PlainLock positionLock;  // guards position; a leaf
  // Stays at or below filters.size(); the subtraction in Skip relies on that.
  size_t position GUARDED_BY(positionLock);
};

// Takes the list by value, so the caller chooses between moving a snapshot in and copying one.
HRESULT NewEnumerator(std::vector<ComPtr<IBaseFilter>> filters, size_t at, IEnumFilters** out) {
  return GuardInterfaceCall([&]() -> HRESULT {
    auto* enumerator = new FilterEnumerator(std::move(filters), at);
    return enumerator->InnerQueryInterface(IID_IEnumFilters, reinterpret_cast<void**>(out));
  });
}

HRESULT FilterEnumerator::Clone(IEnumFilters** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  size_t at = 0;
  {
    ScopedPlainLock hold(positionLock);
    at = position;
  }
  // The lock is already released: only the position needs it. Copying `filters` into the argument
  // can throw before NewEnumerator's own guard is entered, hence this outer one.
  return GuardInterfaceCall([&]() -> HRESULT { return NewEnumerator(filters, at, out); });
}

}  // namespace

// Membership ------------------------------------------------------------------

bool FilterGraph::ContainsLocked(IBaseFilter* filter) const {
  // Members are told apart by their IBaseFilter pointer alone, so callers must pass the same
  // interface pointer that was added.
  for (const Member& member : members) {
    if (member.filter.Get() == filter) return true;
  }
  return false;
}

bool FilterGraph::NameTakenLocked(const std::u16string& name) const {
  for (const Member& member : members) {
    if (member.name == name) return true;
  }
  return false;
}

// The name is settled first, then room is made in visibleMembers, then the filter joins, and only
// then does GetState's list show it. Keep that order: after a successful join no step may fail, or
// the filter would believe itself in a graph that had reported an error.
HRESULT FilterGraph::AddFilter(IBaseFilter* filter, LPCWSTR name) {
  if (filter == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (ContainsLocked(filter)) return E_INVALIDARG;
    // A name is kept as given when it fits FILTER_INFO (with its
    // terminator) and is free; otherwise it is cut so that a suffix fits
    // too.
    constexpr size_t kLongestName = MAX_FILTER_NAME - 1;
    // A null name starts from "Filter" and always gets a number, so unnamed filters become "Filter
    // 1", "Filter 2" and so on as the counter goes.
    const std::u16string given = name != nullptr ? std::u16string(name) : std::u16string(u"Filter");
    std::u16string unique = given;
    bool renamed = false;
    if (name == nullptr || given.size() > kLongestName || NameTakenLocked(given)) {
      // Only a caller who gave a name is told that it was changed; for a null name the result is
      // plain S_OK.
      renamed = name != nullptr;
      do {
        std::u16string suffix = u" ";
        for (char c : std::to_string(++nameCounter % 10000)) suffix += static_cast<char16_t>(c);
        // The suffix is a space and at most four digits. MAX_FILTER_NAME is 128, so 127 characters
        // may be used: a name of 130 with the suffix " 12" keeps its first 124.
        unique = given.substr(0, kLongestName - suffix.size()) + suffix;
      } while (NameTakenLocked(unique));
    }
    {
      // Room first, so that a filter once joined is surely listed for GetState.
      ScopedPlainLock hold(stateLock);
      visibleMembers.reserve(visibleMembers.size() + 1);
    }
    members.push_back({ComPtr<IBaseFilter>(filter), unique});
    // The filter is already in `members` here, so a refused join has to take it off again.
    // visibleMembers is not touched until the join has succeeded.
    const HRESULT hr = filter->JoinFilterGraph(static_cast<IFilterGraph2*>(this), unique.c_str());
    if (FAILED(hr)) {
      members.pop_back();
      return hr;
    }
    {
      ScopedPlainLock hold(stateLock);
      visibleMembers.push_back(ComPtr<IBaseFilter>(filter));  // within the room made
    }
    // A graph that has its clock already hands it to the newcomer. Otherwise ChooseClockLocked
    // gives one to each member when it makes its choice.
    if (clock) filter->SetSyncSource(clock.Get());
    return renamed ? VFW_S_DUPLICATE_NAME : S_OK;
  });
}

// Works in two phases: first it collects the connections and checks the neighbours, which changes
// nothing, then it stops the filter, disconnects it and takes it off both lists.
HRESULT FilterGraph::RemoveFilter(IBaseFilter* filter) {
  if (filter == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    auto it = members.begin();
    while (it != members.end() && it->filter.Get() != filter) ++it;
    if (it == members.end()) return VFW_E_NOT_FOUND;
    // Each connection as both ends: a running neighbour would keep its end
    // of it, so one that is not stopped stops the removal before anything
    // changes.
    std::vector<std::pair<ComPtr<IPin>, ComPtr<IPin>>> connections;
    HRESULT hr = ForEachPinWithDirection(filter, [&](IPin* pin, PIN_DIRECTION) {
      ComPtr<IPin> peer;
      // An unconnected pin fails ConnectedTo and is left out. Both pins are held by reference, so
      // they outlive the disconnecting below.
      if (SUCCEEDED(pin->ConnectedTo(peer.Receive())) && peer) connections.emplace_back(ComPtr<IPin>(pin), peer);
    });
    if (FAILED(hr)) return hr;
    for (const auto& connection : connections) {
      ComPtr<IBaseFilter> neighbour = OwnerOf(connection.second.Get());
      // A filter connected to itself is no obstacle: it is stopped below before its pins are
      // disconnected.
      if (neighbour.Get() == filter) continue;
      hr = BothEndsStopped(connection.second.Get(), nullptr);
      if (FAILED(hr)) return hr;
    }
    // Pins of a filter that is not stopped may refuse to disconnect, so this comes before the
    // loop.
    hr = filter->Stop();
    if (FAILED(hr)) return hr;
    for (const auto& connection : connections) {
      // IPin::Disconnect frees just the end it is called on, so both ends need a call.
      hr = connection.second->Disconnect();
      if (FAILED(hr)) return hr;
      hr = connection.first->Disconnect();
      if (FAILED(hr)) return hr;
    }
    filter->SetSyncSource(nullptr);
    filter->JoinFilterGraph(nullptr, nullptr);
    // Released outside the state's lock: the last reference may go with it.
    ComPtr<IBaseFilter> leaving = std::move(it->filter);
    members.erase(it);
    {
      ScopedPlainLock hold(stateLock);
      for (auto visible = visibleMembers.begin(); visible != visibleMembers.end(); ++visible) {
        if (visible->Get() == filter) {
          // The swap leaves `leaving` with a reference of its own, so the erase under stateLock
          // cannot release the last one and run the filter's destructor there.
          leaving.Swap(*visible);
          visibleMembers.erase(visible);
          break;
        }
      }
    }
    RecountRenderersLocked();
    return S_OK;
  });
}

HRESULT FilterGraph::EnumFilters(IEnumFilters** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return GuardInterfaceCall([&]() -> HRESULT {
    std::vector<ComPtr<IBaseFilter>> snapshot;
    {
      ScopedLock hold(&graphLock);
      for (const Member& member : members) snapshot.push_back(member.filter);
    }
    // Built after graphLock is released, from a copy that no longer depends on `members`.
    return NewEnumerator(std::move(snapshot), 0, out);
  });
}

HRESULT FilterGraph::FindFilterByName(LPCWSTR name, IBaseFilter** out) {
  if (name == nullptr || out == nullptr) return E_POINTER;
  *out = nullptr;
  ScopedLock hold(&graphLock);
  for (const Member& member : members) {
    if (CompareWideStrings(member.name.c_str(), name) == 0) {
      // The caller receives its own reference and must release it.
      member.filter.CopyTo(out);
      return S_OK;
    }
  }
  return VFW_E_NOT_FOUND;
}

// Connections -----------------------------------------------------------------

HRESULT FilterGraph::PinInGraphLocked(IPin* pin, PIN_DIRECTION want) const {
  // A pin without an owning filter counts as not in the graph, the same as one whose filter was
  // never added.
  ComPtr<IBaseFilter> pinOwner = OwnerOf(pin);
  if (!pinOwner || !ContainsLocked(pinOwner.Get())) return VFW_E_NOT_IN_GRAPH;
  PIN_DIRECTION direction = PINDIR_INPUT;
  const HRESULT hr = pin->QueryDirection(&direction);
  if (FAILED(hr)) return hr;
  return direction == want ? S_OK : VFW_E_INVALID_DIRECTION;
}

HRESULT FilterGraph::ConnectDirect(IPin* out, IPin* in, const AM_MEDIA_TYPE* type) {
  return ConnectPins(out, in, type, PinRefusal::kAsAnswered);
}

HRESULT FilterGraph::Connect(IPin* out, IPin* in) {
  // No intermediate filters are tried: pins that will not take each other
  // cannot be connected.
  return ConnectPins(out, in, nullptr, PinRefusal::kCannotConnect);
}

// Shared by ConnectDirect and Connect, which differ in the media type and in how a refusal is
// reported. Failed checks return before the connection is tried, so their codes reach either
// caller unchanged.
HRESULT FilterGraph::ConnectPins(IPin* out, IPin* in, const AM_MEDIA_TYPE* type, PinRefusal refusal) {
  if (out == nullptr || in == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    if (state != State_Stopped) return VFW_E_NOT_STOPPED;
    HRESULT hr = PinInGraphLocked(out, PINDIR_OUTPUT);
    if (FAILED(hr)) return hr;
    hr = PinInGraphLocked(in, PINDIR_INPUT);
    if (FAILED(hr)) return hr;
    // A null `type` leaves the choice of format to the pins.
    hr = out->Connect(in, type);
    // A filter may add pins as it connects: it may no longer be a renderer.
    if (SUCCEEDED(hr)) RecountRenderersLocked();
    // Running out of memory and a pin already taken say so as they are.
    if (refusal == PinRefusal::kCannotConnect && FAILED(hr) && hr != E_OUTOFMEMORY && hr != VFW_E_ALREADY_CONNECTED) {
      // For example, VFW_E_NO_ACCEPTABLE_TYPES becomes VFW_E_CANNOT_CONNECT for Connect, while
      // ConnectDirect passes it on as it is.
      return VFW_E_CANNOT_CONNECT;
    }
    return hr;
  });
}

// Frees this end only; the peer keeps its end until it gets a call of its own.
HRESULT FilterGraph::Disconnect(IPin* pin) {
  if (pin == nullptr) return E_POINTER;
  return GuardInterfaceCall([&]() -> HRESULT {
    GraphCall call(this);
    const HRESULT hr = pin->Disconnect();
    if (SUCCEEDED(hr)) RecountRenderersLocked();
    return hr;
  });
}

HRESULT FilterGraph::Render(IPin*) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::RenderFile(LPCWSTR, LPCWSTR) {
  return E_NOTIMPL;
}
HRESULT FilterGraph::AddSourceFilter(LPCWSTR, LPCWSTR, IBaseFilter** filter) {
  // Cleared even though the call fails, so the caller is not left with a stale pointer to release.
  if (filter != nullptr) *filter = nullptr;
  return E_NOTIMPL;
}
// Accepted without effect: no log is written.
HRESULT FilterGraph::SetLogFile(DWORD_PTR) {
  return S_OK;
}
HRESULT FilterGraph::Abort() {
  return S_OK;
}
// S_OK tells a filter that asks to carry on; Abort does not change this answer.
HRESULT FilterGraph::ShouldOperationContinue() {
  return S_OK;
}
HRESULT FilterGraph::AddSourceFilterForMoniker(IMoniker*, IBindCtx*, LPCWSTR, IBaseFilter** filter) {
  if (filter != nullptr) *filter = nullptr;
  return E_NOTIMPL;
}
HRESULT FilterGraph::RenderEx(IPin*, DWORD, DWORD*) {
  return E_NOTIMPL;
}
