// wsprintfA: the small printf of the Win32 user library, without floating
// point, into a buffer of at most 1024 bytes.
#include <cstdarg>
#include <cstdint>

#include "platform/kernel_api.h"
#include "strings_unicode.h"

namespace {

constexpr size_t kOutputLimit = 1024;  // bytes, terminator included

// Appends to the caller's buffer and silently drops what does not fit, so
// that a long result is cut and still terminated.
class Output {
 public:
  explicit Output(char* destination) : buffer(destination) {}
  void Put(char c) {
    if (full || length == kOutputLimit - 1) {
      // The first byte that does not fit may continue a UTF-8 sequence whose
      // lead is already out; that sequence is then taken back whole.
      if (!full && IsContinuation(c)) DropSplitSequence();
      full = true;
      return;
    }
    buffer[length++] = c;
  }
  // A character of several bytes goes out whole or not at all, so a cut
  // never leaves half a UTF-8 sequence behind.
  void PutWhole(const char* bytes, size_t count) {
    if (length + count > kOutputLimit - 1) {
      full = true;
      return;
    }
    if (full) return;
    for (size_t i = 0; i < count; ++i) buffer[length++] = bytes[i];
  }
  void Repeat(char c, size_t times) {
    for (size_t i = 0; i < times; ++i) Put(c);
  }
  int Finish() {
    buffer[length] = '\0';
    return static_cast<int>(length);
  }

 private:
  static bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

  // Removes a trailing lead byte and its continuation bytes when they are
  // fewer than the lead announces. Bytes that are no UTF-8 are left alone:
  // narrow text may be in another code page.
  void DropSplitSequence() {
    size_t lead = length;
    while (lead > 0 && length - lead < 3 && IsContinuation(buffer[lead - 1])) --lead;
    if (lead == 0) return;
    const auto first = static_cast<unsigned char>(buffer[lead - 1]);
    size_t announced = 0;
    if ((first & 0xE0) == 0xC0) {
      announced = 2;
    } else if ((first & 0xF0) == 0xE0) {
      announced = 3;
    } else if ((first & 0xF8) == 0xF0) {
      announced = 4;
    }
    const size_t present = length - lead + 1;
    if (announced > present) length = lead - 1;
  }

  char* buffer;
  size_t length = 0;
  bool full = false;  // once something was dropped, everything after it is
};

struct Field {
  bool leftAlign = false;
  bool zeroPad = false;
  bool alternate = false;  // '#': 0x / 0X before hexadecimal
  size_t width = 0;
  bool hasPrecision = false;
  size_t precision = 0;
  char size = 0;  // 0, 'h', 'l' or '6' for I64
};

// Places `body` (with an optional `prefix` such as "-" or "0x" and `zeros`
// leading zeros of a precision) in the field width: blanks on the left or
// right, or zeros between prefix and digits.
void PutField(Output& out, const Field& field, const char* prefix, size_t prefixLength, size_t zeros, const char* body,
              size_t bodyLength) {
  const size_t used = prefixLength + zeros + bodyLength;
  const size_t pad = field.width > used ? field.width - used : 0;
  if (!field.leftAlign && !field.zeroPad) out.Repeat(' ', pad);
  for (size_t i = 0; i < prefixLength; ++i) out.Put(prefix[i]);
  if (!field.leftAlign && field.zeroPad) out.Repeat('0', pad);
  out.Repeat('0', zeros);
  for (size_t i = 0; i < bodyLength; ++i) out.Put(body[i]);
  if (field.leftAlign) out.Repeat(' ', pad);
}

void PutInteger(Output& out, const Field& field, uint64_t magnitude, bool negative, unsigned base, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char text[32];
  size_t length = 0;
  do {
    text[sizeof text - 1 - length++] = digits[magnitude % base];
    magnitude /= base;
  } while (magnitude != 0);
  // A precision is a minimum number of digits.
  const size_t zeros = field.hasPrecision && field.precision > length ? field.precision - length : 0;
  char prefix[2];
  size_t prefixLength = 0;
  if (negative) prefix[prefixLength++] = '-';
  if (field.alternate && base == 16) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = upper ? 'X' : 'x';
  }
  PutField(out, field, prefix, prefixLength, zeros, text + sizeof text - length, length);
}

// A narrow string goes out byte for byte, a precision caps its length.
void PutNarrow(Output& out, Field field, const char* text) {
  if (text == nullptr) text = "(null)";
  size_t length = 0;
  while (text[length] != '\0' && (!field.hasPrecision || length < field.precision)) ++length;
  field.zeroPad = false;
  PutField(out, field, nullptr, 0, 0, text, length);
}

