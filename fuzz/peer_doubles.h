// Small peers for fuzzing the picture events filter's pins: an upstream
// output pin, a downstream input pin, allocators, samples, media type
// enumerators and a graph with its event sink. Every answer they give is
// drawn from the fuzz input at the moment the filter asks (S_OK once the
// input is used up), so one input is one conversation.
//
// The peers keep to the rules of memory and references that any real peer
// keeps (task memory for types, a reference for every interface handed out,
// buffers as large as they say), but are free in everything else: results,
// sizes, types, flags and lengths. Whatever they answer, the filter must not
// crash, leak or lose a reference. Objects a peer makes (samples, clones,
// allocators) delete themselves with their last reference and are counted,
// so a rig can check at the end that none is left.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "com/com_ptr.h"
#include "runtime/dshow.h"
#include "tests/support/counted_unknown.h"

namespace fuzz {

// The pUnk of drawn media types is the tests' counted unknown
// (tests/support/counted_unknown.h): the rig checks its count at the end.

// The fuzz input as answers.
class Script {
 public:
  explicit Script(FuzzedDataProvider& provider) : data(provider) {}
  // A result code, S_OK half the time and always once the input is used up.
  HRESULT Answer();
  bool Chance() { return !settled && data.ConsumeBool(); }
  uint8_t Byte() { return settled ? 0 : data.ConsumeIntegral<uint8_t>(); }
  // From now on every answer is S_OK and every draw 0, as for a used-up
  // input: the end of a conversation, where a rig takes the graph apart.
  void Settle() { settled = true; }
  // While cooperating, every result is S_OK without using the input (other
  // draws go on): for setting up a graph that the input then shakes.
  void Cooperate(bool on) { cooperating = on; }
  // A length around `size`: within it, at its edges, negative or past it.
  LONG LengthAround(LONG size);
  bool Exhausted() const { return data.remaining_bytes() == 0; }
  bool Cooperating() const { return cooperating || settled; }

  FuzzedDataProvider& data;

 private:
  bool settled = false;
  bool cooperating = false;
};

// Objects made by the peers and not yet destroyed.
extern std::atomic<int> liveObjects;

// A media type in task memory as peers hand it out, drawn from the script:
// well-known or arbitrary GUIDs (GUID_NULL among them), a format block of
// 0 to 64 bytes, sometimes `object` as pUnk, and now and then a malformed
// one (a format length without a block). Freed with DeleteMediaTypeBlock.
AM_MEDIA_TYPE* MakeMediaType(Script& script, CountedUnknown* object);
// Fills `type` (which owns nothing) the same way, in place.
void FillMediaType(Script& script, CountedUnknown* object, AM_MEDIA_TYPE& type);
// A deep copy (task memory), or null when `type` is malformed.
AM_MEDIA_TYPE* CopyMediaType(const AM_MEDIA_TYPE& type);
// Frees what `type` owns (not the structure).
void ClearMediaType(AM_MEDIA_TYPE& type);
// GUIDs, format length and format bytes equal.
bool SameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
// Every GUID that `partial` sets, and its format when it sets a format type.
bool FitsPartialType(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE& partial);
bool IsWellFormed(const AM_MEDIA_TYPE& type);

// A self-deleting enumerator over types drawn at its making.
class TypeEnumerator final : public IEnumMediaTypes {
 public:
  TypeEnumerator(Script& script, CountedUnknown* object);
  TypeEnumerator(const TypeEnumerator& other);
  ~TypeEnumerator();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) override;
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE Clone(IEnumMediaTypes** clone) override;

 private:
  Script& script;
  CountedUnknown* object;
  std::vector<AM_MEDIA_TYPE*> types;
  size_t position = 0;
  std::atomic<LONG> references{1};
};

