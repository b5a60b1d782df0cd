/*
 * Plays the COM objects around the filter under test: media types, enumerators, samples,
 * allocators, a graph and a pin on each side. Their results come from one shared Script, so the
 * order of draws is part of the behaviour: adding, dropping or moving a draw changes what the rest
 * of an input means. Media types live in task memory and pass through one set of helpers that
 * fill, copy and clear them, format block and pUnk reference included. The downstream pin holds
 * its connector, type and allocator from an accepted connection until Disconnect. Enumerators,
 * samples and self-deleting allocators enter themselves in liveObjects when made and leave it when
 * destroyed.
 */
#include "fuzz/peer_doubles.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "fuzz/fuzz_check.h"

namespace fuzz {

// Constructors raise it and destructors lower it, so a lost reference shows as a count above zero.
// Allocators that are not self-deleting stay out of it.
std::atomic<int> liveObjects{0};

namespace {

// Successes other than S_OK are mixed in with the failures, so code that tests for S_OK and code
// that tests SUCCEEDED can part ways.
constexpr HRESULT kAnswers[] = {
    S_OK,
    S_FALSE,
    E_FAIL,
    E_INVALIDARG,
    VFW_E_TYPE_NOT_ACCEPTED,
    E_NOTIMPL,
    E_OUTOFMEMORY,
    E_UNEXPECTED,
    VFW_E_NOT_CONNECTED,
    VFW_S_NO_MORE_ITEMS,
    VFW_E_TIMEOUT,
    VFW_E_NO_ACCEPTABLE_TYPES,
    static_cast<HRESULT>(0x00000002),  // an unusual success code
    static_cast<HRESULT>(0x80040227),  // VFW_E_WRONG_STATE
};

// A pick of 0 to 63 gives GUID_NULL, 64 to 223 a known GUID, and 224 to 255 raw bytes. With two
// known GUIDs, pick 65 takes index 65 % 2 = 1. `count` must not be zero, because it is the
// divisor. Used-up input reads as 0 and so gives GUID_NULL.
GUID DrawGuid(Script& script, const GUID* known, size_t count) {
  const uint8_t pick = script.Byte();
  if (pick < 64) return GUID_NULL;
  if (pick < 224) return known[pick % count];
  GUID guid{};
  // Near the end of the input fewer bytes come back than asked for; the rest of the GUID then
  // stays zero.
  const std::vector<uint8_t> bytes = script.data.ConsumeBytes<uint8_t>(sizeof guid);
  if (!bytes.empty()) std::memcpy(&guid, bytes.data(), bytes.size());
  return guid;
}

void AddRefIf(IUnknown* unknown) {
  if (unknown != nullptr) unknown->AddRef();
}

}  // namespace

HRESULT Script::Answer() {
  // Returns before any byte is drawn, so a cooperating stretch leaves the input for later draws.
  if (Cooperating()) return S_OK;
  const uint8_t pick = Byte();
  if (pick < 128) return S_OK;
  // Picks here are 128 to 255, and the table has 14 entries: pick 128 gives 128 % 14 = 2, which is
  // E_FAIL. S_OK can turn up here as well.
  return kAnswers[pick % std::size(kAnswers)];
}

// For a size of 256 the cases give 0, 256, 128, -1, the lowest LONG, 257, the highest LONG, or an
// arbitrary value. A settled script draws byte 0 and so gets length 0. `size` must be below the
// highest LONG, or size + 1 overflows.
LONG Script::LengthAround(LONG size) {
  switch (Byte() % 8) {
    case 0:
      return 0;
    case 1:
      return size;
    case 2:
      return size / 2;
    case 3:
      return -1;
    case 4:
      return std::numeric_limits<LONG>::min();
    case 5:
      return size + 1;
    case 6:
      return std::numeric_limits<LONG>::max();
    default:
      return data.ConsumeIntegral<LONG>();
  }
}

void FillMediaType(Script& script, CountedUnknown* object, AM_MEDIA_TYPE& type) {
  static const GUID kMajor[] = {MEDIATYPE_Video, MEDIATYPE_Audio};
  static const GUID kSub[] = {MEDIASUBTYPE_RGB32, MEDIATYPE_Video};
  static const GUID kFormat[] = {FORMAT_VideoInfo};
  // Overwrites the structure without freeing anything, which is why the caller must pass a type
  // that owns nothing.
  type = AM_MEDIA_TYPE{};
  type.majortype = DrawGuid(script, kMajor, std::size(kMajor));
  type.subtype = DrawGuid(script, kSub, std::size(kSub));
  type.formattype = DrawGuid(script, kFormat, std::size(kFormat));
  type.bFixedSizeSamples = script.Chance();
  type.bTemporalCompression = script.Chance();
  type.lSampleSize = script.data.ConsumeIntegral<ULONG>();
  if (object != nullptr && script.Chance()) {
    type.pUnk = object;
    // The type now owns this reference; ClearMediaType gives it back.
    object->AddRef();
  }
  // One byte decides the format: below 0x80 there is no block, 0x80 to 0xFE ask for a block of
  // `format % 65` bytes, and 0xFF is the malformed case. For example 0x81 (129) asks for 64 bytes
  // and 0x82 (130) for none.
  const uint8_t format = script.Byte();
  if (format == 0xFF) {
    // Malformed: a length without a block.
    type.cbFormat = script.data.ConsumeIntegralInRange<ULONG>(1, 1u << 20);
    type.pbFormat = nullptr;
  } else if (format >= 0x80) {
    const std::vector<uint8_t> bytes = script.data.ConsumeBytes<uint8_t>(format % 65);
    if (!bytes.empty()) {
      type.pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(bytes.size()));
      PE_FUZZ_CHECK(type.pbFormat != nullptr, "task memory for a format block");
      std::memcpy(type.pbFormat, bytes.data(), bytes.size());
      // The length comes from the bytes received, not from the number asked for, so block and
      // length agree even when the input runs short.
      type.cbFormat = static_cast<ULONG>(bytes.size());
    }
  }
}

