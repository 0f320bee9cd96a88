#include "util/json_text.h"

#include <cstdint>
#include <cstdio>

#include "platform/codepage.h"

namespace tarvimo {
namespace {

void AppendEscape(std::string& out, std::uint32_t unit) {
  // Holds the backslash, the 'u', four digits and the closing null, 7 in all, for values up to
  // 0xFFFF; callers pass control characters and single bytes.
  char escaped[8];
  std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(unit));
  out += escaped;
}

// One character of the string, escaped where JSON asks it.
void AppendCharacter(std::string& out, std::uint32_t point) {
  if (point == '"' || point == '\\') {
    out += '\\';
    out += static_cast<char>(point);
  } else if (point < 0x20) {
    AppendEscape(out, point);
  } else {
    platform::AppendUtf8(out, point);
  }
}

#ifndef _WIN32
// The length of the valid UTF-8 sequence at `at` with its code point, or 0 when the byte
// there starts none (a stray continuation byte, an overlong form, a surrogate, a point
// beyond U+10FFFF or a sequence cut short).
std::size_t DecodeUtf8(const std::string& text, std::size_t at, std::uint32_t& point) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t least = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, least = 0x80, point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, least = 0x800, point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, least = 0x10000, point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i) & 0x3F);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}
#endif

}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
#ifdef _WIN32
  const std::u16string wide = platform::FromAnsi(text.data(), text.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    std::uint32_t point = wide[i];
    if (point >= 0xD800 && point <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 &&
        wide[i + 1] <= 0xDFFF) {
      // The increment consumes the low half: 0xD83D 0xDE00 gives 0x10000 + 0xF400 + 0x200 =
      // 0x1F600.
      point = 0x10000 + ((point - 0xD800) << 10) + (wide[++i] - 0xDC00);
    } else if (point >= 0xD800 && point <= 0xDFFF) {
      point = 0xFFFD;  // half a pair: no character of its own
    }
    AppendCharacter(out, point);
  }
#else
  for (std::size_t at = 0; at < text.size();) {
    std::uint32_t point = 0;
    const std::size_t length = DecodeUtf8(text, at, point);
    if (length == 0) {
      const auto stray = static_cast<unsigned char>(text[at++]);
      if (stray < 0x80) {
        AppendCharacter(out, stray);
      } else {
        AppendEscape(out, stray);
      }
      continue;
    }
    AppendCharacter(out, point);
    at += length;
  }
#endif
  return out + "\"";
}

}  // namespace tarvimo
