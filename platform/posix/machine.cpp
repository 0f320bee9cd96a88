#include "platform/posix/machine.h"

#include <cstdlib>

#include "platform/codepage.h"

namespace tarvimo::platform {

std::string MachineDirectory() {
  const char* machine = std::getenv("TARVIMO_MACHINE");
  return machine != nullptr && *machine != '\0' ? machine : "/tmp/tarvimo";
}

std::string NativePath(const std::u16string& path) {
  std::u16string rest = path;
  std::string native;
  bool has_drive = path.size() >= 2 && path[1] == u':' &&
                   ((path[0] >= u'A' && path[0] <= u'Z') || (path[0] >= u'a' && path[0] <= u'z'));
  if (has_drive) {
    native = MachineDirectory() + "/drives/" + static_cast<char>(path[0] & ~0x20);
    rest = path.substr(2);
    if (!rest.empty() && rest[0] != u'\\' && rest[0] != u'/') native += '/';
  }
  native += ToAnsi(rest.data(), rest.size());
  for (char& c : native) {
    if (c == '\\') c = '/';
  }
  return native;
}

}  // namespace tarvimo::platform
