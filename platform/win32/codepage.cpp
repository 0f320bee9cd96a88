/*
 * Converts text between UTF-16 and the system's ANSI code page in two passes: one call measures
 * the output, a second fills a string of exactly that size.
 */
#include "platform/codepage.h"

#include <windows.h>

#include <climits>

namespace tarvimo::platform {

std::string ToAnsi(const char16_t* text, size_t length) {
  // The API counts in int and rejects a length of 0, hence this check before the cast.
  if (length == 0 || length > INT_MAX) return {};
  const auto* wide = reinterpret_cast<const wchar_t*>(text);
  int n = static_cast<int>(length);
  int bytes = WideCharToMultiByte(CP_ACP, 0, wide, n, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, n, out.data(), bytes, nullptr, nullptr);
  return out;
}

std::u16string FromAnsi(const char* text, size_t length) {
  if (length == 0 || length > INT_MAX) return {};
  int n = static_cast<int>(length);
  int units = MultiByteToWideChar(CP_ACP, 0, text, n, nullptr, 0);
  if (units <= 0) return {};
  std::u16string out(static_cast<size_t>(units), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, n, reinterpret_cast<wchar_t*>(out.data()), units);
  return out;
}

}  // namespace tarvimo::platform