// The caller owns the result and frees it in two steps: ClearMediaType for what it holds, then
// CoTaskMemFree for the structure.
AM_MEDIA_TYPE* MakeMediaType(Script& script, CountedUnknown* object) {
  auto* type = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  PE_FUZZ_CHECK(type != nullptr, "task memory for a media type");
  FillMediaType(script, object, *type);
  return type;
}

// Only a length without a block is malformed. A block with length 0 passes, since nobody would
// read from it.
bool IsWellFormed(const AM_MEDIA_TYPE& type) {
  return type.cbFormat == 0 || type.pbFormat != nullptr;
}

AM_MEDIA_TYPE* CopyMediaType(const AM_MEDIA_TYPE& type) {
  // Refused before anything is allocated: copying would read cbFormat bytes through a null
  // pointer.
  if (!IsWellFormed(type)) return nullptr;
  auto* copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  PE_FUZZ_CHECK(copy != nullptr, "task memory for a media type");
  *copy = type;
  // The structure assignment copied the pUnk pointer without a reference, so the copy takes its
  // own here.
  AddRefIf(copy->pUnk);
  if (type.cbFormat != 0) {
    copy->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(type.cbFormat));
    PE_FUZZ_CHECK(copy->pbFormat != nullptr, "task memory for a format block");
    std::memcpy(copy->pbFormat, type.pbFormat, type.cbFormat);
  } else {
    // Without this the copy would keep the source's pointer, and clearing both would free one
    // block twice.
    copy->pbFormat = nullptr;
  }
  return copy;
}

// Handles malformed types too, since CoTaskMemFree accepts null. The fields are reset afterwards,
// so clearing the same type again does nothing.
void ClearMediaType(AM_MEDIA_TYPE& type) {
  if (type.cbFormat != 0 || type.pbFormat != nullptr) CoTaskMemFree(type.pbFormat);
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  if (type.pUnk != nullptr) type.pUnk->Release();
  type.pUnk = nullptr;
}

// Sample size, the two flags and pUnk are not compared. Both types must be well-formed, because
// equal nonzero lengths lead to reading both blocks.
bool SameMediaType(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  if (a.majortype != b.majortype || a.subtype != b.subtype || a.formattype != b.formattype) return false;
  if (a.cbFormat != b.cbFormat) return false;
  return a.cbFormat == 0 || std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0;
}

// GUID_NULL in `partial` matches anything: major type Video with the other two null fits every
// Video type. `type` is the concrete side, so its own GUID_NULL does not match a GUID that
// `partial` sets.
bool FitsPartialType(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE& partial) {
  if (partial.majortype != GUID_NULL && partial.majortype != type.majortype) return false;
  if (partial.subtype != GUID_NULL && partial.subtype != type.subtype) return false;
  // Without a format type the partial type's format block is ignored, even if it has one.
  if (partial.formattype == GUID_NULL) return true;
  if (partial.formattype != type.formattype || partial.cbFormat != type.cbFormat) return false;
  return type.cbFormat == 0 || std::memcmp(type.pbFormat, partial.pbFormat, type.cbFormat) == 0;
}

