// Conversion between UTF-16 and the ANSI code page (UTF-8 on Linux).
#pragma once

#include <cstddef>
#include <string>

namespace tarvimo::platform {

// Converts `length` units; units the code page cannot hold become its replacement character.
std::string ToAnsi(const char16_t* text, size_t length);
// Converts exactly `length` bytes.
std::u16string FromAnsi(const char* text, size_t length);

}  // namespace tarvimo::platform
