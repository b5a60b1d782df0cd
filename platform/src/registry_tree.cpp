// The registry tree's merge and its text file form.
//
// The file reads like a registry export, one item a line:
//
//   REGEDIT4
//
//   [HKEY_CLASSES_ROOT\CLSID\{...}]
//   @="default text"
//   "name"="text with \\ and \" escaped"
//   "n"=dword:0000002a
//   "b"=hex:01,02
//   "other"=hex(7):61,00,00
//
// A key has its own line when it holds values or has no subkeys, so keys
// without values survive; the keys on the way to it are made by its path
// (a file that gives each of them a line of its own, as older writers did,
// reads the same). REG_SZ data
// that is one clean line of text with its terminator is written as text;
// anything else (no terminator, inner NULs, line breaks) keeps its exact
// bytes as hex(1).
#include "registry_tree.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace platform::registry {
namespace {

constexpr char kHeader[] = "REGEDIT4";
constexpr char kRootName[] = "HKEY_CLASSES_ROOT";
// A file that names a key or value so cannot have been written here, and
// what it holds under that name could never be opened, queried or removed.
constexpr char kUnusableName[] = "a name with a line break or NUL character, which no registry call can take";

unsigned char Fold(unsigned char c) noexcept {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
}

void AppendQuoted(std::string& out, const std::string& text) {
  out += '"';
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
}

void AppendHexBytes(std::string& out, const std::vector<BYTE>& data) {
  char byte[4];
  for (size_t i = 0; i < data.size(); ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(data[i]));
    if (i != 0) out += ',';
    out += byte;
  }
}

// One clean line of text followed by its terminator.
bool IsPlainText(const std::vector<BYTE>& data) {
  if (data.empty() || data.back() != 0) return false;
  for (size_t i = 0; i + 1 < data.size(); ++i) {
    if (data[i] < 0x20) return false;
  }
  return true;
}

void AppendValue(std::string& out, const std::string& name, const Value& value) {
  if (name.empty()) {
    out += '@';
  } else {
    AppendQuoted(out, name);
  }
  out += '=';
  if (value.type == REG_SZ && IsPlainText(value.data)) {
    AppendQuoted(out, std::string(value.data.begin(), value.data.end() - 1));
  } else if (value.type == REG_DWORD && value.data.size() == sizeof(DWORD)) {
    DWORD number = 0;
    std::memcpy(&number, value.data.data(), sizeof number);
    char text[16];
    std::snprintf(text, sizeof text, "dword:%08x", static_cast<unsigned>(number));
    out += text;
  } else if (value.type == REG_BINARY) {
    out += "hex:";
    AppendHexBytes(out, value.data);
  } else {
    char text[24];
    std::snprintf(text, sizeof text, "hex(%x):", static_cast<unsigned>(value.type));
    out += text;
    AppendHexBytes(out, value.data);
  }
  out += '\n';
}

// What FormatFile is writing, and its limits.
struct Output {
  std::string text;
  size_t limit;
  size_t maxKeys;
  size_t keys = 0;
  FormatResult result = FormatResult::kOk;

  bool Full() {
    if (keys > maxKeys) result = FormatResult::kTooManyKeys;
    if (text.size() > limit) result = FormatResult::kTooLarge;
    return result != FormatResult::kOk;
  }
};

// `path` is the key's full path. Stops as soon as `out` is past a limit: a
// deep tree's text can be far larger than any file it may be written to.
bool AppendKey(Output& out, std::string& path, const Key& key) {
  ++out.keys;
  // A key on the way to others is created by their lines; it needs one of
  // its own only for its values, or when nothing lies below it.
  if (!key.values.empty() || key.subkeys.empty()) {
    out.text += "\n[";
    out.text += path;
    out.text += "]\n";
    for (const auto& [name, value] : key.values) {
      AppendValue(out.text, name, value);
      if (out.Full()) return false;
    }
  }
  if (out.Full()) return false;
  const size_t length = path.size();
  for (const auto& [name, child] : key.subkeys) {
    path += '\\';
    path += name;
    const bool ok = AppendKey(out, path, *child);
    path.resize(length);
    if (!ok) return false;
  }
  return true;
}