// --- TypeEnumerator

TypeEnumerator::TypeEnumerator(Script& script, CountedUnknown* object) : script(script), object(object) {
  ++liveObjects;
  // Zero to four types; a byte of 7 gives 7 % 5 = 2. An empty enumerator is a normal outcome.
  const int count = script.Byte() % 5;
  for (int i = 0; i < count; ++i) types.push_back(MakeMediaType(script, object));
}

// The clone starts at the original's current position and owns deep copies of the types. Its
// reference count is not copied: it begins at 1, for whoever asked for the clone.
TypeEnumerator::TypeEnumerator(const TypeEnumerator& other)
    : IEnumMediaTypes(), script(other.script), object(other.object), position(other.position) {
  ++liveObjects;
  for (const AM_MEDIA_TYPE* type : other.types) {
    AM_MEDIA_TYPE* copy = CopyMediaType(*type);
    if (copy == nullptr) {
      // A malformed type is cloned as it is: length and no block.
      copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      PE_FUZZ_CHECK(copy != nullptr, "task memory for a media type");
      *copy = *type;
      // The structure was copied by assignment, so the shared pUnk needs a reference for the
      // clone, or the two destructors would release it once too often.
      AddRefIf(copy->pUnk);
    }
    types.push_back(copy);
  }
}

TypeEnumerator::~TypeEnumerator() {
  for (AM_MEDIA_TYPE* type : types) {
    ClearMediaType(*type);
    CoTaskMemFree(type);
  }
  --liveObjects;
}

HRESULT TypeEnumerator::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IEnumMediaTypes) return E_NOINTERFACE;
  *out = static_cast<IEnumMediaTypes*>(this);
  AddRef();
  return S_OK;
}

ULONG TypeEnumerator::AddRef() {
  return static_cast<ULONG>(++references);
}

