#include "util/wstring.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "platform/codepage.h"

namespace tarvimo {
namespace {

size_t NullTerminatedLength(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

// The bound is checked before each unit is read, so the text needs no terminator within `length`.
size_t LengthUpToNull(const char16_t* text, size_t length) {
  size_t n = 0;
  while (n < length && text[n] != 0) ++n;
  return n;
}

platform::Bstr AllocOrThrow(const char16_t* text, size_t length) {
  // Length() reports an int32_t, and the cast below would cut a larger size.
  if (length > INT32_MAX) throw std::bad_alloc();
  platform::Bstr s = platform::SysAlloc(text, static_cast<uint32_t>(length));
  if (s == nullptr) throw std::bad_alloc();
  return s;
}

// The system string of a text, or none for an empty one.
platform::Bstr HeldOrThrow(const char16_t* text, size_t length) {
  return length == 0 ? nullptr : AllocOrThrow(text, length);
}

int Sign(int value) {
  return (value > 0) - (value < 0);
}

}  // namespace

// Only tab to carriage return and the space count; a no-break space (U+00A0) does not.
bool IsWhiteSpace(char16_t unit) {
  return (unit >= 0x09 && unit <= 0x0D) || unit == 0x20;
}
char16_t ToUpperAscii(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? unit - 32 : unit;
}
char16_t ToLowerAscii(char16_t unit) {
  return unit >= u'A' && unit <= u'Z' ? unit + 32 : unit;
}

WString::WString() = default;

WString::WString(const WString& other) : text_(HeldOrThrow(other.text_, other.Length())) {}

WString::WString(WString&& other) noexcept : text_(other.text_), narrow_(other.narrow_) {
  other.text_ = nullptr;
  other.narrow_ = nullptr;
}

WString::WString(const char16_t* text, int32_t length) {
  size_t n = 0;
  if (text != nullptr) n = length < 0 ? NullTerminatedLength(text) : static_cast<size_t>(length);
  text_ = HeldOrThrow(text, n);
}

WString::WString(std::u16string_view text) : text_(HeldOrThrow(text.data(), text.size())) {}

WString::WString(const char* narrow, int32_t length) {
  if (narrow == nullptr) narrow = "";
  size_t n = length < 0 ? std::strlen(narrow) : static_cast<size_t>(length);
  std::u16string wide = platform::FromAnsi(narrow, n);
  text_ = HeldOrThrow(wide.data(), wide.size());
  narrow_ = new std::string(narrow, n);
}

WString::WString(char16_t unit) : text_(AllocOrThrow(&unit, 1)) {}

WString::~WString() {
  DropNarrow();
  platform::SysFree(text_);
}

WString& WString::operator=(const WString& other) {
  if (this != &other) SetUnits(other.text_, other.Length());
  return *this;
}

// Swapping allocates nothing and so cannot throw. `other` is left with the old text, not an empty
// one, and frees it when destroyed.
WString& WString::operator=(WString&& other) noexcept {
  if (this != &other) {
    std::swap(text_, other.text_);
    std::swap(narrow_, other.narrow_);
  }
  return *this;
}

void WString::SetUnits(const char16_t* units, size_t length) {
  platform::Bstr fresh = HeldOrThrow(units, length);
  platform::SysFree(text_);
  text_ = fresh;
  DropNarrow();
}

void WString::DropNarrow() const {
  delete narrow_;
  narrow_ = nullptr;
}

void WString::Attach(platform::Bstr text) {
  if (text == text_) return;
  platform::SysFree(text_);
  text_ = text;
  DropNarrow();
}

platform::Bstr WString::Detach() {
  platform::Bstr out = text_ != nullptr ? text_ : AllocOrThrow(nullptr, 0);
  text_ = nullptr;
  DropNarrow();
  return out;
}

platform::Bstr WString::Copy() const {
  return AllocOrThrow(text_, Length());
}

int32_t WString::Length() const {
  return static_cast<int32_t>(platform::SysLength(text_));
}

// An index outside the text reads as a null unit, which a caller cannot tell from a null stored in
// the text.
char16_t WString::GetAt(int32_t index) const {
  return index < 0 || index >= Length() ? 0 : text_[index];
}

// Writes the cache from const methods, so threads sharing one object need a lock even if they only
// read it.
void WString::MakeNarrow() const {
  if (narrow_ == nullptr) {
    narrow_ = new std::string(platform::ToAnsi(text_, LengthUpToNull(text_, Length())));
  }
}

// The pointer belongs to the cache and is valid only until the text changes or the object is
// destroyed.
const char* WString::Narrow() const {
  MakeNarrow();
  return narrow_->c_str();
}

int32_t WString::NarrowLength() const {
  MakeNarrow();
  return static_cast<int32_t>(narrow_->size());
}

int WString::Compare(const char16_t* text) const {
  if (text == nullptr) return IsEmpty() ? 0 : 1;
  return Compare(WString(text));
}

int WString::Compare(const WString& other) const {
  return Sign(View().compare(other.View()));
}

int WString::CompareNoCase(const char16_t* text) const {
  return CompareNoCase(WString(text));
}

int WString::CompareNoCase(const WString& other) const {
  return tarvimo::CompareNoCase(View(), other.View());
}

int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Folding to lower case fixes the order around the characters between Z and a: '_' (0x5F)
    // sorts before every letter, whereas folding to upper case would put it after them.
    int d = int{ToLowerAscii(a[i])} - int{ToLowerAscii(b[i])};
    if (d != 0) return d;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  return a.size() == b.size() && CompareNoCase(a, b) == 0;
}

bool WString::Equals(const char* narrow) const {
  return Compare(WString(narrow)) == 0;
}
bool WString::AtMost(const char* narrow) const {
  return Compare(WString(narrow)) <= 0;
}
bool WString::AtLeast(const char* narrow) const {
  return Compare(WString(narrow)) >= 0;
}

// Searches scan the text as a C string does: they end at the first null unit, so a null
// unit is never found and nothing after one is seen.
int32_t WString::Find(char16_t unit) const {
  auto pos = ScannedView().find(unit);
  return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

int32_t WString::Find(const char16_t* text, int32_t start) const {
  if (start < 0) start = 0;
  if (start > Length()) return -1;
  std::u16string_view wanted = text == nullptr ? u"" : text;
  // An empty or null `text` is found at `start` itself, unless that lies beyond the first null
  // unit.
  auto pos = ScannedView().find(wanted, static_cast<size_t>(start));
  return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

int32_t WString::ReverseFind(char16_t unit) const {
  auto pos = ScannedView().rfind(unit);
  return pos == std::u16string_view::npos ? -1 : static_cast<int32_t>(pos);
}

std::u16string_view WString::ScannedView() const {
  return {text_, LengthUpToNull(text_, static_cast<size_t>(Length()))};
}

// Out-of-range arguments are clamped, not refused: Mid(3, 10) of "hello" gives "lo", and a
// negative start counts as 0.
WString WString::Mid(int32_t start, int32_t count) const {
  start = std::max(start, 0);
  count = std::max(count, 0);
  if (start >= Length()) return WString();
  count = std::min(count, Length() - start);
  return WString(text_ + start, count);
}

WString WString::Mid(int32_t start) const {
  return Mid(start, INT32_MAX);
}

WString WString::Left(int32_t count) const {
  return Mid(0, count);
}

WString WString::Right(int32_t count) const {
  if (count <= 0) return WString();
  if (count >= Length()) return *this;
  return Mid(Length() - count, count);
}

WString& WString::Append(const WString& other) {
  if (other.IsEmpty()) return *this;
  // Appending a text to itself works from a copy, since Resize changes the very string that
  // `other` refers to.
  if (&other == this) return Append(WString(other));
  int32_t length = Length();
  int32_t added = other.Length();
  // Written as a subtraction because length + added could itself overflow.
  if (added > INT32_MAX - length) throw std::bad_alloc();
  Resize(length + added);  // grows the system string in place where the allocator can
  std::copy(other.text_, other.text_ + added, text_ + length);
  return *this;
}

WString& WString::Append(const char16_t* text) {
  if (text == nullptr) return *this;
  // The scan is capped so that a missing terminator cannot run on without end and n fits an
  // int32_t.
  size_t n = LengthUpToNull(text, size_t{1} << 30);
  if (n == 0 || n >= (size_t{1} << 30)) return *this;
  return Append(WString(text, static_cast<int32_t>(n)));
}

WString& WString::Append(const char* narrow) {
  return Append(WString(narrow));
}

WString& WString::Append(char16_t unit) {
  // Writing at the index just past the end makes SetAt grow the text by one unit.
  SetAt(Length(), unit);
  return *this;
}

void WString::SetAt(int32_t index, char16_t unit) {
  if (index < 0) return;
  int32_t old_length = Length();
  if (index >= old_length) {
    Resize(index + 1);
    // Resize leaves new units unwritten, so the gap is cleared here: SetAt(5, u'x') on "abc" nulls
    // units 3 and 4.
    std::fill(text_ + old_length, text_ + index, u'\0');
    text_[index] = unit;
    DropNarrow();
  } else if (text_[index] != unit) {
    text_[index] = unit;
    DropNarrow();
  }
}

void WString::Resize(int32_t length) {
  if (length < 0) length = 0;
  if (text_ == nullptr && length == 0) return;
  if (!platform::SysResize(&text_, static_cast<uint32_t>(length))) throw std::bad_alloc();
  DropNarrow();
}

void WString::MakeUpper() {
  for (int32_t i = 0; i < Length(); ++i) text_[i] = ToUpperAscii(text_[i]);
  DropNarrow();
}

void WString::MakeLower() {
  for (int32_t i = 0; i < Length(); ++i) text_[i] = ToLowerAscii(text_[i]);
  DropNarrow();
}

void WString::TrimLeft() {
  int32_t i = 0;
  while (i < Length() && IsWhiteSpace(text_[i])) ++i;
  if (i > 0) *this = Mid(i);
}

void WString::TrimRight() {
  int32_t n = Length();
  while (n > 0 && IsWhiteSpace(text_[n - 1])) --n;
  if (n < Length()) Resize(n);
}

void WString::Trim() {
  // Cutting the end first leaves TrimLeft less to copy, and a text of blanks alone is already
  // empty by then.
  TrimRight();
  TrimLeft();
}

void WString::SwapUnitBytes() {
  for (int32_t i = 0; i < Length(); ++i) {
    // 0x1234 becomes 0x3412: the shift runs in a wider type, and the cast drops the bits above 16.
    // A second call restores the text.
    text_[i] = static_cast<char16_t>((text_[i] << 8) | (text_[i] >> 8));
  }
  DropNarrow();
}

// Removes at most one backslash, so a text ending in two keeps one.
WString WString::StripTrailingBackslash() const {
  if (!IsEmpty() && text_[Length() - 1] == u'\\') return Left(Length() - 1);
  return *this;
}

// Append returns a reference to the temporary, so the result is copied out before the temporary
// dies.
WString operator+(const WString& a, const WString& b) {
  return WString(a).Append(b);
}
WString operator+(const WString& a, const char16_t* b) {
  return WString(a).Append(b);
}
WString operator+(const char16_t* a, const WString& b) {
  return WString(a).Append(b);
}
WString operator+(const WString& a, char16_t b) {
  return WString(a).Append(b);
}

WString WStringList::TakeFirst() {
  if (items_.empty()) return WString();
  // Moved out before pop_front destroys the slot.
  WString first = std::move(items_.front());
  items_.pop_front();
  return first;
}

WString DecimalText(int32_t value) {
  char16_t digits[11];
  int at = 11;
  auto rest = value < 0 ? 0u - static_cast<uint32_t>(value) : static_cast<uint32_t>(value);
  do digits[--at] = static_cast<char16_t>(u'0' + rest % 10);
  while ((rest /= 10) != 0);
  if (value < 0) digits[--at] = u'-';
  return WString(digits + at, 11 - at);
}

int32_t ParseDecimal(std::u16string_view text) {
  std::size_t i = 0;
  // Past the end this yields a null, which is no blank, sign or digit, so the scans below stop
  // there without a test of their own.
  auto at = [&](std::size_t index) { return index < text.size() ? text[index] : u'\0'; };
  while (IsWhiteSpace(at(i))) ++i;
  bool negative = false;
  if (at(i) == u'+' || at(i) == u'-') negative = text[i++] == u'-';
  int64_t value = 0;
  for (; at(i) >= u'0' && at(i) <= u'9'; ++i) {
    // Capped at 2147483648, one above INT32_MAX, so that INT32_MIN stays reachable once negated;
    // the cap also keeps value * 10 within 64 bits for any number of digits.
    value = std::min<int64_t>(value * 10 + (at(i) - u'0'), int64_t{INT32_MAX} + 1);
  }
  if (negative) value = -value;
  // Brings a positive value at the cap down to 2147483647.
  return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

}  // namespace tarvimo
