// The published interfaces as method lists, one line per vtable slot in
// published order: M(result, name, argument types...). A derived interface's
// list starts with its base's, so the position of a line is its slot number.
#pragma once

#include "runtime/dshow_interfaces.h"

// Builds each interface's method list by textual expansion, so one list can drive several uses:
// the caller passes a macro M, and every entry becomes one M(...) call. A derived list hands the
// same M to its base's list first, which is how inherited slots come out ahead of new ones. M has
// to be variadic, because entries carry from zero argument types (AddRef) up to fifteen. Nothing
// separates the entries, so M supplies any comma or semicolon itself. Inserting or moving an entry
// renumbers everything after it, in that list and in each list built on it.
#define IUNKNOWN_METHODS(M)                  \
  M(HRESULT, QueryInterface, REFIID, void**) \
  M(ULONG, AddRef)                           \
  M(ULONG, Release)

// The three inherited entries take slots 0 to 2, so CreateInstance is slot 3 and LockServer slot
// 4. The REFIID is a reference, so it travels as a pointer to the identifier and costs one
// pointer, not 16 bytes.
#define ICLASSFACTORY_METHODS(M)                        \
  IUNKNOWN_METHODS(M)                                   \
  M(HRESULT, CreateInstance, IUnknown*, REFIID, void**) \
  M(HRESULT, LockServer, BOOL)

// GetClassID lands in slot 3. IMEDIAFILTER_METHODS and, through it, IBASEFILTER_METHODS are built
// on this list, so an extra entry here would shift both.
#define IPERSIST_METHODS(M) \
  IUNKNOWN_METHODS(M)       \
  M(HRESULT, GetClassID, CLSID*)

// Stop, Pause and Run take slots 4, 5 and 6, the reverse of their order in IMEDIACONTROL_METHODS.
// Run takes its REFERENCE_TIME by value, so on i386 it pops 12 bytes: 4 for the object pointer and
// 8 for the time.
#define IMEDIAFILTER_METHODS(M)               \
  IPERSIST_METHODS(M)                         \
  M(HRESULT, Stop)                            \
  M(HRESULT, Pause)                           \
  M(HRESULT, Run, REFERENCE_TIME)             \
  M(HRESULT, GetState, DWORD, FILTER_STATE*)  \
  M(HRESULT, SetSyncSource, IReferenceClock*) \
  M(HRESULT, GetSyncSource, IReferenceClock**)

// Three levels add up here: 3 slots from IUNKNOWN_METHODS, 1 from IPERSIST_METHODS and 6 from
// IMEDIAFILTER_METHODS put EnumPins in slot 10 and QueryVendorInfo in slot 14.
#define IBASEFILTER_METHODS(M)                        \
  IMEDIAFILTER_METHODS(M)                             \
  M(HRESULT, EnumPins, IEnumPins**)                   \
  M(HRESULT, FindPin, LPCWSTR, IPin**)                \
  M(HRESULT, QueryFilterInfo, FILTER_INFO*)           \
  M(HRESULT, JoinFilterGraph, IFilterGraph*, LPCWSTR) \
  M(HRESULT, QueryVendorInfo, LPWSTR*)

// Connect is slot 3 and NewSegment slot 17. Connect and ReceiveConnection are neighbours with
// identical argument types, so exchanging them leaves the byte count unchanged and only the method
// name and the values derived from it tell them apart. NewSegment passes three 8-byte values, so
// on i386 it pops 4 + 3 * 8 = 28 bytes.
#define IPIN_METHODS(M)                                      \
  IUNKNOWN_METHODS(M)                                        \
  M(HRESULT, Connect, IPin*, const AM_MEDIA_TYPE*)           \
  M(HRESULT, ReceiveConnection, IPin*, const AM_MEDIA_TYPE*) \
  M(HRESULT, Disconnect)                                     \
  M(HRESULT, ConnectedTo, IPin**)                            \
  M(HRESULT, ConnectionMediaType, AM_MEDIA_TYPE*)            \
  M(HRESULT, QueryPinInfo, PIN_INFO*)                        \
  M(HRESULT, QueryDirection, PIN_DIRECTION*)                 \
  M(HRESULT, QueryId, LPWSTR*)                               \
  M(HRESULT, QueryAccept, const AM_MEDIA_TYPE*)              \
  M(HRESULT, EnumMediaTypes, IEnumMediaTypes**)              \
  M(HRESULT, QueryInternalConnections, IPin**, ULONG*)       \
  M(HRESULT, EndOfStream)                                    \
  M(HRESULT, BeginFlush)                                     \
  M(HRESULT, EndFlush)                                       \
  M(HRESULT, NewSegment, REFERENCE_TIME, REFERENCE_TIME, double)

