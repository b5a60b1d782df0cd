// The pool of buffer leases of an element: a GstBuffer lent to the hosted
// filter lives in a lease for as long as the sample that wraps it, and
// what the filter delivers comes back into the buffer in flight.
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "gst_com_filter.h"

namespace gst_plugin {

BufferLease* ElementState::TakeLease() {
  if (spareLease != nullptr) {
    BufferLease* const lease = spareLease;
    spareLease = nullptr;
    return lease;
  }
  ScopedPlainLock guard(leaseLock);
  if (!freeLeases.empty()) {
    BufferLease* lease = freeLeases.back();
    freeLeases.pop_back();
    return lease;
  }
  try {
    freeLeases.reserve(leases.size() + 1);
    leases.push_back(std::make_unique<BufferLease>());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  leases.back()->owner = this;
  return leases.back().get();
}

size_t ElementState::LeasesMade() {
  ScopedPlainLock guard(leaseLock);
  return leases.size();
}

void ElementState::ReturnLease(BufferLease* lease) {
  ScopedPlainLock guard(leaseLock);
  freeLeases.push_back(lease);  // reserved in TakeLease: cannot throw
}

// Runs when the filter lets the last reference to a wrapper go.
void ElementState::LeaseDone(void* context) {
  auto* lease = static_cast<BufferLease*>(context);
  if (lease->mapped) gst_buffer_unmap(lease->buffer, &lease->map);
  lease->mapped = false;
  if (lease->ownsBuffer) gst_buffer_unref(lease->buffer);
  lease->ownsBuffer = false;
  lease->buffer = nullptr;
  // A kept sample's lease goes back here, on the thread that let the
  // sample go; the streaming thread no longer touches it. Its packed copy
  // stays for the next buffer, like that of any free lease.
  if (lease->kept) {
    lease->kept = false;
    lease->owner->ReturnLease(lease);
  }
}

HRESULT ElementState::OnSample(IMediaSample* sample, const AM_SAMPLE2_PROPERTIES& props) {
  if (HostSample* const inFlight = current.load(std::memory_order_acquire);
      inFlight != nullptr && sample == static_cast<IMediaSample*>(inFlight)) {
    deliveredSame.store(inFlight, std::memory_order_release);
    return S_OK;
  }
  ScopedPlainLock guard(deliveryLock);
  HostSample* const inFlight = current.load(std::memory_order_acquire);
  if (inFlight == nullptr) return S_OK;  // nothing of ours in flight: dropped
  if (sample == static_cast<IMediaSample*>(inFlight)) {
    // Published between the look above and this one.
    deliveredSame.store(inFlight, std::memory_order_release);
    return S_OK;
  }
  // Copy mode: the filter delivered a sample of its own allocator; its data
  // goes back into the buffer in flight.
  BYTE* target = nullptr;
  static_cast<void>(inFlight->GetPointer(&target));
  const LONG room = inFlight->GetSize();
  const LONG length = props.lActual;
  if (props.pbBuffer == nullptr || length < 0 || length > room) {
    outcome = Outcome::kShort;
    return S_OK;
  }
  // A filter that only looks changed nothing in its copy: the buffer,
  // mapped for reading only, is left as it is.
  if (writesBuffers) std::memcpy(target, props.pbBuffer, static_cast<size_t>(length));
  outcome = length == room ? Outcome::kCopied : Outcome::kShort;
  return S_OK;
}

}  // namespace gst_plugin
