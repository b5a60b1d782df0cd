// The owning form of AM_MEDIA_TYPE, the free functions that act on any
// AM_MEDIA_TYPE, and the wide-string routines of the system.
//
// Ownership, kept by every operation here:
// - the format block (task memory) belongs to the structure that points to
//   it, and only while cbFormat is not 0; with cbFormat 0, pbFormat is never
//   read, compared or freed;
// - a non-null pUnk carries exactly one reference that belongs to the
//   structure;
// - two structures never share a format block or a pUnk reference.
//
// A type from outside may claim a format length without a block (cbFormat
// not 0, pbFormat null). Such a type is invalid: it is never read through,
// it fits and equals no other type, and a copy of it fails.
#pragma once

#include <cstddef>

#include "runtime/dshow_types.h"

// Gives `type` the default contents (GUID_NULL types, bFixedSizeSamples TRUE,
// bTemporalCompression FALSE, lSampleSize 1, no pUnk, no format block). It
// frees nothing: apply it only to a structure that owns nothing.
void SetMediaTypeDefaults(AM_MEDIA_TYPE& type);

// Releases what `type` owns (format block, pUnk reference) and clears those
// fields; a second call does nothing.
void FreeMediaTypeFields(AM_MEDIA_TYPE& type);

// The format block is there whenever the length says there is one: cbFormat
// is 0 (pbFormat is then never looked at) or pbFormat is not null.
bool IsValidMediaType(const AM_MEDIA_TYPE& type);

// Makes *target a deep copy of *source: a new format block and one more pUnk
// reference. The target's previous contents are overwritten without being
// freed. When the format block cannot be allocated the target keeps every
// other field (and its own pUnk reference) with cbFormat 0 and no block, and
// the result is E_OUTOFMEMORY. A null argument is E_POINTER; an invalid
// source is E_INVALIDARG, and the target is then untouched.
[[nodiscard]] HRESULT CopyMediaTypeFields(AM_MEDIA_TYPE* target, const AM_MEDIA_TYPE* source);

// Frees a whole AM_MEDIA_TYPE handed over in task memory: its fields, then
// the block. Null does nothing.
void DeleteMediaTypeBlock(AM_MEDIA_TYPE* block);

// The three GUIDs, cbFormat and (when cbFormat is not 0) the format bytes are
// equal; the sample fields and pUnk take no part. An invalid type equals no
// type, itself included.
bool MediaTypesEqual(const AM_MEDIA_TYPE& a, const AM_MEDIA_TYPE& b);
// majortype or formattype is GUID_NULL (subtype alone does not count).
bool IsPartialMediaType(const AM_MEDIA_TYPE& type);
// `type` matches every GUID that `partial` sets, and, when partial sets a
// format type, its format block too (which neither may then lack).
bool MediaTypeFitsPartial(const AM_MEDIA_TYPE& type, const AM_MEDIA_TYPE& partial);

// An AM_MEDIA_TYPE that owns its format block and pUnk reference. It adds no
// field and no virtual function, so a pointer to it can be passed wherever an
// AM_MEDIA_TYPE is expected. Copied only through AssignFrom (or
// CopyMediaTypeFields); MoveInto is the one transfer of its contents.
class MediaTypeRecord : public AM_MEDIA_TYPE {
 public:
  MediaTypeRecord() { SetDefaults(); }
  ~MediaTypeRecord() { FreeMediaTypeFields(*this); }
  MediaTypeRecord(const MediaTypeRecord&) = delete;
  MediaTypeRecord& operator=(const MediaTypeRecord&) = delete;

  // Applied only to a record that owns nothing.
  void SetDefaults() { SetMediaTypeDefaults(*this); }

  // Frees the record's contents and makes it a deep copy of `source`.
  // Assigning a record to itself changes nothing. An invalid source is
  // E_INVALIDARG and leaves the record as it was. On E_OUTOFMEMORY the record
  // is as CopyMediaTypeFields leaves it.
  [[nodiscard]] HRESULT AssignFrom(const AM_MEDIA_TYPE& source);

  // Hands the record's contents to `target` (which must own nothing): every
  // field is copied, then the record lets go of its format block and pUnk
  // reference, which now belong to `target`.
  void MoveInto(AM_MEDIA_TYPE& target);

  bool operator==(const AM_MEDIA_TYPE& other) const { return MediaTypesEqual(*this, other); }
  bool operator!=(const AM_MEDIA_TYPE& other) const { return !MediaTypesEqual(*this, other); }
  bool IsPartial() const { return IsPartialMediaType(*this); }
  // This (complete) type fits `partial`.
  bool FitsPartial(const AM_MEDIA_TYPE& partial) const { return MediaTypeFitsPartial(*this, partial); }
};
static_assert(sizeof(MediaTypeRecord) == sizeof(AM_MEDIA_TYPE), "a record adds no field");

// Wide strings: WCHAR code units ending with a 0 unit. No locale, no platform
// string functions.

// Copies `source` into `target`, at most capacity - 1 units and always
// terminated (capacity counts the terminator). Capacity 0 writes nothing. A
// null source copies as the empty string. Returns `target`.
WCHAR* CopyWideStringBounded(WCHAR* target, const WCHAR* source, UINT capacity);
// 0 when equal, else the first differing units' difference (a - b, each
// taken as unsigned 16-bit). Exact: no case folding.
LONG CompareWideStrings(const WCHAR* a, const WCHAR* b);
// Code units before the terminator.
size_t WideStringLength(const WCHAR* text);
// A task-memory copy of `source` (non-null) in *out, freed by the caller with
// CoTaskMemFree. E_POINTER for a null `out`; E_OUTOFMEMORY leaves *out null.
[[nodiscard]] HRESULT DuplicateWideString(const WCHAR* source, WCHAR** out);