ULONG TypeEnumerator::Release() {
  // The count is kept in a local because `references` is gone once the object has deleted itself.
  const LONG left = --references;
  PE_FUZZ_CHECK(left >= 0, "an enumerator is released no more often than referenced");
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

// Each type goes out as a copy that the caller must clear and free. With three types, position 2
// and a count of 2, one type is handed out, position becomes 3 and the result is S_FALSE.
HRESULT TypeEnumerator::Next(ULONG count, AM_MEDIA_TYPE** out, ULONG* fetched) {
  if (out == nullptr) return E_POINTER;
  // A caller may leave out `fetched` only when asking for one type, since the result code then
  // tells whether it got it.
  if (fetched == nullptr && count != 1) return E_POINTER;
  // Set before the answer is drawn, so that a failing Next reports that nothing was handed out.
  if (fetched != nullptr) *fetched = 0;
  const HRESULT answer = script.Answer();
  // Only a failure is taken from the draw. Any drawn success is dropped, and the final result
  // depends on how many types were given.
  if (FAILED(answer)) return answer;
  ULONG given = 0;
  while (given < count && position < types.size()) {
    const AM_MEDIA_TYPE& type = *types[position++];
    AM_MEDIA_TYPE* copy = CopyMediaType(type);
    if (copy == nullptr) {
      // The malformed type goes out as it is, in a block of its own.
      copy = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
      PE_FUZZ_CHECK(copy != nullptr, "task memory for a media type");
      *copy = type;
      AddRefIf(copy->pUnk);
    }
    out[given++] = copy;
  }
  if (fetched != nullptr) *fetched = given;
  return given == count ? S_OK : S_FALSE;
}

HRESULT TypeEnumerator::Skip(ULONG count) {
  const size_t left = types.size() - position;
  // The step is capped at what is left, so position never passes the end and the subtraction above
  // cannot wrap. With four types at position 3, Skip(2) moves to 4 and returns S_FALSE.
  position += std::min<size_t>(left, count);
  return count <= left ? S_OK : S_FALSE;
}

HRESULT TypeEnumerator::Reset() {
  const HRESULT answer = script.Answer();
  // A failed Reset leaves the position where it was.
  if (SUCCEEDED(answer)) position = 0;
  return answer;
}

HRESULT TypeEnumerator::Clone(IEnumMediaTypes** clone) {
  if (clone == nullptr) return E_POINTER;
  *clone = nullptr;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  *clone = new TypeEnumerator(*this);
  return S_OK;
}

// --- Sample

Sample::Sample(Script& script, CountedUnknown* object, LONG bufferSize, bool draw)
    : buffer(static_cast<size_t>(std::max<LONG>(bufferSize, 0))), script(script) {
  ++liveObjects;
  // Gives the buffer known contents that vary from byte to byte: 1, 8, 15 and so on, wrapping at
  // 256, so index 37 holds 260 - 256 = 4.
  for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<BYTE>(i * 7 + 1);
  // A blank sample draws nothing here and keeps the defaults of its fields.
  if (!draw) return;
  offersSample2 = script.Chance();
  const std::vector<uint8_t> bytes = script.data.ConsumeBytes<uint8_t>(buffer.size());
  // When the input is short, only the front of the buffer is overwritten and the tail keeps the
  // pattern.
  std::copy(bytes.begin(), bytes.end(), buffer.begin());
  // The claimed length may be negative or larger than the buffer; the buffer itself keeps its true
  // size.
  actualLength = script.LengthAround(static_cast<LONG>(buffer.size()));
  const uint8_t flags = script.Byte();
  syncPoint = flags & 1;
  preroll = flags & 2;
  discontinuity = flags & 4;
  // Bit 8 gives the sample a time and bit 16 says whether the stop time counts: 24 yields S_OK, 8
  // yields VFW_S_NO_MORE_ITEMS. Without bit 8 the result stays E_FAIL.
  if (flags & 8) {
    timeResult = (flags & 16) ? S_OK : VFW_S_NO_MORE_ITEMS;
    start = script.data.ConsumeIntegral<REFERENCE_TIME>();
    stop = script.data.ConsumeIntegral<REFERENCE_TIME>();
  }
  if (flags & 32) {
    mediaTimeResult = S_OK;
    mediaStart = script.data.ConsumeIntegral<LONGLONG>();
    mediaStop = script.data.ConsumeIntegral<LONGLONG>();
  }
  if (flags & 64) {
    typeChanged = true;
    // A type change without a type is what a faulty source may send.
    if (script.Byte() != 0) mediaType = MakeMediaType(script, object);
  }
  if (flags & 128) streamId = script.Chance() ? 1u : script.data.ConsumeIntegral<DWORD>();
  typeSpecificFlags = script.data.ConsumeIntegral<DWORD>();
  // Bytes from 240 up draw a second time, and that answer may still be a success.
  getPropertiesResult = script.Byte() < 240 ? S_OK : script.Answer();
  pointerResult = script.Byte() < 248 ? S_OK : E_UNEXPECTED;
}

Sample::~Sample() {
  if (mediaType != nullptr) {
    ClearMediaType(*mediaType);
    CoTaskMemFree(mediaType);
  }
  --liveObjects;
}

HRESULT Sample::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // IMediaSample2 derives from IMediaSample, so one pointer serves all three ids. The
  // offersSample2 flag only decides whether the newer interface is admitted to.
  if (riid == IID_IUnknown || riid == IID_IMediaSample || (offersSample2 && riid == IID_IMediaSample2)) {
    *out = static_cast<IMediaSample2*>(this);
    AddRef();
    return S_OK;
  }
  return E_NOINTERFACE;
}

ULONG Sample::AddRef() {
  return static_cast<ULONG>(++references);
}

ULONG Sample::Release() {
  const LONG left = --references;
  PE_FUZZ_CHECK(left >= 0, "a sample is released no more often than referenced");
  if (left == 0) delete this;
  return static_cast<ULONG>(left);
}

HRESULT Sample::GetPointer(BYTE** out) {
  if (out == nullptr) return E_POINTER;
  if (FAILED(pointerResult)) return pointerResult;
  *out = buffer.empty() ? nullptr : buffer.data();
  return S_OK;
}

HRESULT Sample::GetTime(REFERENCE_TIME* outStart, REFERENCE_TIME* outStop) {
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  // VFW_S_NO_MORE_ITEMS is a success code, so both values are written then too, though only the
  // start is meant to count.
  if (SUCCEEDED(timeResult)) {
    *outStart = start;
    *outStop = stop;
  }
  return timeResult;
}

HRESULT Sample::SetTime(REFERENCE_TIME* newStart, REFERENCE_TIME* newStop) {
  // A null start removes the time from the sample and uses no input.
  if (newStart == nullptr) {
    timeResult = E_FAIL;
    return S_OK;
  }
  start = *newStart;
  timeResult = newStop != nullptr ? S_OK : VFW_S_NO_MORE_ITEMS;
  if (newStop != nullptr) stop = *newStop;
  // The answer is drawn after the times are stored, so they stay set even when it is a failure.
  return script.Answer();
}