// NOLINTBEGIN(bugprone-macro-parentheses): the arguments are types pasted into parameter lists
// The three enumerators differ only in what they hand out.
#define PE_ENUMERATOR_METHODS(M, Item, Self) \
  IUNKNOWN_METHODS(M)                        \
  M(HRESULT, Next, ULONG, Item**, ULONG*)    \
  M(HRESULT, Skip, ULONG)                    \
  M(HRESULT, Reset)                          \
  M(HRESULT, Clone, Self**)
// NOLINTEND(bugprone-macro-parentheses)
#define IENUMPINS_METHODS(M) PE_ENUMERATOR_METHODS(M, IPin, IEnumPins)
// Item is the structure itself, so Next receives AM_MEDIA_TYPE**, an array of pointers to
// structures rather than an array of structures. Slots match the other enumerators: Next 3, Skip
// 4, Reset 5, Clone 6.
#define IENUMMEDIATYPES_METHODS(M) PE_ENUMERATOR_METHODS(M, AM_MEDIA_TYPE, IEnumMediaTypes)
// Self has to be the interface being listed, because Clone returns another enumerator of the same
// kind through Self**.
#define IENUMFILTERS_METHODS(M) PE_ENUMERATOR_METHODS(M, IBaseFilter, IEnumFilters)

// ReceiveMultiple, slot 7, takes its count by value and returns the processed count through the
// trailing LONG*, so the two LONG entries are not interchangeable.
#define IMEMINPUTPIN_METHODS(M)                               \
  IUNKNOWN_METHODS(M)                                         \
  M(HRESULT, GetAllocator, IMemAllocator**)                   \
  M(HRESULT, NotifyAllocator, IMemAllocator*, BOOL)           \
  M(HRESULT, GetAllocatorRequirements, ALLOCATOR_PROPERTIES*) \
  M(HRESULT, Receive, IMediaSample*)                          \
  M(HRESULT, ReceiveMultiple, IMediaSample**, LONG, LONG*)    \
  M(HRESULT, ReceiveCanBlock)

// SetProperties comes before GetProperties (slots 3 and 4), while IMEDIASAMPLE2_METHODS has the
// getter first. The two arguments of SetProperties have the same type, so their order shows only
// in the values received.
#define IMEMALLOCATOR_METHODS(M)                                                 \
  IUNKNOWN_METHODS(M)                                                            \
  M(HRESULT, SetProperties, ALLOCATOR_PROPERTIES*, ALLOCATOR_PROPERTIES*)        \
  M(HRESULT, GetProperties, ALLOCATOR_PROPERTIES*)                               \
  M(HRESULT, Commit)                                                             \
  M(HRESULT, Decommit)                                                           \
  M(HRESULT, GetBuffer, IMediaSample**, REFERENCE_TIME*, REFERENCE_TIME*, DWORD) \
  M(HRESULT, ReleaseBuffer, IMediaSample*)

// GetSize (slot 4) and GetActualDataLength (slot 11) return a LONG count directly instead of an
// HRESULT. The times are passed by pointer in the setters as well, so SetTime and SetMediaTime
// take two pointers, not two 8-byte values.
#define IMEDIASAMPLE_METHODS(M)                         \
  IUNKNOWN_METHODS(M)                                   \
  M(HRESULT, GetPointer, BYTE**)                        \
  M(LONG, GetSize)                                      \
  M(HRESULT, GetTime, REFERENCE_TIME*, REFERENCE_TIME*) \
  M(HRESULT, SetTime, REFERENCE_TIME*, REFERENCE_TIME*) \
  M(HRESULT, IsSyncPoint)                               \
  M(HRESULT, SetSyncPoint, BOOL)                        \
  M(HRESULT, IsPreroll)                                 \
  M(HRESULT, SetPreroll, BOOL)                          \
  M(LONG, GetActualDataLength)                          \
  M(HRESULT, SetActualDataLength, LONG)                 \
  M(HRESULT, GetMediaType, AM_MEDIA_TYPE**)             \
  M(HRESULT, SetMediaType, AM_MEDIA_TYPE*)              \
  M(HRESULT, IsDiscontinuity)                           \
  M(HRESULT, SetDiscontinuity, BOOL)                    \
  M(HRESULT, GetMediaTime, LONGLONG*, LONGLONG*)        \
  M(HRESULT, SetMediaTime, LONGLONG*, LONGLONG*)

