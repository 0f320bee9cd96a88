// Conversion between UTF-16 and the ANSI code page (UTF-8 on Linux).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvimo::platform {

// Converts `length` units; units the code page cannot hold become its replacement character.
std::string ToAnsi(const char16_t* text, size_t length);
// Converts exactly `length` bytes.
std::u16string FromAnsi(const char* text, size_t length);

// The whole view in the ANSI code page, null units included: the one narrowing of UTF-16
// text for messages, logs and system paths.
inline std::string Narrow(std::u16string_view text) {
  return ToAnsi(text.data(), text.size());
}

// Narrow text of the ANSI code page as UTF-16: the one widening of it.
inline std::u16string Widen(std::string_view text) {
  return FromAnsi(text.data(), text.size());
}

// Appends the UTF-8 form of one code point below U+110000 (a surrogate half, too, is written
// as its three bytes: callers that need valid UTF-8 replace halves first).
inline void AppendUtf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace tarvimo::platform
