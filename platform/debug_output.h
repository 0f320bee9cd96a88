// Debugger output (OutputDebugStringW). On Linux each piece is appended as UTF-8 to
// $TARVIMO_MACHINE/debugger-output when that folder exists.
#pragma once

#include <cstddef>
#include <string>

namespace tarvimo::platform {

void OutputDebugText(const char16_t* text, size_t units);

// Appends narrow bytes to a file named by a Windows path, creating the file but not its
// folder, with line feeds written as carriage return and line feed (text mode). False when
// the file cannot be opened or written.
bool AppendTextToFile(const std::u16string& path, const std::string& bytes);

}  // namespace tarvimo::platform