HRESULT Sample::SetSyncPoint(BOOL value) {
  syncPoint = value != FALSE;
  return script.Answer();
}

HRESULT Sample::SetPreroll(BOOL value) {
  preroll = value != FALSE;
  return script.Answer();
}

HRESULT Sample::SetActualDataLength(LONG length) {
  // The setter is strict where the constructor is not: a length outside 0 to the buffer size is
  // refused and the old one kept.
  if (length < 0 || length > GetSize()) return VFW_E_BUFFER_OVERFLOW;
  actualLength = length;
  return S_OK;
}

HRESULT Sample::GetMediaType(AM_MEDIA_TYPE** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!typeChanged || mediaType == nullptr) return S_FALSE;
  *out = CopyMediaType(*mediaType);
  if (*out == nullptr) return E_OUTOFMEMORY;  // a malformed type cannot be copied
  return S_OK;
}

HRESULT Sample::SetMediaType(AM_MEDIA_TYPE* type) {
  if (mediaType != nullptr) {
    ClearMediaType(*mediaType);
    CoTaskMemFree(mediaType);
    mediaType = nullptr;
  }
  // A malformed type makes CopyMediaType return null, so the sample then reports a change but
  // carries no type, a state the constructor can also draw.
  typeChanged = type != nullptr;
  if (type != nullptr) mediaType = CopyMediaType(*type);
  return script.Answer();
}

HRESULT Sample::SetDiscontinuity(BOOL value) {
  discontinuity = value != FALSE;
  return script.Answer();
}

HRESULT Sample::GetMediaTime(LONGLONG* outStart, LONGLONG* outStop) {
  if (outStart == nullptr || outStop == nullptr) return E_POINTER;
  if (SUCCEEDED(mediaTimeResult)) {
    *outStart = mediaStart;
    *outStop = mediaStop;
  }
  return mediaTimeResult;
}

HRESULT Sample::SetMediaTime(LONGLONG* newStart, LONGLONG* newStop) {
  if (newStart == nullptr || newStop == nullptr) {
    mediaTimeResult = E_FAIL;
    return S_OK;
  }
  mediaStart = *newStart;
  mediaStop = *newStop;
  mediaTimeResult = S_OK;
  return S_OK;
}

HRESULT Sample::GetProperties(DWORD size, BYTE* out) {
  if (out == nullptr) return E_POINTER;
  if (FAILED(getPropertiesResult)) return getPropertiesResult;
  AM_SAMPLE2_PROPERTIES props{};
  props.cbData = sizeof props;
  props.dwTypeSpecificFlags = typeSpecificFlags;
  props.dwSampleFlags = (syncPoint ? AM_SAMPLE_SPLICEPOINT : 0) | (preroll ? AM_SAMPLE_PREROLL : 0) |
                        (discontinuity ? AM_SAMPLE_DATADISCONTINUITY : 0) | (typeChanged ? AM_SAMPLE_TYPECHANGED : 0);
  // The time result is turned into flags: S_OK sets both valid flags, VFW_S_NO_MORE_ITEMS only the
  // one for the start, and a failure neither. SetProperties does the reverse.
  if (timeResult == S_OK) props.dwSampleFlags |= AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
  if (timeResult == VFW_S_NO_MORE_ITEMS) props.dwSampleFlags |= AM_SAMPLE_TIMEVALID;
  props.lActual = actualLength;
  props.tStart = start;
  props.tStop = stop;
  props.dwStreamId = streamId;
  // This pointer is lent, not copied: the type still belongs to the sample, and the caller must
  // not free it.
  props.pMediaType = typeChanged ? mediaType : nullptr;
  props.pbBuffer = buffer.empty() ? nullptr : buffer.data();
  props.cbBuffer = GetSize();
  // A smaller caller buffer gets the leading part of the structure; in a larger one the bytes past
  // the structure are left untouched.
  std::memcpy(out, &props, std::min<size_t>(size, sizeof props));
  return getPropertiesResult;
}