// A wide string is converted to UTF-8; a unit that is no valid UTF-16 becomes
// '?'. Width and precision count output bytes, whole characters only.
void PutWide(Output& out, Field field, const char16_t* text) {
  if (text == nullptr) return PutNarrow(out, field, nullptr);
  size_t units = 0;
  while (text[units] != 0) ++units;
  auto walk = [&](auto&& emit) {
    size_t bytes = 0;
    for (size_t at = 0; at < units;) {
      const char32_t point = platform_text::DecodeUtf16(text, units, &at);
      char encoded[4] = {'?'};
      size_t length = 1;
      if (point != platform_text::kInvalid) {
        length = platform_text::Utf8Units(point);
        platform_text::EncodeUtf8(point, encoded);
      }
      if (field.hasPrecision && bytes + length > field.precision) break;
      bytes += length;
      emit(encoded, length);
    }
    return bytes;
  };
  const size_t bytes = walk([](const char*, size_t) {});
  const size_t pad = field.width > bytes ? field.width - bytes : 0;
  if (!field.leftAlign) out.Repeat(' ', pad);
  walk([&](const char* encoded, size_t length) { out.PutWhole(encoded, length); });
  if (field.leftAlign) out.Repeat(' ', pad);
}

void PutCharacter(Output& out, const Field& field, char32_t point) {
  char encoded[4] = {'?'};
  size_t length = 1;
  if (point <= 0x10FFFF && (point < 0xD800 || point > 0xDFFF)) {
    length = platform_text::Utf8Units(point);
    platform_text::EncodeUtf8(point, encoded);
  }
  const size_t pad = field.width > length ? field.width - length : 0;
  if (!field.leftAlign) out.Repeat(' ', pad);
  out.PutWhole(encoded, length);
  if (field.leftAlign) out.Repeat(' ', pad);
}

// Reads the flags, width, precision and size after '%'; returns the
// position of the conversion character.
const char* ParseField(const char* at, Field* field) {
  for (;; ++at) {
    if (*at == '-') {
      field->leftAlign = true;
    } else if (*at == '0') {
      field->zeroPad = true;
    } else if (*at == '#') {
      field->alternate = true;
    } else {
      break;
    }
  }
  // Widths beyond the output limit behave like the limit.
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (field->width < kOutputLimit) field->width = field->width * 10 + static_cast<size_t>(*at - '0');
  }
  if (*at == '.') {
    field->hasPrecision = true;
    for (++at; *at >= '0' && *at <= '9'; ++at) {
      if (field->precision < kOutputLimit) field->precision = field->precision * 10 + static_cast<size_t>(*at - '0');
    }
  }
  if (*at == 'h' || *at == 'l') {
    field->size = *at++;
  } else if (at[0] == 'I' && at[1] == '6' && at[2] == '4') {
    field->size = '6';
    at += 3;
  }
  return at;
}

int Format(char* buffer, const char* format, va_list args) {
  Output out(buffer);
  for (const char* at = format; *at != '\0'; ++at) {
    if (*at != '%') {
      out.Put(*at);
      continue;
    }
    Field field;
    at = ParseField(at + 1, &field);
    const char conversion = *at;
    if (conversion == '\0') break;
    switch (conversion) {
      case 'd':
      case 'i': {
        // 'l' is 32 bits, as LONG is; 'h' is 16 bits.
        int64_t value = field.size == '6' ? va_arg(args, int64_t) : va_arg(args, int32_t);
        if (field.size == 'h') value = static_cast<int16_t>(value);
        const uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
        PutInteger(out, field, magnitude, value < 0, 10, false);
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        uint64_t value = field.size == '6' ? va_arg(args, uint64_t) : va_arg(args, uint32_t);
        if (field.size == 'h') value = static_cast<uint16_t>(value);
        PutInteger(out, field, value, false, conversion == 'u' ? 10 : 16, conversion == 'X');
        break;
      }
      case 'c':
      case 'C': {
        const int value = va_arg(args, int);
        const bool wide = conversion == 'C' ? field.size != 'h' : field.size == 'l';
        PutCharacter(out, field,
                     wide ? static_cast<char32_t>(static_cast<char16_t>(value))
                          : static_cast<char32_t>(static_cast<unsigned char>(value)));
        break;
      }
      case 's':
      case 'S': {
        // In the ANSI function %s is narrow and %S wide; 'l' and 'h' force one.
        const bool wide = conversion == 'S' ? field.size != 'h' : field.size == 'l';
        if (wide) {
          PutWide(out, field, va_arg(args, const char16_t*));
        } else {
          PutNarrow(out, field, va_arg(args, const char*));
        }
        break;
      }
      default:
        // "%%" and an unknown conversion both print the character itself.
        out.Put(conversion);
        break;
    }
  }
  return out.Finish();
}

}  // namespace

PE_PLATFORM_API int wsprintfA(LPSTR buffer, LPCSTR format, ...) {
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (format == nullptr) {
    buffer[0] = '\0';
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  va_list args;
  va_start(args, format);
  int written = 0;
  try {
    written = Format(buffer, format, args);
  } catch (...) {
    buffer[0] = '\0';
  }
  va_end(args);
  return written;
}
