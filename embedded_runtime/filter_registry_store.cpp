#include "filter_registry_store.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "com/interface_guard.h"
#include "platform/guid_text.h"
#include "platform/plain_lock.h"
#include "platform/registry_api.h"
#include "platform/registry_key.h"

namespace {

// Serialises this process's steps on the store, so that a reader here never
// sees half of a change. It guards the registry (outside this process's
// memory), not fields: no GUARDED_BY names it. Constant-initialised, so a
// static constructor may take it.
PlainLock storeLock;

constexpr const char* kValueName = "Registration";
// The first word of a serialised registration, so that a value of another
// shape is refused rather than misread.
constexpr uint32_t kFormatTag = 0x31524651;  // "QFR1"

std::string KeyName(REFCLSID clsid) {
  return std::string(kFilterRegistrationsKey) + '\\' + platform::GuidText(clsid);
}

// Lowest byte first, whatever the host's order: the format tag 0x31524651 goes out as 51 46 52 31,
// which reads "QFR1" in a dump.
void PutWord(std::vector<BYTE>& out, uint32_t word) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<BYTE>(word >> (8 * i)));
}

void PutGuid(std::vector<BYTE>& out, const GUID& guid) {
  const auto* bytes = reinterpret_cast<const BYTE*>(&guid);
  out.insert(out.end(), bytes, bytes + sizeof(GUID));
}

// The length counts UTF-16 units, not bytes, and no terminator is written: "ab" becomes 02 00 00
// 00 61 00 62 00.
void PutText(std::vector<BYTE>& out, const std::u16string& text) {
  PutWord(out, static_cast<uint32_t>(text.size()));
  for (char16_t c : text) {
    out.push_back(static_cast<BYTE>(c & 0xFF));
    out.push_back(static_cast<BYTE>(c >> 8));
  }
}

// The CLSID is left out because the key's name already carries it; LoadFilterLocked puts it back.
std::vector<BYTE> Serialise(const RegisteredFilter& filter) {
  std::vector<BYTE> out;
  PutWord(out, kFormatTag);
  PutText(out, filter.name);
  PutWord(out, filter.merit);
  PutWord(out, static_cast<uint32_t>(filter.pins.size()));
  for (const RegisteredPin& pin : filter.pins) {
    PutText(out, pin.name);
    PutWord(out, pin.flags);
    PutWord(out, static_cast<uint32_t>(pin.types.size()));
    for (const RegisteredPinType& type : pin.types) {
      PutGuid(out, type.major);
      PutGuid(out, type.sub);
    }
  }
  return out;
}

// Reads a serialised registration, refusing anything truncated or oversized.
class Reader {
 public:
  Reader(const BYTE* start, size_t length) : data(start), size(length) {}

  bool Word(uint32_t* word) {
    if (size - at < 4) return false;
    *word = 0;
    for (int i = 0; i < 4; ++i) *word |= uint32_t{data[at + i]} << (8 * i);
    at += 4;
    return true;
  }
  bool Guid(GUID* guid) {
    if (size - at < sizeof(GUID)) return false;
    std::memcpy(guid, data + at, sizeof(GUID));
    at += sizeof(GUID);
    return true;
  }
  bool Text(std::u16string* text) {
    uint32_t length = 0;
    if (!Word(&length) || (size - at) / 2 < length) return false;
    text->resize(length);
    for (uint32_t i = 0; i < length; ++i) {
      (*text)[i] = static_cast<char16_t>(data[at] | (data[at + 1] << 8));
      at += 2;
    }
    return true;
  }
  // A count of items of at least `itemSize` bytes each that can still follow.
  bool Count(uint32_t* count, size_t itemSize) { return Word(count) && *count <= (size - at) / itemSize; }

 private:
  const BYTE* data;
  size_t size;
  size_t at = 0;
};

// On failure the filter may be partly filled, so the caller must discard it.
bool Deserialise(const std::vector<BYTE>& data, RegisteredFilter* filter) {
  Reader reader(data.data(), data.size());
  uint32_t tag = 0;
  uint32_t pinCount = 0;
  if (!reader.Word(&tag) || tag != kFormatTag || !reader.Text(&filter->name) || !reader.Word(&filter->merit) ||
      !reader.Count(&pinCount, 12)) {
    return false;
  }
  // A pin takes at least 12 bytes: name length, flags and type count, 4 each. With 30 bytes left,
  // a count of 3 is refused (30 / 12 = 2), so a damaged count cannot cause a huge allocation here.
  filter->pins.resize(pinCount);
  for (RegisteredPin& pin : filter->pins) {
    uint32_t typeCount = 0;
    if (!reader.Text(&pin.name) || !reader.Word(&pin.flags) || !reader.Count(&typeCount, 2 * sizeof(GUID))) {
      return false;
    }
    pin.types.resize(typeCount);
    for (RegisteredPinType& type : pin.types) {
      if (!reader.Guid(&type.major) || !reader.Guid(&type.sub)) return false;
    }
  }
  return true;
}

HRESULT FromRegistry(LONG error) {
  return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(static_cast<uint32_t>(error));
}