// The base list fills slots 0 to 18, which puts GetProperties in slot 19 and SetProperties in slot
// 20.
#define IMEDIASAMPLE2_METHODS(M)          \
  IMEDIASAMPLE_METHODS(M)                 \
  M(HRESULT, GetProperties, DWORD, BYTE*) \
  M(HRESULT, SetProperties, DWORD, const BYTE*)

// Quality is passed by value, so Notify copies the whole 24-byte structure onto the stack on i386:
// 4 for the object, 4 for the filter and 24 for the message make 32 bytes popped.
#define IQUALITYCONTROL_METHODS(M)          \
  IUNKNOWN_METHODS(M)                       \
  M(HRESULT, Notify, IBaseFilter*, Quality) \
  M(HRESULT, SetSink, IQualityControl*)

// AdviseTime and AdvisePeriodic both pop 4 + 8 + 8 + 4 + 4 = 28 bytes on i386, so a swap of slots
// 4 and 5 cannot be seen from the stack. It shows in the name recorded and in the values, which
// are seeded from the name.
#define IREFERENCECLOCK_METHODS(M)                                                   \
  IUNKNOWN_METHODS(M)                                                                \
  M(HRESULT, GetTime, REFERENCE_TIME*)                                               \
  M(HRESULT, AdviseTime, REFERENCE_TIME, REFERENCE_TIME, HEVENT, DWORD_PTR*)         \
  M(HRESULT, AdvisePeriodic, REFERENCE_TIME, REFERENCE_TIME, HSEMAPHORE, DWORD_PTR*) \
  M(HRESULT, Unadvise, DWORD_PTR)

// The last two arguments are as wide as a pointer, while the first stays 32 bits. Declaring them
// as LONG would look the same on i386 but would lose the upper half on a 64-bit target.
#define IMEDIAEVENTSINK_METHODS(M) \
  IUNKNOWN_METHODS(M)              \
  M(HRESULT, Notify, LONG, LONG_PTR, LONG_PTR)

// Disconnect takes the pin as an argument here, unlike the entry of the same name in IPIN_METHODS.
// The eight entries fill slots 3 to 10.
#define IFILTERGRAPH_METHODS(M)                                 \
  IUNKNOWN_METHODS(M)                                           \
  M(HRESULT, AddFilter, IBaseFilter*, LPCWSTR)                  \
  M(HRESULT, RemoveFilter, IBaseFilter*)                        \
  M(HRESULT, EnumFilters, IEnumFilters**)                       \
  M(HRESULT, FindFilterByName, LPCWSTR, IBaseFilter**)          \
  M(HRESULT, ConnectDirect, IPin*, IPin*, const AM_MEDIA_TYPE*) \
  M(HRESULT, Reconnect, IPin*)                                  \
  M(HRESULT, Disconnect, IPin*)                                 \
  M(HRESULT, SetDefaultSyncSource)

// Connect starts at slot 11, straight after SetDefaultSyncSource, and ShouldOperationContinue ends
// the list at slot 17.
#define IGRAPHBUILDER_METHODS(M)                               \
  IFILTERGRAPH_METHODS(M)                                      \
  M(HRESULT, Connect, IPin*, IPin*)                            \
  M(HRESULT, Render, IPin*)                                    \
  M(HRESULT, RenderFile, LPCWSTR, LPCWSTR)                     \
  M(HRESULT, AddSourceFilter, LPCWSTR, LPCWSTR, IBaseFilter**) \
  M(HRESULT, SetLogFile, DWORD_PTR)                            \
  M(HRESULT, Abort)                                            \
  M(HRESULT, ShouldOperationContinue)

