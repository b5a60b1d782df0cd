// IMediaSeeking for an object that answers every call by handing it on to
// other objects' IMediaSeeking: the graph (to its renderers' input pins)
// and the seeking pass-through (to the upstream pin).
#pragma once

#include "com/com_object_base.h"
#include "runtime/dshow.h"

// What a forwarded call does: a query answers from its target, a change
// alters it. An object with several targets takes a query's first success
// and stops a change at the first failure.
enum class SeekingCall { kQuery, kChange };

// One IMediaSeeking call, its arguments bound, made on a target. It borrows
// the callable it was made from and allocates nothing, so forwarding cannot
// fail on memory; it lives only for the call that made it.
class SeekingInvocation {
 public:
  template <class Call>
  explicit SeekingInvocation(Call& forwarded)
      : call(&forwarded),
        invoke([](void* bound, IMediaSeeking* target) { return (*static_cast<Call*>(bound))(target); }) {}

  HRESULT operator()(IMediaSeeking* target) const { return invoke(call, target); }

 private:
  void* call;
  HRESULT (*invoke)(void* bound, IMediaSeeking* target);
};

// Every IMediaSeeking method of `Object` (a ComObjectBase-derived class),
// each handed to `HRESULT Object::ForwardSeeking(SeekingCall,
// const SeekingInvocation&)`, which chooses the targets and the answer.
// Use as a base in place of OwnerForwarding<IMediaSeeking, Object>; Object
// befriends it when ForwardSeeking is private. A method that does more than
// forward overrides its method here and calls this one.
template <class Object>
class MediaSeekingForwarding : public OwnerForwarding<IMediaSeeking, Object> {
 public:
  HRESULT STDMETHODCALLTYPE GetCapabilities(DWORD* capabilities) override {
    return Query([&](IMediaSeeking* target) { return target->GetCapabilities(capabilities); });
  }
  HRESULT STDMETHODCALLTYPE CheckCapabilities(DWORD* capabilities) override {
    return Query([&](IMediaSeeking* target) { return target->CheckCapabilities(capabilities); });
  }
  HRESULT STDMETHODCALLTYPE IsFormatSupported(const GUID* format) override {
    return Query([&](IMediaSeeking* target) { return target->IsFormatSupported(format); });
  }
  HRESULT STDMETHODCALLTYPE QueryPreferredFormat(GUID* format) override {
    return Query([&](IMediaSeeking* target) { return target->QueryPreferredFormat(format); });
  }
  HRESULT STDMETHODCALLTYPE GetTimeFormat(GUID* format) override {
    return Query([&](IMediaSeeking* target) { return target->GetTimeFormat(format); });
  }
  HRESULT STDMETHODCALLTYPE IsUsingTimeFormat(const GUID* format) override {
    return Query([&](IMediaSeeking* target) { return target->IsUsingTimeFormat(format); });
  }
  HRESULT STDMETHODCALLTYPE SetTimeFormat(const GUID* format) override {
    return Change([&](IMediaSeeking* target) { return target->SetTimeFormat(format); });
  }
  HRESULT STDMETHODCALLTYPE GetDuration(LONGLONG* duration) override {
    return Query([&](IMediaSeeking* target) { return target->GetDuration(duration); });
  }
  HRESULT STDMETHODCALLTYPE GetStopPosition(LONGLONG* stop) override {
    return Query([&](IMediaSeeking* target) { return target->GetStopPosition(stop); });
  }
  HRESULT STDMETHODCALLTYPE GetCurrentPosition(LONGLONG* current) override {
    return Query([&](IMediaSeeking* target) { return target->GetCurrentPosition(current); });
  }
  HRESULT STDMETHODCALLTYPE ConvertTimeFormat(LONGLONG* converted, const GUID* targetFormat, LONGLONG source,
                                              const GUID* sourceFormat) override {
    return Query([&](IMediaSeeking* target) {
      return target->ConvertTimeFormat(converted, targetFormat, source, sourceFormat);
    });
  }
  HRESULT STDMETHODCALLTYPE SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop,
                                         DWORD stopFlags) override {
    return Change([&](IMediaSeeking* target) { return target->SetPositions(current, currentFlags, stop, stopFlags); });
  }
  HRESULT STDMETHODCALLTYPE GetPositions(LONGLONG* current, LONGLONG* stop) override {
    return Query([&](IMediaSeeking* target) { return target->GetPositions(current, stop); });
  }
  HRESULT STDMETHODCALLTYPE GetAvailable(LONGLONG* earliest, LONGLONG* latest) override {
    return Query([&](IMediaSeeking* target) { return target->GetAvailable(earliest, latest); });
  }
  HRESULT STDMETHODCALLTYPE SetRate(double rate) override {
    return Change([&](IMediaSeeking* target) { return target->SetRate(rate); });
  }
  HRESULT STDMETHODCALLTYPE GetRate(double* rate) override {
    return Query([&](IMediaSeeking* target) { return target->GetRate(rate); });
  }
  HRESULT STDMETHODCALLTYPE GetPreroll(LONGLONG* preroll) override {
    return Query([&](IMediaSeeking* target) { return target->GetPreroll(preroll); });
  }

 private:
  template <class Call>
  HRESULT Query(Call call) {
    return static_cast<Object*>(this)->ForwardSeeking(SeekingCall::kQuery, SeekingInvocation(call));
  }
  template <class Call>
  HRESULT Change(Call call) {
    return static_cast<Object*>(this)->ForwardSeeking(SeekingCall::kChange, SeekingInvocation(call));
  }
};