HRESULT Sample::SetProperties(DWORD size, const BYTE* in) {
  if (in == nullptr) return E_POINTER;
  AM_SAMPLE2_PROPERTIES props{};
  // Must come before the copy, which would otherwise write past the local structure.
  if (size > sizeof props) return E_INVALIDARG;
  std::memcpy(&props, in, size);
  const HRESULT answer = script.Answer();
  // Drawn before any field changes, so a failed call leaves the sample as it was.
  if (FAILED(answer)) return answer;
  // The offset of pbBuffer marks the end of the fields up to and including pMediaType. A caller
  // passing a size at least this large has supplied all the fields read below.
  constexpr size_t kThroughType = offsetof(AM_SAMPLE2_PROPERTIES, pbBuffer);
  if (size >= offsetof(AM_SAMPLE2_PROPERTIES, lActual) + sizeof(LONG)) {
    // A length that does not fit the buffer is skipped without an error, and the rest of the
    // properties still apply.
    if (props.lActual >= 0 && props.lActual <= GetSize()) actualLength = props.lActual;
  }
  if (size >= kThroughType) {
    const DWORD flags = props.dwSampleFlags;
    syncPoint = flags & AM_SAMPLE_SPLICEPOINT;
    preroll = flags & AM_SAMPLE_PREROLL;
    discontinuity = flags & AM_SAMPLE_DATADISCONTINUITY;
    // The stop flag is tested first and counts as both times valid; the start flag alone gives
    // VFW_S_NO_MORE_ITEMS.
    timeResult = (flags & AM_SAMPLE_STOPVALID) ? S_OK : (flags & AM_SAMPLE_TIMEVALID) ? VFW_S_NO_MORE_ITEMS : E_FAIL;
    start = props.tStart;
    stop = props.tStop;
    streamId = props.dwStreamId;
    typeSpecificFlags = props.dwTypeSpecificFlags;
    // The type is copied now: the pointer belongs to whoever set it.
    if (mediaType != nullptr) {
      ClearMediaType(*mediaType);
      CoTaskMemFree(mediaType);
      mediaType = nullptr;
    }
    typeChanged = (flags & AM_SAMPLE_TYPECHANGED) != 0;
    if (typeChanged && props.pMediaType != nullptr) mediaType = CopyMediaType(*props.pMediaType);
  }
  return answer;
}

// --- Allocator

Allocator::Allocator(Script& script, CountedUnknown* object, bool selfDeleting)
    : script(script), object(object), selfDeleting(selfDeleting), references(selfDeleting ? 1 : 0) {
  if (selfDeleting) ++liveObjects;
}

Allocator::~Allocator() {
  if (selfDeleting) --liveObjects;
}

HRESULT Allocator::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IMemAllocator) return E_NOINTERFACE;
  *out = static_cast<IMemAllocator*>(this);
  AddRef();
  return S_OK;
}

ULONG Allocator::AddRef() {
  return static_cast<ULONG>(++references);
}

ULONG Allocator::Release() {
  const LONG left = --references;
  PE_FUZZ_CHECK(left >= 0, "an allocator is released no more often than referenced");
  // An allocator owned by a rig may fall to zero and be referenced again; only a self-deleting one
  // ends here.
  if (left == 0 && selfDeleting) delete this;
  return static_cast<ULONG>(left);
}

HRESULT Allocator::SetProperties(ALLOCATOR_PROPERTIES* request, ALLOCATOR_PROPERTIES* actual) {
  if (request == nullptr || actual == nullptr) return E_POINTER;
  // Tested before the draw, so a refusal for this reason uses no input. The size must not change
  // while buffers may be handed out.
  if (committed) return VFW_E_ALREADY_COMMITTED;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  properties = *request;
  // Sometimes less than asked, as a real allocator may grant.
  if (script.Byte() >= 224) {
    // Halving rounds down, so 3 buffers become 1 and 1 becomes 0; negative requests end at 0.
    // Without the cut the request is granted unchanged, negative values included.
    properties.cBuffers = std::max<LONG>(properties.cBuffers / 2, 0);
    properties.cbBuffer = std::max<LONG>(properties.cbBuffer / 2, 0);
  }
  *actual = properties;
  return answer;
}

HRESULT Allocator::GetProperties(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  const HRESULT answer = script.Byte() < 240 ? S_OK : script.Answer();
  if (SUCCEEDED(answer)) *out = properties;
  return answer;
}

HRESULT Allocator::Commit() {
  const HRESULT answer = script.Answer();
  // The flag follows the answer: a Commit that reports failure leaves GetBuffer refusing.
  if (SUCCEEDED(answer)) committed = true;
  return answer;
}

HRESULT Allocator::Decommit() {
  const HRESULT answer = script.Answer();
  if (SUCCEEDED(answer)) committed = false;
  return answer;
}