// Adds slots 18 to 20 on top of both graph lists, so a change in either of them moves these three.
#define IFILTERGRAPH2_METHODS(M)                                                      \
  IGRAPHBUILDER_METHODS(M)                                                            \
  M(HRESULT, AddSourceFilterForMoniker, IMoniker*, IBindCtx*, LPCWSTR, IBaseFilter**) \
  M(HRESULT, ReconnectEx, IPin*, const AM_MEDIA_TYPE*)                                \
  M(HRESULT, RenderEx, IPin*, DWORD, DWORD*)

// Invoke passes a 16-bit WORD, which still takes a whole 4-byte stack word on i386. Its total
// there is the object pointer plus eight words, 36 bytes.
#define IDISPATCH_METHODS(M)                                        \
  IUNKNOWN_METHODS(M)                                               \
  M(HRESULT, GetTypeInfoCount, UINT*)                               \
  M(HRESULT, GetTypeInfo, UINT, LCID, ITypeInfo**)                  \
  M(HRESULT, GetIDsOfNames, REFIID, LPOLESTR*, UINT, LCID, DISPID*) \
  M(HRESULT, Invoke, DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*)

// The four IDispatch entries come first, so Run is slot 7 rather than 3. RenderFile and
// AddSourceFilter take fewer arguments than their namesakes in IGRAPHBUILDER_METHODS: RenderFile
// pops 8 bytes on i386 here and 12 there.
#define IMEDIACONTROL_METHODS(M)                   \
  IDISPATCH_METHODS(M)                             \
  M(HRESULT, Run)                                  \
  M(HRESULT, Pause)                                \
  M(HRESULT, Stop)                                 \
  M(HRESULT, GetState, LONG, OAFilterState*)       \
  M(HRESULT, RenderFile, BSTR)                     \
  M(HRESULT, AddSourceFilter, BSTR, IDispatch**)   \
  M(HRESULT, get_FilterCollection, IDispatch**)    \
  M(HRESULT, get_RegFilterCollection, IDispatch**) \
  M(HRESULT, StopWhenReady)

// GetEvent receives the two event parameters through LONG_PTR*, and FreeEventParams takes them
// back by value at the same pointer width.
#define IMEDIAEVENT_METHODS(M)                            \
  IDISPATCH_METHODS(M)                                    \
  M(HRESULT, GetEventHandle, OAEVENT*)                    \
  M(HRESULT, GetEvent, LONG*, LONG_PTR*, LONG_PTR*, LONG) \
  M(HRESULT, WaitForCompletion, LONG, LONG*)              \
  M(HRESULT, CancelDefaultHandling, LONG)                 \
  M(HRESULT, RestoreDefaultHandling, LONG)                \
  M(HRESULT, FreeEventParams, LONG, LONG_PTR, LONG_PTR)

// Getter and setter order is not uniform: put_CurrentPosition (slot 8) and put_Rate (slot 14)
// precede their getters, while the stop and preroll times have the getter first. Sorting the pairs
// alike would break the slot numbers.
#define IMEDIAPOSITION_METHODS(M)           \
  IDISPATCH_METHODS(M)                      \
  M(HRESULT, get_Duration, REFTIME*)        \
  M(HRESULT, put_CurrentPosition, REFTIME)  \
  M(HRESULT, get_CurrentPosition, REFTIME*) \
  M(HRESULT, get_StopTime, REFTIME*)        \
  M(HRESULT, put_StopTime, REFTIME)         \
  M(HRESULT, get_PrerollTime, REFTIME*)     \
  M(HRESULT, put_PrerollTime, REFTIME)      \
  M(HRESULT, put_Rate, double)              \
  M(HRESULT, get_Rate, double*)             \
  M(HRESULT, CanSeekForward, LONG*)         \
  M(HRESULT, CanSeekBackward, LONG*)

