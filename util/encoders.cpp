// Text encoders of the manifest: percent encoding, XML escaping and C escapes.
#include "platform/codepage.h"
#include "util/wstring.h"

namespace tarvimo {

WString ToUtf8Units(char16_t unit) {
  std::string bytes;
  platform::AppendUtf8(bytes, unit);
  std::u16string units;
  for (char byte : bytes) units += static_cast<char16_t>(static_cast<unsigned char>(byte));
  return WString(units);
}

namespace {

// The space stays as it is, while punctuation such as '-' is encoded, as "%2d".
bool KeptByPercentEncode(char16_t u) {
  return (u >= u'A' && u <= u'Z') || (u >= u'a' && u <= u'z') || (u >= u'0' && u <= u'9') ||
         u == u' ';
}

// Builds into a std::u16string: appending unit by unit to a WString would reallocate.
template <typename Encode>
WString Transform(const WString& text, Encode encode) {
  // Reserving the input's length is only a start, since an encoder may append several units for
  // one.
  std::u16string out;
  out.reserve(static_cast<size_t>(text.Length()));
  for (char16_t u : text.View()) encode(out, u);
  return WString(out);
}

}  // namespace

WString PercentEncode(const WString& text) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  return Transform(text, [](std::u16string& out, char16_t u) {
    if (KeptByPercentEncode(u)) {
      out += u;
      return;
    }
    WString bytes = ToUtf8Units(u);
    for (char16_t byte : bytes.View()) {
      out += u'%';
      // ToUtf8Units yields values below 0x100, so both indexes stay within 0 to 15; U+00E9 becomes
      // "%c3%a9".
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  });
}

namespace {

// The entity of an XML special, or null.
const char16_t* XmlEntity(char16_t u) {
  switch (u) {
    case u'"':
      return u"&quot;";
    case u'&':
      return u"&amp;";
    case u'\'':
      return u"&apos;";
    case u'<':
      return u"&lt;";
    case u'>':
      return u"&gt;";
    default:
      return nullptr;
  }
}

}  // namespace

// One pass over the input, so the '&' of an inserted entity is not escaped again. Other units come
// out as UTF-8 bytes, one to a unit.
WString XmlEscape(const WString& text) {
  return Transform(text, [](std::u16string& out, char16_t u) {
    if (const char16_t* entity = XmlEntity(u)) {
      out += entity;
      return;
    }
    WString bytes = ToUtf8Units(u);
    out += bytes.View();
  });
}

// The letters stand in the order of the codes 7 to 13: a tab, 9, takes index 2 and becomes \t.
// Other units, the backslash included, pass unchanged.
WString CEscape(const WString& text) {
  static constexpr char16_t kLetters[] = u"abtnvfr";
  return Transform(text, [](std::u16string& out, char16_t u) {
    if (u >= 7 && u <= 13) {
      out += u'\\';
      out += kLetters[u - 7];
    } else {
      out += u;
    }
  });
}

}  // namespace tarvimo
