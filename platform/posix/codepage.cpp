// On Linux the ANSI code page is UTF-8.
#include "platform/codepage.h"

namespace tarvimo::platform {
namespace {

bool IsHigh(char16_t u) {
  return u >= 0xD800 && u <= 0xDBFF;
}
bool IsLow(char16_t u) {
  return u >= 0xDC00 && u <= 0xDFFF;
}

// Number of continuation bytes and the payload bits of a lead byte; -1 for an invalid lead.
int SequenceLength(unsigned char lead, char32_t& bits) {
  if (lead < 0x80) return bits = lead, 0;
  if ((lead & 0xE0) == 0xC0) return bits = lead & 0x1F, 1;
  if ((lead & 0xF0) == 0xE0) return bits = lead & 0x0F, 2;
  if ((lead & 0xF8) == 0xF0) return bits = lead & 0x07, 3;
  // Continuation bytes (80 to BF) and F8 to FF cannot start a sequence.
  return -1;
}

void AppendUtf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    // U+1F600 leaves 0xF600, whose upper ten bits give 0xD83D and lower ten 0xDE00.
    c -= 0x10000;
    out += static_cast<char16_t>(0xD800 | (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

}  // namespace

std::string ToAnsi(const char16_t* text, size_t length) {
  std::string out;
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    char16_t u = text[i];
    // The bound keeps a high surrogate at the end of the text from reading past it; it is then a
    // lone one.
    if (IsHigh(u) && i + 1 < length && IsLow(text[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t{u} - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      out += '?';  // a lone surrogate has no UTF-8 form
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::u16string FromAnsi(const char* text, size_t length) {
  // Smallest code point for each count of continuation bytes, to refuse overlong forms: C0 80
  // decodes to 0, below 0x80, and becomes U+FFFD.
  static constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
  std::u16string out;
  out.reserve(length);
  size_t i = 0;
  while (i < length) {
    char32_t c = 0;
    int more = SequenceLength(static_cast<unsigned char>(text[i]), c);
    int taken = 0;
    if (more >= 0) {
      while (taken < more && i + 1 + taken < length &&
             (static_cast<unsigned char>(text[i + 1 + taken]) & 0xC0) == 0x80) {
        c = (c << 6) | (static_cast<unsigned char>(text[i + 1 + taken]) & 0x3F);
        ++taken;
      }
    }
    bool valid = more >= 0 && taken == more && c >= kMinimum[more] && c <= 0x10FFFF &&
                 !(c >= 0xD800 && c <= 0xDFFF);
    AppendUtf16(out, valid ? c : U'\uFFFD');
    // Steps over the lead and just the continuation bytes that matched, so a cut sequence costs
    // one U+FFFD and the byte that broke it is decoded afresh: E2 82 41 gives U+FFFD and then A.
    i += 1 + taken;
  }
  return out;
}

}  // namespace tarvimo::platform