int HexDigit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads a number of 1 to `maxDigits` hex digits at `pos`, moving past it.
bool ReadHexNumber(const std::string& line, size_t& pos, size_t maxDigits, DWORD& number) {
  size_t digits = 0;
  number = 0;
  while (pos < line.size() && HexDigit(line[pos]) >= 0) {
    if (++digits > maxDigits) return false;
    number = number * 16 + static_cast<DWORD>(HexDigit(line[pos++]));
  }
  return digits != 0;
}

// Reads a quoted string at `pos` (which holds the opening quote), moving past
// the closing quote.
bool ReadQuoted(const std::string& line, size_t& pos, std::string& text) {
  if (pos >= line.size() || line[pos] != '"') return false;
  for (++pos; pos < line.size(); ++pos) {
    char c = line[pos];
    if (c == '"') {
      ++pos;
      return true;
    }
    if (c == '\\') {
      if (++pos >= line.size() || (line[pos] != '\\' && line[pos] != '"')) return false;
      c = line[pos];
    }
    text += c;
  }
  return false;
}

// Reads comma-separated two-digit hex bytes from `pos` to the end of the line.
bool ReadHexBytes(const std::string& line, size_t pos, std::vector<BYTE>& data) {
  while (pos < line.size()) {
    if (!data.empty() && line[pos++] != ',') return false;
    if (pos + 2 > line.size() || HexDigit(line[pos]) < 0 || HexDigit(line[pos + 1]) < 0) return false;
    data.push_back(static_cast<BYTE>(HexDigit(line[pos]) * 16 + HexDigit(line[pos + 1])));
    pos += 2;
  }
  return true;
}

bool ReadValueData(const std::string& line, size_t pos, Value& value) {
  const std::string rest = line.substr(pos);
  if (!rest.empty() && rest[0] == '"') {
    std::string text;
    if (!ReadQuoted(line, pos, text) || pos != line.size()) return false;
    value.type = REG_SZ;
    value.data.assign(text.begin(), text.end());
    value.data.push_back(0);
    return true;
  }
  if (rest.compare(0, 6, "dword:") == 0) {
    pos += 6;
    DWORD number = 0;
    if (line.size() - pos != 8 || !ReadHexNumber(line, pos, 8, number)) return false;
    value.type = REG_DWORD;
    value.data.resize(sizeof number);
    std::memcpy(value.data.data(), &number, sizeof number);
    return true;
  }
  if (rest.compare(0, 4, "hex:") == 0) {
    value.type = REG_BINARY;
    return ReadHexBytes(line, pos + 4, value.data);
  }
  if (rest.compare(0, 4, "hex(") == 0) {
    pos += 4;
    if (!ReadHexNumber(line, pos, 8, value.type)) return false;
    if (line.compare(pos, 2, "):") != 0) return false;
    return ReadHexBytes(line, pos + 2, value.data);
  }
  return false;
}

// "[HKEY_CLASSES_ROOT\a\b]": finds or creates the key and returns it. A
// key deeper than the limit is refused before anything is built, so the tree
// never holds more levels than the code that walks it expects.
Key* ReadKeyLine(const std::string& line, Key& root, size_t& keys, size_t maxKeys, std::string& reason) {
  if (line.size() < 2 || line.back() != ']') return nullptr;
  const std::string path = line.substr(1, line.size() - 2);
  const size_t rootLength = sizeof kRootName - 1;
  if (!NamesEqual(path.substr(0, rootLength), kRootName)) return nullptr;
  if (path.size() == rootLength) return &root;
  if (path[rootLength] != '\\') return nullptr;
  if (static_cast<size_t>(std::count(path.begin(), path.end(), '\\')) > REG_MAX_KEY_DEPTH) {
    reason = "a key more than " + std::to_string(REG_MAX_KEY_DEPTH) + " levels deep";
    return nullptr;
  }
  Key* key = &root;
  size_t start = rootLength + 1;
  while (true) {
    const size_t end = std::min(path.find('\\', start), path.size());
    const std::string name = path.substr(start, end - start);
    if (name.empty()) return nullptr;
    if (!IsStorableName(name)) {
      reason = kUnusableName;
      return nullptr;
    }
    auto& slot = key->subkeys[name];
    if (!slot) {
      if (++keys > maxKeys) {
        key->subkeys.erase(name);
        reason = "more than " + std::to_string(maxKeys) + " keys, the most a registry file may hold";
        return nullptr;
      }
      slot = std::make_shared<Key>();
      slot->parent = key;
    }
    key = slot.get();
    if (end == path.size()) return key;
    start = end + 1;
  }
}

