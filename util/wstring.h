// WString: the system's text type. UTF-16, length-counted, held in a system string (BSTR),
// with a narrow copy in the ANSI code page made on demand and kept until the text changes.
// An empty text holds no system string: texts are moved from and made empty far more often
// than they are filled.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "platform/bstr.h"

namespace tarvimo {

bool IsWhiteSpace(char16_t unit);
char16_t ToUpperAscii(char16_t unit);
char16_t ToLowerAscii(char16_t unit);

class WString {
 public:
  WString();
  WString(const WString& other);
  WString(WString&& other) noexcept;
  // Wide text; a negative length means up to the first null unit, a null pointer is empty.
  WString(const char16_t* text, int32_t length = -1);  // NOLINT: implicit from literals
  WString(std::u16string_view text);                   // NOLINT
  // Narrow text in the ANSI code page; negative length up to the first null byte.
  WString(const char* narrow, int32_t length = -1);  // NOLINT
  explicit WString(char16_t unit);
  ~WString();

  WString& operator=(const WString& other);
  WString& operator=(WString&& other) noexcept;

  // Takes ownership of a system string (null counts as empty), freeing the old text.
  void Attach(platform::Bstr text);
  // Hands the system string to the caller and leaves this text empty.
  platform::Bstr Detach();
  // A new system string with the same text, owned by the caller.
  platform::Bstr Copy() const;

  int32_t Length() const;
  bool IsEmpty() const { return Length() == 0; }
  char16_t GetAt(int32_t index) const;
  // The units, always followed by a null unit.
  const char16_t* Data() const { return text_ != nullptr ? text_ : u""; }
  std::u16string_view View() const { return {Data(), static_cast<size_t>(Length())}; }
  // The ANSI code page copy, up to the first null unit.
  const char* Narrow() const;
  int32_t NarrowLength() const;

  // Ordinal comparison: -1, 0 or 1. A null text equals an empty WString.
  int Compare(const char16_t* text) const;
  int Compare(const WString& other) const;
  // As Compare with the ASCII letters folded: negative, 0 or positive.
  int CompareNoCase(const char16_t* text) const;
  int CompareNoCase(const WString& other) const;
  bool Equals(const char* narrow) const;
  bool AtMost(const char* narrow) const;
  bool AtLeast(const char* narrow) const;

  // Searches end at the first null unit; -1 when nothing is found before it. Find with a
  // start beyond the length gives -1.
  int32_t Find(char16_t unit) const;
  int32_t Find(const char16_t* text, int32_t start = 0) const;
  int32_t ReverseFind(char16_t unit) const;

  WString Mid(int32_t start, int32_t count) const;
  WString Mid(int32_t start) const;
  WString Left(int32_t count) const;
  WString Right(int32_t count) const;

  void Assign(const WString& other) { *this = other; }
  void Assign(const char16_t* text) { *this = WString(text); }
  void Assign(const char* narrow) { *this = WString(narrow); }
  WString& Append(const WString& other);
  // Ignores a null pointer, an empty text and a text of 2^30 units or more.
  WString& Append(const char16_t* text);
  WString& Append(const char* narrow);
  WString& Append(char16_t unit);
  WString& operator+=(const WString& other) { return Append(other); }
  WString& operator+=(const char16_t* text) { return Append(text); }
  WString& operator+=(char16_t unit) { return Append(unit); }

  // Ignored for a negative index; grows the text with null units to reach the index.
  void SetAt(int32_t index, char16_t unit);
  // Keeps the first n units or extends to n units; new units are for the caller to write.
  void Resize(int32_t length);

  void MakeUpper();
  void MakeLower();
  void TrimLeft();
  void TrimRight();
  void Trim();

  // printf-style: %s takes a wide (char16_t) text, %hs a narrow one, %d/%ld a 32-bit
  // signed integer, %u %x %X %o %c %%, with flags, width and precision. A null format
  // gives an empty text. The result ends at its first null unit.
  void Format(const char16_t* format, ...);
  void FormatV(const char16_t* format, va_list args);
  static WString Formatted(const char16_t* format, ...);

  void SwapUnitBytes();
  WString StripTrailingBackslash() const;

  friend bool operator==(const WString& a, const WString& b) { return a.View() == b.View(); }
  friend bool operator!=(const WString& a, const WString& b) { return !(a == b); }

 private:
  void SetUnits(const char16_t* units, size_t length);
  // The units up to the first null unit.
  std::u16string_view ScannedView() const;
  void DropNarrow() const;
  void MakeNarrow() const;

  platform::Bstr text_ = nullptr;  // null for an empty text without a system string
  mutable std::string* narrow_ = nullptr;
};

WString operator+(const WString& a, const WString& b);
WString operator+(const WString& a, const char16_t* b);
WString operator+(const char16_t* a, const WString& b);
WString operator+(const WString& a, char16_t b);

// A first-in first-out list of texts.
class WStringList {
 public:
  void Append(WString text) { items_.push_back(std::move(text)); }
  // Takes the first text; an empty list yields an empty text.
  WString TakeFirst();
  size_t Count() const { return items_.size(); }
  void Clear() { items_.clear(); }

 private:
  std::deque<WString> items_;
};

// The UTF-8 encoding of one UTF-16 unit taken alone, one byte a unit.
WString ToUtf8Units(char16_t unit);
// Keeps A-Z, a-z, 0-9 and the space; other units become "%xx" for each UTF-8 byte.
WString PercentEncode(const WString& text);
// Escapes the five XML specials; other units become their UTF-8 bytes, one byte a unit.
WString XmlEscape(const WString& text);
// Writes the control units 7 to 13 as backslash escapes (\a \b \t \n \v \f \r).
WString CEscape(const WString& text);

// Reads a base-10 number: leading white space, an optional sign, digits up to the first
// other character; no digits give 0. Values beyond 32 bits saturate.
// The view form reads a field in place, without a copy.
int32_t ParseDecimal(std::u16string_view text);
// A number as "%d" writes it, without the formatter: the one decimal text of numbers in
// requests, results and properties, which are made on every operation.
WString DecimalText(int32_t value);
// Compares ASCII letters without case, unit by unit, then by length: below 0, 0 or above 0.
int CompareNoCase(std::u16string_view a, std::u16string_view b);
// The same rule as an equality, with the lengths compared first: most keys that differ
// differ in length, and then no unit is compared.
bool EqualsNoCase(std::u16string_view a, std::u16string_view b);
inline int32_t ParseDecimal(const WString& text) {
  return ParseDecimal(text.View());
}

}  // namespace tarvimo