// A self-deleting sample with a buffer of its own and properties drawn from
// the script; IMediaSample2 when drawn so.
class Sample final : public IMediaSample2 {
 public:
  // `bufferSize` bytes of buffer; the rest is drawn when `draw` is set,
  // else the sample is blank (as an allocator hands one out).
  Sample(Script& script, CountedUnknown* object, LONG bufferSize, bool draw);
  ~Sample();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE GetPointer(BYTE** out) override;
  LONG STDMETHODCALLTYPE GetSize() override { return static_cast<LONG>(buffer.size()); }
  HRESULT STDMETHODCALLTYPE GetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE SetTime(REFERENCE_TIME* start, REFERENCE_TIME* stop) override;
  HRESULT STDMETHODCALLTYPE IsSyncPoint() override { return syncPoint ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetSyncPoint(BOOL value) override;
  HRESULT STDMETHODCALLTYPE IsPreroll() override { return preroll ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetPreroll(BOOL value) override;
  LONG STDMETHODCALLTYPE GetActualDataLength() override { return actualLength; }
  HRESULT STDMETHODCALLTYPE SetActualDataLength(LONG length) override;
  HRESULT STDMETHODCALLTYPE GetMediaType(AM_MEDIA_TYPE** out) override;
  HRESULT STDMETHODCALLTYPE SetMediaType(AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE IsDiscontinuity() override { return discontinuity ? S_OK : S_FALSE; }
  HRESULT STDMETHODCALLTYPE SetDiscontinuity(BOOL value) override;
  HRESULT STDMETHODCALLTYPE GetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE SetMediaTime(LONGLONG* start, LONGLONG* stop) override;
  HRESULT STDMETHODCALLTYPE GetProperties(DWORD size, BYTE* out) override;
  HRESULT STDMETHODCALLTYPE SetProperties(DWORD size, const BYTE* in) override;

  LONG References() const { return references; }

  bool offersSample2 = false;
  std::vector<BYTE> buffer;
  LONG actualLength = 0;
  HRESULT timeResult = E_FAIL;
  REFERENCE_TIME start = 0, stop = 0;
  HRESULT mediaTimeResult = E_FAIL;
  LONGLONG mediaStart = 0, mediaStop = 0;
  bool syncPoint = false, preroll = false, discontinuity = false;
  DWORD streamId = AM_STREAM_MEDIA;
  DWORD typeSpecificFlags = 0;
  bool typeChanged = false;
  AM_MEDIA_TYPE* mediaType = nullptr;  // owned; the type change it carries
  HRESULT getPropertiesResult = S_OK;
  HRESULT pointerResult = S_OK;  // GetPointer's answer

 private:
  Script& script;
  std::atomic<LONG> references{1};
};

// An allocator whose answers come from the script; its samples are new
// Sample objects with buffers of the granted size (at most 4096 bytes).
// `selfDeleting`: made by a class object, it goes with its last reference;
// otherwise it lives in a rig and counts its references.
class Allocator final : public IMemAllocator {
 public:
  Allocator(Script& script, CountedUnknown* object, bool selfDeleting);
  ~Allocator();

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;
  HRESULT STDMETHODCALLTYPE SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) override;
  HRESULT STDMETHODCALLTYPE GetProperties(ALLOCATOR_PROPERTIES* out) override;
  HRESULT STDMETHODCALLTYPE Commit() override;
  HRESULT STDMETHODCALLTYPE Decommit() override;
  HRESULT STDMETHODCALLTYPE GetBuffer(IMediaSample** out, REFERENCE_TIME* start, REFERENCE_TIME* stop,
                                      DWORD flags) override;
  HRESULT STDMETHODCALLTYPE ReleaseBuffer(IMediaSample* sample) override;

  LONG References() const { return references; }

  ALLOCATOR_PROPERTIES properties{1, 64, 1, 0};
  bool committed = false;

 private:
  Script& script;
  CountedUnknown* object;
  const bool selfDeleting;
  std::atomic<LONG> references;
};

// The class object that CoCreateInstance finds for CLSID_MemoryAllocator,
// so the pins' default allocators are peers too. Registered on the calling
// thread for the life of the object.
class AllocatorClass final : public IClassFactory {
 public:
  AllocatorClass(Script& script, CountedUnknown* object);
  ~AllocatorClass();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override;
  HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

 private:
  Script& script;
  CountedUnknown* object;
  DWORD cookie = 0;
  std::atomic<LONG> references{0};
};

// The graph (IFilterGraph, no IFilterGraph2) and its event sink in one.
// Reconnection requests are recorded for the rig to carry out.
class Graph final : public IFilterGraph, public IMediaEventSink {
 public:
  explicit Graph(Script& script) : script(script) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }

  HRESULT STDMETHODCALLTYPE AddFilter(IBaseFilter*, LPCWSTR) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RemoveFilter(IBaseFilter*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EnumFilters(IEnumFilters**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FindFilterByName(LPCWSTR, IBaseFilter**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ConnectDirect(IPin*, IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reconnect(IPin* pin) override;
  HRESULT STDMETHODCALLTYPE Disconnect(IPin*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SetDefaultSyncSource() override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE Notify(LONG code, LONG_PTR param1, LONG_PTR param2) override;

  LONG References() const { return references; }

  std::vector<IPin*> reconnections;  // not counted
  int pictureEvents = 0;
  int errorAborts = 0;
  int otherEvents = 0;

 private:
  Script& script;
  std::atomic<LONG> references{0};
};

// The upstream filter's output pin.
class UpstreamPin final : public IPin {
 public:
  UpstreamPin(Script& script, CountedUnknown* object) : script(script), object(object) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }
  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Disconnect() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  // Drawn; remembered in `lastAccept`.
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE*) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return E_NOTIMPL; }

  LONG References() const { return references; }

  PIN_DIRECTION direction = PINDIR_OUTPUT;
  int acceptCalls = 0;
  HRESULT lastAccept = S_OK;

 private:
  Script& script;
  CountedUnknown* object;
  std::atomic<LONG> references{0};
};

// The downstream filter's input pin. It keeps its connector and the
// allocator it was told of, as a real one does, until Disconnect.
class DownstreamPin final : public IPin, public IMemInputPin {
 public:
  DownstreamPin(Script& script, CountedUnknown* object, Allocator* allocator)
      : script(script), object(object), ownAllocator(allocator) {}
  ~DownstreamPin();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++references); }
  ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--references); }

  HRESULT STDMETHODCALLTYPE Connect(IPin*, const AM_MEDIA_TYPE*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE Disconnect() override;
  HRESULT STDMETHODCALLTYPE ConnectedTo(IPin** out) override;
  HRESULT STDMETHODCALLTYPE ConnectionMediaType(AM_MEDIA_TYPE* out) override;
  HRESULT STDMETHODCALLTYPE QueryPinInfo(PIN_INFO*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryDirection(PIN_DIRECTION* out) override;
  HRESULT STDMETHODCALLTYPE QueryId(LPWSTR*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE QueryAccept(const AM_MEDIA_TYPE* type) override;
  HRESULT STDMETHODCALLTYPE EnumMediaTypes(IEnumMediaTypes** out) override;
  HRESULT STDMETHODCALLTYPE QueryInternalConnections(IPin**, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE EndOfStream() override { return script.Answer(); }
  HRESULT STDMETHODCALLTYPE BeginFlush() override { return script.Answer(); }
  HRESULT STDMETHODCALLTYPE EndFlush() override { return script.Answer(); }
  HRESULT STDMETHODCALLTYPE NewSegment(REFERENCE_TIME, REFERENCE_TIME, double) override { return script.Answer(); }

  HRESULT STDMETHODCALLTYPE GetAllocator(IMemAllocator** out) override;
  HRESULT STDMETHODCALLTYPE NotifyAllocator(IMemAllocator* allocator, BOOL readOnly) override;
  HRESULT STDMETHODCALLTYPE GetAllocatorRequirements(ALLOCATOR_PROPERTIES* out) override;
  // Runs `onReceive` (when set) and answers a drawn result, remembered in
  // `lastReceiveResult`.
  HRESULT STDMETHODCALLTYPE Receive(IMediaSample* sample) override;
  HRESULT STDMETHODCALLTYPE ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) override;
  HRESULT STDMETHODCALLTYPE ReceiveCanBlock() override { return script.Answer(); }

  LONG References() const { return references; }

  PIN_DIRECTION direction = PINDIR_INPUT;
  ComPtr<IPin> connector;
  AM_MEDIA_TYPE connectionType{};  // owned while `connector` is set
  ComPtr<IMemAllocator> heldAllocator;
  int acceptCalls = 0;
  HRESULT lastAccept = S_OK;
  int receives = 0;
  HRESULT lastReceiveResult = S_OK;
  void (*onReceive)(void* context, IMediaSample* sample) = nullptr;
  void* receiveContext = nullptr;

 private:
  Script& script;
  CountedUnknown* object;
  Allocator* ownAllocator;
  std::atomic<LONG> references{0};
};

}  // namespace fuzz
