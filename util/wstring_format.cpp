// WString::Format: a printf interpreter over UTF-16 formats. It is our own so that "%s"
// takes a UTF-16 text on every platform (wide printf on Linux works on 32-bit units).
#include <cstdio>
#include <string>

#include "platform/codepage.h"
#include "util/wstring.h"

namespace tarvimo {
namespace {

// One parsed directive, filled by ParseDirective and then read by the Format functions and Pad. A
// width or precision of -1 means none was given, which must stay distinct from a precision of 0.
struct Directive {
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  int width = -1, precision = -1;
  enum { kInt, kShort, kChar, kLong, kLongLong, kSize } length = kInt;
  char16_t conversion = 0;
};

// Parses the directive after "%"; returns the position just past it.
const char16_t* ParseDirective(const char16_t* p, Directive& directive, va_list& args) {
  // Flags may come in any order or repeat. They go before the width so that a leading 0 is a flag:
  // "%05d" gives zero and width 5.
  for (;; ++p) {
    if (*p == u'-')
      directive.left = true;
    else if (*p == u'+')
      directive.plus = true;
    else if (*p == u' ')
      directive.space = true;
    else if (*p == u'#')
      directive.alternate = true;
    else if (*p == u'0')
      directive.zero = true;
    else
      break;
  }
  auto number = [&](int& out) {
    if (*p == u'*') {
      out = va_arg(args, int);
      ++p;
      return;
    }
    if (*p < u'0' || *p > u'9') return;
    out = 0;
    // Digits stop counting once the number reaches 100000, so it stays below 1000000 and cannot
    // overflow: "1234567" yields 123456, with the last digit skipped.
    for (; *p >= u'0' && *p <= u'9'; ++p) out = out < 100000 ? out * 10 + (*p - u'0') : out;
  };
  number(directive.width);
  // A negative "*" width means left alignment: -8 becomes left with width 8.
  if (directive.width < -1) directive.left = true, directive.width = -directive.width;
  if (*p == u'.') {
    ++p;
    // A bare dot counts as precision 0, so "%.s" writes no text.
    directive.precision = 0;
    number(directive.precision);
  }
  if (*p == u'h') {
    directive.length = (p[1] == u'h') ? Directive::kChar : Directive::kShort;
    p += directive.length == Directive::kChar ? 2 : 1;
  } else if (*p == u'l') {
    directive.length = (p[1] == u'l') ? Directive::kLongLong : Directive::kLong;
    p += directive.length == Directive::kLongLong ? 2 : 1;
  } else if (*p == u'z' || *p == u'I') {
    directive.length = Directive::kSize;
    ++p;
  }
  directive.conversion = *p;
  // At the terminator the position stays put, so a format ending in "%" still ends the loop in
  // FormatV.
  return *p == 0 ? p : p + 1;
}

// Width is a minimum counted in UTF-16 units and never cuts the body: "abc" at width 5 gets two
// spaces. The zero flag has no effect here.
void Pad(std::u16string& out, const std::u16string& body, const Directive& directive) {
  size_t width = directive.width > 0 ? static_cast<size_t>(directive.width) : 0;
  if (body.size() >= width) {
    out += body;
  } else if (directive.left) {
    out += body;
    out.append(width - body.size(), u' ');
  } else {
    out.append(width - body.size(), u' ');
    out += body;
  }
}

template <typename Signed, typename Unsigned>
long long As(long long value, bool is_signed) {
  if (is_signed) return static_cast<Signed>(value);
  return static_cast<long long>(static_cast<Unsigned>(value));
}

// Sign- or zero-extends the value from its own width back to 64 bits, since FormatInteger prints
// everything with "ll". For example, 300 as %hhd gives 44, and -1 as %hhu gives 255.
long long Narrowed(long long value, decltype(Directive::length) length, bool is_signed) {
  switch (length) {
    case Directive::kChar:
      return As<signed char, unsigned char>(value, is_signed);
    case Directive::kShort:
      return As<short, unsigned short>(value, is_signed);
    case Directive::kInt:
    case Directive::kLong:
      return As<int32_t, uint32_t>(value, is_signed);
    default:
      return value;
  }
}

// Integers: "%ld" takes a 32-bit value on every platform, as long is on Windows; "%lld" 64
// bits. printf's own narrow formatting gives the exact flag semantics.
void FormatInteger(std::u16string& out, const Directive& directive, va_list& args) {
  std::string format = "%";
  if (directive.left) format += '-';
  if (directive.plus) format += '+';
  if (directive.space) format += ' ';
  if (directive.alternate) format += '#';
  if (directive.zero) format += '0';
  if (directive.width >= 0) format += std::to_string(directive.width);
  if (directive.precision >= 0) format += "." + std::to_string(directive.precision);
  bool is_signed = directive.conversion == u'd' || directive.conversion == u'i';
  format += "ll";
  format += is_signed ? 'd' : static_cast<char>(directive.conversion);
  long long value = 0;
  switch (directive.length) {
    case Directive::kLongLong:
      value = va_arg(args, long long);
      break;
    case Directive::kSize:
      value = static_cast<long long>(va_arg(args, size_t));
      break;
    default:
      // Variadic calls promote char and short to int, so the shorter lengths are read as int too.
      value = va_arg(args, int);
      break;
  }
  // Reduce to the argument's own width, so that -1 as %x gives ffffffff.
  value = Narrowed(value, directive.length, is_signed);
  char buffer[128];
  // snprintf returns the full length needed even when it truncates, so n decides whether the
  // second pass below is required.
  int n = std::snprintf(buffer, sizeof buffer, format.c_str(), value);
  std::string narrow(buffer,
                     n > 0 ? std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1) : 0);
  if (n >= static_cast<int>(sizeof buffer)) {  // very wide fields
    // The extra element leaves room for the terminator, which is trimmed off after printing.
    narrow.resize(static_cast<size_t>(n) + 1);
    std::snprintf(narrow.data(), narrow.size(), format.c_str(), value);
    narrow.resize(static_cast<size_t>(n));
  }
  out.append(narrow.begin(), narrow.end());
}

// "%hs" and "%S" take narrow text in the ANSI code page; other "s" forms, "%ls" included, take
// UTF-16.
void FormatText(std::u16string& out, const Directive& directive, va_list& args) {
  std::u16string body;
  bool narrow = directive.length == Directive::kShort || directive.conversion == u'S';
  if (narrow) {
    const char* s = va_arg(args, const char*);
    if (s == nullptr) s = "(null)";
    std::string bytes(s);
    // For narrow text, precision counts bytes before conversion, not UTF-16 units.
    if (directive.precision >= 0 && bytes.size() > static_cast<size_t>(directive.precision))
      bytes.resize(static_cast<size_t>(directive.precision));
    body = platform::FromAnsi(bytes.data(), bytes.size());
  } else {
    const char16_t* s = va_arg(args, const char16_t*);
    if (s == nullptr) s = u"(null)";
    size_t limit = directive.precision >= 0 ? static_cast<size_t>(directive.precision) : SIZE_MAX;
    // The limit is tested before the unit is read, so "%.3s" accepts three units without a
    // terminator.
    for (size_t i = 0; i < limit && s[i] != 0; ++i) body += s[i];
  }
  Pad(out, body, directive);
}

}  // namespace