HRESULT Allocator::GetBuffer(IMediaSample** out, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!committed) return VFW_E_NOT_COMMITTED;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  // Keeps extreme granted sizes from becoming real allocations: -1 gives an empty buffer and 10000
  // gives 4096 bytes. The buffer count is not consulted, as each call makes a new sample.
  const LONG size = std::clamp<LONG>(properties.cbBuffer, 0, 4096);
  *out = new Sample(script, object, size, false);
  static_cast<Sample*>(*out)->offersSample2 = script.Chance();
  return S_OK;
}

HRESULT Allocator::ReleaseBuffer(IMediaSample*) {
  // Nothing to take back: samples are not pooled and delete themselves on their last Release.
  return S_OK;
}

// --- AllocatorClass

AllocatorClass::AllocatorClass(Script& script, CountedUnknown* object) : script(script), object(object) {
  // COM must already be initialised on this thread. The registration hands out `this`, so the
  // object must stay in place until the destructor revokes it.
  PE_FUZZ_CHECK(
      SUCCEEDED(CoRegisterClassObject(CLSID_MemoryAllocator, this, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie)),
      "the allocator class registers");
}

AllocatorClass::~AllocatorClass() {
  static_cast<void>(CoRevokeClassObject(cookie));
}

HRESULT AllocatorClass::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IClassFactory) return E_NOINTERFACE;
  *out = static_cast<IClassFactory*>(this);
  AddRef();
  return S_OK;
}

HRESULT AllocatorClass::CreateInstance(IUnknown* outer, REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  auto* made = new Allocator(script, object, true);
  const HRESULT hr = made->QueryInterface(riid, out);
  // Gives up the reference the allocator was made with. After a successful query the caller's
  // reference remains; after a failed one this deletes the allocator, so nothing leaks.
  made->Release();
  return hr;
}

// --- Graph

HRESULT Graph::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  // With two interface bases, IUnknown must come from the same one every time, since COM compares
  // that pointer to tell objects apart.
  if (riid == IID_IUnknown || riid == IID_IFilterGraph) {
    *out = static_cast<IFilterGraph*>(this);
  } else if (riid == IID_IMediaEventSink) {
    *out = static_cast<IMediaEventSink*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT Graph::Reconnect(IPin* pin) {
  const HRESULT answer = script.Answer();
  // The pin is stored without a reference, so it must still be alive when the list is worked
  // through. A refused request is not recorded.
  if (SUCCEEDED(answer)) reconnections.push_back(pin);
  return answer;
}

HRESULT Graph::Notify(LONG code, LONG_PTR, LONG_PTR) {
  if (code == 0x800A) {
    ++pictureEvents;
  } else if (code == EC_ERRORABORT) {
    ++errorAborts;
  } else {
    ++otherEvents;
  }
  // The event is already counted at this point, so a failing answer does not take it back.
  return script.Answer();
}

// --- UpstreamPin

HRESULT UpstreamPin::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid != IID_IUnknown && riid != IID_IPin) return E_NOINTERFACE;
  *out = static_cast<IPin*>(this);
  AddRef();
  return S_OK;
}

HRESULT UpstreamPin::ConnectedTo(IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  return VFW_E_NOT_CONNECTED;
}

HRESULT UpstreamPin::QueryDirection(PIN_DIRECTION* out) {
  if (out == nullptr) return E_POINTER;
  *out = direction;
  return S_OK;
}

HRESULT UpstreamPin::QueryAccept(const AM_MEDIA_TYPE*) {
  // The count shows a caller whether its question reached this pin, and lastAccept what was
  // answered; the fuzzer compares both with what the filter returned.
  ++acceptCalls;
  lastAccept = script.Answer();
  return lastAccept;
}

HRESULT UpstreamPin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  *out = new TypeEnumerator(script, object);
  return S_OK;
}

// --- DownstreamPin

DownstreamPin::~DownstreamPin() {
  // Harmless when nothing is connected, because the type is then all zero.
  ClearMediaType(connectionType);
}

