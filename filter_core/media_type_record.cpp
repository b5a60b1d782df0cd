/*
 * Copies, moves, compares and frees AM_MEDIA_TYPE structures, and copies and compares 16-bit
 * strings. CopyMediaTypeFields assigns the whole structure and then replaces the two owned parts;
 * AssignFrom frees the old contents before calling it, and MoveInto hands the parts over without
 * allocating. The format length acts as the ownership flag: code that gives up a block also sets
 * cbFormat to 0, so a later FreeMediaTypeFields finds nothing to free.
 */
#include "filter_core/media_type_record.h"

#include <cstring>

void SetMediaTypeDefaults(AM_MEDIA_TYPE& type) {
  type.majortype = GUID_NULL;
  type.subtype = GUID_NULL;
  type.formattype = GUID_NULL;
  type.bTemporalCompression = FALSE;
  type.pUnk = nullptr;
  type.pbFormat = nullptr;
  type.cbFormat = 0;
  type.bFixedSizeSamples = TRUE;
  type.lSampleSize = 1;
}

void FreeMediaTypeFields(AM_MEDIA_TYPE& type) {
  if (type.cbFormat != 0) {
    CoTaskMemFree(type.pbFormat);
    type.cbFormat = 0;
    type.pbFormat = nullptr;
  }
  if (type.pUnk != nullptr) {
    // The structure's one reference is given back here.
    type.pUnk->Release();
    type.pUnk = nullptr;
  }
}

bool IsValidMediaType(const AM_MEDIA_TYPE& type) {
  return type.cbFormat == 0 || type.pbFormat != nullptr;
}

HRESULT CopyMediaTypeFields(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source) {
  if (target == nullptr || source == nullptr) return E_POINTER;
  if (!IsValidMediaType(*source)) return E_INVALIDARG;
  // Read the source's block before the target is overwritten, so that the
  // copy cannot read from the block it is replacing.
  const BYTE* const sourceFormat = source->pbFormat;
  *target = *source;
  // The target owns its own pUnk reference whatever happens next, so a later
  // free of the target is balanced even after a failed block allocation.
  if (target->pUnk != nullptr) target->pUnk->AddRef();
  // The target may still hold the source's pbFormat value here; with length 0 nothing reads or
  // frees it.
  if (target->cbFormat == 0) return S_OK;
  target->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(target->cbFormat));
  if (target->pbFormat == nullptr) {
    // A length left beside the null pointer would make the target an invalid type.
    target->cbFormat = 0;
    return E_OUTOFMEMORY;
  }
  std::memcpy(target->pbFormat, sourceFormat, target->cbFormat);
  return S_OK;
}

void DeleteMediaTypeBlock(AM_MEDIA_TYPE* block) {
  if (block == nullptr) return;
  FreeMediaTypeFields(*block);
  CoTaskMemFree(block);
}

namespace {

bool FormatsEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  if (a.cbFormat != b.cbFormat) return false;
  if (a.cbFormat == 0) return true;
  // A length without a block compares with nothing.
  if (a.pbFormat == nullptr || b.pbFormat == nullptr) return false;
  return std::memcmp(a.pbFormat, b.pbFormat, a.cbFormat) == 0;
}

}  // namespace

bool MediaTypesEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b) {
  if (!IsValidMediaType(a) || !IsValidMediaType(b)) return false;
  return a.majortype == b.majortype && a.subtype == b.subtype && a.formattype == b.formattype && FormatsEqual(a, b);
}

bool IsPartialMediaType(const AM_MEDIA_TYPE& type) {
  return type.majortype == GUID_NULL || type.formattype == GUID_NULL;
}

bool MediaTypeFitsPartial(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE& partial) {
  if (!IsValidMediaType(type)) return false;
  if (partial.majortype != GUID_NULL && partial.majortype != type.majortype) return false;
  if (partial.subtype != GUID_NULL && partial.subtype != type.subtype) return false;
  if (partial.formattype == GUID_NULL) return true;
  if (partial.formattype != type.formattype) return false;
  // A partial type that sets a format type with cbFormat 0 fits only types that also have cbFormat
  // 0; one with a 40-byte block is refused.
  return FormatsEqual(type, partial);
}

HRESULT MediaTypeRecord::AssignFrom(const AM_MEDIA_TYPE& source) {
  if (&source == this) return S_OK;
  // Checked before the free, since the same check in CopyMediaTypeFields would come after the
  // record had lost its contents.
  if (!IsValidMediaType(source)) return E_INVALIDARG;
  FreeMediaTypeFields(*this);
  return CopyMediaTypeFields(this, &source);
}

void MediaTypeRecord::MoveInto(AM_MEDIA_TYPE& target) {
  // Pointers are copied as they are, with no AddRef; clearing them below keeps the record's
  // destructor from freeing what the target now owns.
  target = *this;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

WCHAR* CopyWideStringBounded(WCHAR* target, const WCHAR* source, UINT capacity) {
  // Without this check, capacity - 1 would wrap round to the largest UINT.
  if (capacity == 0) return target;
  if (source == nullptr) source = u"";
  // With capacity 4, "abcdef" fills units 0 to 2 and unit 3 becomes the terminator; "ab" returns
  // early, its own terminator copied to unit 2.
  UINT copied = 0;
  // Copy up to capacity - 1 units, stopping after the source's terminator.
  while (copied < capacity - 1) {
    target[copied] = source[copied];
    if (source[copied] == 0) return target;
    ++copied;
  }
  target[capacity - 1] = 0;
  return target;
}

LONG CompareWideStrings(const WCHAR* a, const WCHAR* b) {
  for (;; ++a, ++b) {
    const auto unitA = static_cast<uint16_t>(*a);
    const auto unitB = static_cast<uint16_t>(*b);
    // A string that ends first meets its 0 unit here, so "ab" against "abc" gives 0 - 99 = -99.
    if (unitA != unitB) return static_cast<LONG>(unitA) - static_cast<LONG>(unitB);
    if (unitA == 0) return 0;
  }
}

size_t WideStringLength(const WCHAR* text) {
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

HRESULT DuplicateWideString(const WCHAR* source, WCHAR** out) {
  if (out == nullptr) return E_POINTER;
  // The extra unit brings the terminator along in the memcpy: "ab" takes 3 units.
  const size_t units = WideStringLength(source) + 1;
  *out = static_cast<WCHAR*>(CoTaskMemAlloc(units * sizeof(WCHAR)));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, source, units * sizeof(WCHAR));
  return S_OK;
}
