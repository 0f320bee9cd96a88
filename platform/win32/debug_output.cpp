#include "platform/debug_output.h"

#include <windows.h>

#include <cstdio>

namespace tarvimo::platform {

void OutputDebugText(const char16_t* text, size_t units) {
  std::wstring piece(reinterpret_cast<const wchar_t*>(text), units);
  OutputDebugStringW(piece.c_str());
}

bool AppendTextToFile(const std::u16string& path, const std::string& bytes) {
  // Text mode turns each line feed into a carriage return and line feed.
  FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"a");
  if (file == nullptr) return false;
  bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  return std::fclose(file) == 0 && written;
}

}  // namespace tarvimo::platform