HRESULT DownstreamPin::QueryInterface(REFIID riid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (riid == IID_IUnknown || riid == IID_IPin) {
    *out = static_cast<IPin*>(this);
  } else if (riid == IID_IMemInputPin) {
    *out = static_cast<IMemInputPin*>(this);
  } else {
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

HRESULT DownstreamPin::ReceiveConnection(IPin* newConnector, const AM_MEDIA_TYPE* type) {
  if (newConnector == nullptr || type == nullptr) return E_POINTER;
  // Tested before the draw, so a second connector is refused without using input and the first
  // connection stays intact.
  if (connector) return VFW_E_ALREADY_CONNECTED;
  PE_FUZZ_CHECK(IsWellFormed(*type), "a pin offers no malformed type for a connection");
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  connector = ComPtr<IPin>(newConnector);
  AM_MEDIA_TYPE* copy = CopyMediaType(*type);
  // Ownership of the format block and the pUnk reference moves to the member with this assignment,
  // so the next line frees just the structure. The copy cannot be null, since a malformed type was
  // ruled out above.
  connectionType = *copy;
  CoTaskMemFree(copy);
  return answer;
}

HRESULT DownstreamPin::Disconnect() {
  if (!connector) return S_FALSE;
  connector.Reset();
  heldAllocator.Reset();
  // ReceiveConnection overwrites this member without freeing it, so it has to be emptied here
  // before the next connection.
  ClearMediaType(connectionType);
  return S_OK;
}

HRESULT DownstreamPin::ConnectedTo(IPin** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!connector) return VFW_E_NOT_CONNECTED;
  connector.CopyTo(out);
  return S_OK;
}

HRESULT DownstreamPin::ConnectionMediaType(AM_MEDIA_TYPE* out) {
  if (out == nullptr) return E_POINTER;
  if (!connector) return VFW_E_NOT_CONNECTED;
  AM_MEDIA_TYPE* copy = CopyMediaType(connectionType);
  *out = *copy;
  // The caller now owns the format block and pUnk reference through `out`; only the temporary
  // structure is freed.
  CoTaskMemFree(copy);
  return S_OK;
}

HRESULT DownstreamPin::QueryDirection(PIN_DIRECTION* out) {
  if (out == nullptr) return E_POINTER;
  *out = direction;
  return S_OK;
}

HRESULT DownstreamPin::QueryAccept(const AM_MEDIA_TYPE*) {
  ++acceptCalls;
  lastAccept = script.Answer();
  return lastAccept;
}

HRESULT DownstreamPin::EnumMediaTypes(IEnumMediaTypes** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const HRESULT answer = script.Answer();
  if (FAILED(answer)) return answer;
  *out = new TypeEnumerator(script, object);
  return S_OK;
}

HRESULT DownstreamPin::GetAllocator(IMemAllocator** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  const HRESULT answer = script.Answer();
  // A drawn failure takes precedence over the missing allocator, and a drawn success other than
  // S_OK is reported as plain S_OK.
  if (FAILED(answer) || ownAllocator == nullptr) return FAILED(answer) ? answer : VFW_E_NO_ALLOCATOR;
  *out = ownAllocator;
  ownAllocator->AddRef();
  return S_OK;
}

HRESULT DownstreamPin::NotifyAllocator(IMemAllocator* allocator, BOOL) {
  if (allocator == nullptr) return E_POINTER;
  const HRESULT answer = script.Answer();
  if (SUCCEEDED(answer)) heldAllocator = ComPtr<IMemAllocator>(allocator);
  return answer;
}

HRESULT DownstreamPin::GetAllocatorRequirements(ALLOCATOR_PROPERTIES* out) {
  if (out == nullptr) return E_POINTER;
  // About half the calls say E_NOTIMPL outright. Otherwise each requirement is drawn around a
  // plausible value, so the filter may be handed negative or enormous figures.
  const HRESULT answer = script.Chance() ? E_NOTIMPL : script.Answer();
  if (SUCCEEDED(answer)) {
    out->cBuffers = script.LengthAround(4);
    out->cbBuffer = script.LengthAround(256);
    out->cbAlign = script.LengthAround(8);
    out->cbPrefix = script.LengthAround(0);
  }
  return answer;
}

HRESULT DownstreamPin::Receive(IMediaSample* sample) {
  PE_FUZZ_CHECK(sample != nullptr, "no null sample is delivered");
  ++receives;
  // The callback runs before the result is drawn, so whatever it draws from the script comes first
  // in the input.
  if (onReceive != nullptr) onReceive(receiveContext, sample);
  lastReceiveResult = script.Answer();
  return lastReceiveResult;
}

HRESULT DownstreamPin::ReceiveMultiple(IMediaSample** samples, LONG count, LONG* processed) {
  if (samples == nullptr || processed == nullptr) return E_POINTER;
  *processed = 0;
  HRESULT hr = S_OK;
  // Stops at the first result that is not S_OK, successes such as S_FALSE included. If the second
  // of three samples gets S_FALSE, `processed` is 1 and S_FALSE is returned.
  for (LONG i = 0; i < count && hr == S_OK; ++i) {
    hr = Receive(samples[i]);
    if (hr == S_OK) ++*processed;
  }
  return hr;
}

}  // namespace fuzz
