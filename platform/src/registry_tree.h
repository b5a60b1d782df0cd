// The registry's in-memory tree and its text file form. Private to the
// platform library; the Reg* functions in registry.cpp own the only tree and
// guard it with their mutex.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry_api.h"

namespace platform::registry {

// Key and value names compare without regard to ASCII case and keep the case
// they were created with. Letters fold to upper case, so names order as on
// Windows ('_' sorts after the letters).
struct NameLess {
  bool operator()(const std::string& a, const std::string& b) const noexcept;
};
bool NamesEqual(const std::string& a, const std::string& b) noexcept;

struct Value {
  DWORD type = REG_NONE;
  std::vector<BYTE> data;
};

struct Key;
using KeyPtr = std::shared_ptr<Key>;
using SubkeyMap = std::map<std::string, KeyPtr, NameLess>;
using ValueMap = std::map<std::string, Value, NameLess>;

// One key. Every field is guarded by the registry's one mutex (registry.cpp);
// nothing here locks. Open handles share ownership, so a key that leaves the tree stays
// valid memory and answers ERROR_KEY_DELETED through its `deleted` mark.
struct Key {
  SubkeyMap subkeys;
  ValueMap values;
  // The key that holds this one in its `subkeys`; null for the root and for a
  // key that has left the tree.
  Key* parent = nullptr;
  bool deleted = false;
};

// Marks `key` and everything below it as deleted and detaches it.
void MarkDeleted(Key& key) noexcept;

// Makes `current` equal to `loaded` while keeping the identity of every key
// that exists in both (so open handles stay on them): matching keys take the
// loaded values, keys only in `loaded` move over, keys only in `current` are
// marked deleted. Moves map nodes only, so it cannot fail; `loaded` is left
// in an unspecified state.
void AdoptTree(Key& current, Key& loaded) noexcept;

enum class FormatResult { kOk, kTooLarge, kTooManyKeys };

// Puts the file's text for the tree below `root` in `text`: a line for each
// key that holds values or has no subkeys, whose path creates the keys on
// the way. Returns kTooLarge or kTooManyKeys, with `text` unspecified, as
// soon as the text grows beyond `limit` bytes or the tree beyond `maxKeys`
// keys.
[[nodiscard]] FormatResult FormatFile(const Key& root, size_t limit, size_t maxKeys, std::string& text);

// Why a text could not be read: the 1-based line number, that line (its
// start only when it is long) and, when the line reads well but breaks a
// limit, which one.
struct ParseError {
  size_t line = 0;
  std::string text;
  std::string reason;
};

// Reads a file's text into `root` (which must be empty). Returns false and
// fills `error` when the text is not a registry file; `root` is then
// unspecified; so also when the text names more than `maxKeys` keys. An
// empty text is an empty registry.
[[nodiscard]] bool ParseFile(const std::string& text, Key& root, ParseError& error, size_t maxKeys);

// A name can hold anything but a line break, which the file could not carry,
// and a NUL, which no call could pass. A file whose names break this is not
// read.
bool IsStorableName(const std::string& name) noexcept;

}  // namespace platform::registry
