#include "tools/common/system_path.h"

#ifndef _WIN32
#include "platform/posix/machine.h"
#endif

namespace tarvimo::tools {

std::filesystem::path FileSystemPath(const WString& path) {
#ifdef _WIN32
  return std::filesystem::path(std::wstring(path.View().begin(), path.View().end()));
#else
  return platform::NativePath(std::u16string(path.View()));
#endif
}

std::string SystemPathText(const WString& path) {
#ifdef _WIN32
  std::string out = path.Narrow();
  for (char& c : out) {
    if (c == '/') c = '\\';
  }
  return out;
#else
  return platform::NativePath(std::u16string(path.View()));
#endif
}

bool SamePath(const std::string& a, const std::string& b) {
#ifdef _WIN32
  return WString(a.c_str()).CompareNoCase(WString(b.c_str())) == 0;
#else
  return a == b;
#endif
}

}  // namespace tarvimo::tools