HRESULT ListFiltersLocked(std::vector<CLSID>* filters) {
  filters->clear();
  platform::RegistryKey root;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, kFilterRegistrationsKey, 0, KEY_READ, root.Receive()) != ERROR_SUCCESS) {
    return S_OK;  // nothing was ever registered
  }
  std::vector<std::string> names;
  for (DWORD index = 0;; ++index) {
    char name[MAX_PATH];
    DWORD length = MAX_PATH;
    const LONG error = RegEnumKeyExA(root.Get(), index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (error == ERROR_NO_MORE_ITEMS) break;
    if (error != ERROR_SUCCESS) return FromRegistry(error);
    names.emplace_back(name, length);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    CLSID clsid;
    if (PlatformGuidFromString(name.c_str(), &clsid)) filters->push_back(clsid);
  }
  return S_OK;
}

}  // namespace

HRESULT LoadFilterLocked(REFCLSID clsid, RegisteredFilter* filter) {
  platform::RegistryKey key;
  const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, KeyName(clsid).c_str(), 0, KEY_READ, key.Receive());
  if (opened != ERROR_SUCCESS) return HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND);
  DWORD type = 0;
  DWORD size = 0;
  // A key without a readable registration is damaged, not absent: a reader
  // names it rather than skip it.
  LONG error = RegQueryValueExA(key.Get(), kValueName, nullptr, &type, nullptr, &size);
  if (error == ERROR_FILE_NOT_FOUND || (error == ERROR_SUCCESS && type != REG_BINARY)) {
    return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  }
  if (error != ERROR_SUCCESS) return FromRegistry(error);
  std::vector<BYTE> data(size);
  error = RegQueryValueExA(key.Get(), kValueName, nullptr, &type, data.data(), &size);
  if (error != ERROR_SUCCESS) return FromRegistry(error);
  data.resize(size);
  RegisteredFilter read;
  if (!Deserialise(data, &read)) return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
  read.clsid = clsid;
  *filter = std::move(read);
  return S_OK;
}

HRESULT StoreFilterLocked(const RegisteredFilter& filter) {
  const std::vector<BYTE> data = Serialise(filter);
  platform::RegistryKey key;
  LONG error = RegCreateKeyA(HKEY_CLASSES_ROOT, KeyName(filter.clsid).c_str(), key.Receive());
  if (error != ERROR_SUCCESS) return FromRegistry(error);
  error = RegSetValueExA(key.Get(), kValueName, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  return FromRegistry(error);
}

namespace {

// Runs `step` under the store's lock; no exception leaves it.
HRESULT WithStoreLock(HRESULT (*step)(void*), void* context) {
  return GuardInterfaceCall([&] {
    ScopedPlainLock hold(storeLock);
    return step(context);
  });
}

}  // namespace

HRESULT InStoreTransaction(HRESULT (*step)(void*), void* context) {
  // The transaction first, then the store's lock: a thread that holds the
  // lock never waits for another thread's transaction.
  if (const LONG begun = PlatformRegistryBeginTransaction()) return FromRegistry(begun);
  const HRESULT hr = WithStoreLock(step, context);
  if (FAILED(hr)) {
    (void)PlatformRegistryAbortTransaction();
    return hr;
  }
  const LONG committed = PlatformRegistryCommitTransaction();
  return committed == ERROR_SUCCESS ? hr : FromRegistry(committed);
}

HRESULT StoreFilter(const RegisteredFilter& filter) {
  const RegisteredFilter* f = &filter;
  return InStoreTransaction([](void* raw) { return StoreFilterLocked(*static_cast<const RegisteredFilter*>(raw)); },
                            const_cast<RegisteredFilter*>(f));
}

HRESULT LoadFilter(REFCLSID clsid, RegisteredFilter* filter) {
  struct Context {
    // Pointers to the caller's objects are enough, since the step finishes before WithStoreLock
    // returns.
    const CLSID* clsid;
    RegisteredFilter* filter;
  } context{&clsid, filter};
  return WithStoreLock(
      [](void* raw) {
        auto* c = static_cast<Context*>(raw);
        return LoadFilterLocked(*c->clsid, c->filter);
      },
      &context);
}

HRESULT RemoveFilter(REFCLSID clsid) {
  const CLSID* id = &clsid;
  return InStoreTransaction(
      [](void* raw) -> HRESULT {
        const std::string name = KeyName(*static_cast<const CLSID*>(raw));
        {
          // Only a registration that is not there is "not registered" (which
          // an unregistration counts as done); a registry that cannot be
          // read says why.
          platform::RegistryKey key;
          const LONG opened = RegOpenKeyExA(HKEY_CLASSES_ROOT, name.c_str(), 0, KEY_READ, key.Receive());
          if (opened != ERROR_SUCCESS) return FromRegistry(opened);
        }
        return FromRegistry(RegDeleteKeyA(HKEY_CLASSES_ROOT, name.c_str()));
      },
      const_cast<CLSID*>(id));
}

HRESULT ListFilters(std::vector<CLSID>* filters) {
  return WithStoreLock([](void* raw) { return ListFiltersLocked(static_cast<std::vector<CLSID>*>(raw)); }, filters);
}