// Time formats are passed as GUID pointers, not references, so a recorder compares the address it
// received and not the contents. ConvertTimeFormat mixes widths: on i386 its 8-byte LONGLONG sits
// among three pointers, giving 4 + 4 + 4 + 8 + 4 = 24 bytes.
#define IMEDIASEEKING_METHODS(M)                                               \
  IUNKNOWN_METHODS(M)                                                          \
  M(HRESULT, GetCapabilities, DWORD*)                                          \
  M(HRESULT, CheckCapabilities, DWORD*)                                        \
  M(HRESULT, IsFormatSupported, const GUID*)                                   \
  M(HRESULT, QueryPreferredFormat, GUID*)                                      \
  M(HRESULT, GetTimeFormat, GUID*)                                             \
  M(HRESULT, IsUsingTimeFormat, const GUID*)                                   \
  M(HRESULT, SetTimeFormat, const GUID*)                                       \
  M(HRESULT, GetDuration, LONGLONG*)                                           \
  M(HRESULT, GetStopPosition, LONGLONG*)                                       \
  M(HRESULT, GetCurrentPosition, LONGLONG*)                                    \
  M(HRESULT, ConvertTimeFormat, LONGLONG*, const GUID*, LONGLONG, const GUID*) \
  M(HRESULT, SetPositions, LONGLONG*, DWORD, LONGLONG*, DWORD)                 \
  M(HRESULT, GetPositions, LONGLONG*, LONGLONG*)                               \
  M(HRESULT, GetAvailable, LONGLONG*, LONGLONG*)                               \
  M(HRESULT, SetRate, double)                                                  \
  M(HRESULT, GetRate, double*)                                                 \
  M(HRESULT, GetPreroll, LONGLONG*)

// Init is slot 3, the only entry beyond the inherited three.
#define ISEEKINGPASSTHRU_METHODS(M) \
  IUNKNOWN_METHODS(M)               \
  M(HRESULT, Init, BOOL, IPin*)

// Both methods take no arguments, so each pops only the object pointer and a swap shows in the
// recorded name and the result.
#define IAMOVIESETUP_METHODS(M) \
  IUNKNOWN_METHODS(M)           \
  M(HRESULT, Register)          \
  M(HRESULT, Unregister)

// CLSID arguments go by value here, 16 bytes each on the i386 stack. RegisterPin pops 4 + 16 + 4 +
// 4 * 4 + 16 + 4 = 60 bytes, and EnumMatchingFilters, with four of them, pops 88. Turning one into
// a reference would drop 12 bytes from the count.
#define IFILTERMAPPER_METHODS(M)                                                  \
  IUNKNOWN_METHODS(M)                                                             \
  M(HRESULT, RegisterFilter, CLSID, LPCWSTR, DWORD)                               \
  M(HRESULT, RegisterFilterInstance, CLSID, LPCWSTR, CLSID*)                      \
  M(HRESULT, RegisterPin, CLSID, LPCWSTR, BOOL, BOOL, BOOL, BOOL, CLSID, LPCWSTR) \
  M(HRESULT, RegisterPinType, CLSID, LPCWSTR, CLSID, CLSID)                       \
  M(HRESULT, UnregisterFilter, CLSID)                                             \
  M(HRESULT, UnregisterFilterInstance, CLSID)                                     \
  M(HRESULT, UnregisterPin, CLSID, LPCWSTR)                                       \
  M(HRESULT, EnumMatchingFilters, IEnumRegFilters**, DWORD, BOOL, CLSID, CLSID, BOOL, BOOL, CLSID, CLSID)

// Starts from IUNKNOWN_METHODS and not from IFILTERMAPPER_METHODS, so CreateCategory is slot 3 and
// the methods that share a name with the older list have other slots and signatures. Identifiers
// go by reference or pointer, one word each on i386, so EnumMatchingFilters with its fifteen
// arguments pops 4 + 15 * 4 = 64 bytes.
#define IFILTERMAPPER2_METHODS(M)                                                                                    \
  IUNKNOWN_METHODS(M)                                                                                                \
  M(HRESULT, CreateCategory, REFCLSID, DWORD, LPCWSTR)                                                               \
  M(HRESULT, UnregisterFilter, const CLSID*, LPCOLESTR, REFCLSID)                                                    \
  M(HRESULT, RegisterFilter, REFCLSID, LPCWSTR, IMoniker**, const CLSID*, LPCOLESTR, const REGFILTER2*)              \
  M(HRESULT, EnumMatchingFilters, IEnumMoniker**, DWORD, BOOL, DWORD, BOOL, DWORD, const GUID*, const REGPINMEDIUM*, \
    const CLSID*, BOOL, BOOL, DWORD, const GUID*, const REGPINMEDIUM*, const CLSID*)