bool ReadValueLine(const std::string& line, Key& key, std::string& reason) {
  size_t pos = 0;
  std::string name;
  if (line[0] == '@') {
    pos = 1;
  } else if (!ReadQuoted(line, pos, name)) {
    return false;
  }
  if (!IsStorableName(name)) {
    reason = kUnusableName;
    return false;
  }
  if (pos >= line.size() || line[pos] != '=') return false;
  Value value;
  if (!ReadValueData(line, pos + 1, value)) return false;
  key.values[name] = std::move(value);
  return true;
}

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t") == std::string::npos;
}

}  // namespace

bool NameLess::operator()(const std::string& a, const std::string& b) const noexcept {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const unsigned char x = Fold(static_cast<unsigned char>(a[i]));
    const unsigned char y = Fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

bool NamesEqual(const std::string& a, const std::string& b) noexcept {
  return !NameLess()(a, b) && !NameLess()(b, a);
}

bool IsStorableName(const std::string& name) noexcept {
  // A NUL would cut the name short in every call that takes it.
  return name.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos;
}

void MarkDeleted(Key& key) noexcept {
  key.deleted = true;
  key.parent = nullptr;
  for (auto& [name, child] : key.subkeys) MarkDeleted(*child);
}

void AdoptTree(Key& current, Key& loaded) noexcept {
  current.values.swap(loaded.values);
  for (auto it = current.subkeys.begin(); it != current.subkeys.end();) {
    auto match = loaded.subkeys.find(it->first);
    if (match == loaded.subkeys.end()) {
      MarkDeleted(*it->second);
      it = current.subkeys.erase(it);
      continue;
    }
    AdoptTree(*it->second, *match->second);
    auto loadedNode = loaded.subkeys.extract(match);
    if (loadedNode.key() == it->first) {
      ++it;
      continue;
    }
    // Same key under a new spelling: take the file's spelling. Swapping the
    // names of two extracted nodes allocates nothing.
    auto node = current.subkeys.extract(it++);
    node.key().swap(loadedNode.key());
    current.subkeys.insert(std::move(node));
  }
  // What is left exists only in the loaded tree.
  while (!loaded.subkeys.empty()) {
    auto node = loaded.subkeys.extract(loaded.subkeys.begin());
    node.mapped()->parent = &current;
    current.subkeys.insert(std::move(node));
  }
}

FormatResult FormatFile(const Key& root, size_t limit, size_t maxKeys, std::string& text) {
  Output out{kHeader, limit, maxKeys};
  out.text += '\n';
  if (!root.values.empty()) {
    out.text += "\n[";
    out.text += kRootName;
    out.text += "]\n";
    for (const auto& [name, value] : root.values) {
      AppendValue(out.text, name, value);
      if (out.Full()) return out.result;
    }
  }
  std::string path = kRootName;
  for (const auto& [name, child] : root.subkeys) {
    path.resize(sizeof kRootName - 1);
    path += '\\';
    path += name;
    if (!AppendKey(out, path, *child)) return out.result;
  }
  text.swap(out.text);
  return FormatResult::kOk;
}

bool ParseFile(const std::string& text, Key& root, ParseError& error, size_t maxKeys) {
  if (text.empty()) return true;
  Key* key = nullptr;
  size_t keys = 0;
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    bool ok = true;
    if (number == 1) {
      ok = line == kHeader;
    } else if (IsBlank(line) || line[0] == ';') {
      continue;
    } else if (line[0] == '[') {
      key = ReadKeyLine(line, root, keys, maxKeys, error.reason);
      ok = key != nullptr;
    } else {
      ok = key != nullptr && ReadValueLine(line, *key, error.reason);
    }
    if (!ok) {
      // The report is one line of a log, not a copy of the file.
      constexpr size_t kShownLength = 120;
      if (line.size() > kShownLength) line = line.substr(0, kShownLength) + "...";
      error.line = number;
      error.text = std::move(line);
      return false;
    }
  }
  return true;
}

}  // namespace platform::registry