// The result is built in a local string and stored only at the end, so an argument may point into
// this object's own text. A null format gives an empty text.
void WString::FormatV(const char16_t* format, va_list args) {
  std::u16string out;
  if (format != nullptr) {
    va_list walk;
    // A va_list parameter can decay to a pointer where the type is an array, and then cannot bind
    // to the va_list& the helpers take; a local copy can.
    va_copy(walk, args);
    for (const char16_t* p = format; *p != 0;) {
      if (*p != u'%') {
        out += *p++;
        continue;
      }
      Directive directive;
      p = ParseDirective(p + 1, directive, walk);
      switch (directive.conversion) {
        case u'%':
          out += u'%';
          break;
        case u'd':
        case u'i':
        case u'u':
        case u'x':
        case u'X':
        case u'o':
          FormatInteger(out, directive, walk);
          break;
        case u's':
        case u'S':
          FormatText(out, directive, walk);
          break;
        case u'c':
        case u'C':
          Pad(out, std::u16string(1, static_cast<char16_t>(va_arg(walk, int))), directive);
          break;
        default:
          break;  // unknown or truncated directive: written as nothing
      }
    }
    va_end(walk);
  }
  // The text ends at the first NUL, so a "%c" given 0 cuts off everything after it.
  size_t end = out.find(u'\0');
  SetUnits(out.data(), end == std::u16string::npos ? out.size() : end);
}

void WString::Format(const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

// Variadic arguments cannot be passed on to Format, so this starts its own list and calls FormatV
// directly.
WString WString::Formatted(const char16_t* format, ...) {
  WString text;
  va_list args;
  va_start(args, format);
  text.FormatV(format, args);
  va_end(args);
  return text;
}

}  // namespace tarvimo
