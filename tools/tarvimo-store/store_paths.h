// Where the store tool finds store paths in this machine's file system, and what else lies
// in a store's Security folder.
#pragma once

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>

#include "local/key_source.h"
#include "tools/common/system_path.h"
#include "util/wstring.h"

namespace tarvimo::store_tool {

using tools::FileSystemPath;

// The store files in the folder of `storePath` other than it: files named by 80 hexadecimal
// digits, which belong to other devices or were made under another key profile.
inline int OtherStoresBeside(const WString& storePath) {
  namespace fs = std::filesystem;
  const fs::path store = FileSystemPath(storePath);
  std::error_code error;
  int others = 0;
  for (const fs::directory_entry& entry : fs::directory_iterator(store.parent_path(), error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() != KeySource::kFileNameDigits || entry.path() == store) continue;
    bool hex = true;
    for (char c : name) hex = hex && std::isxdigit(static_cast<unsigned char>(c)) != 0;
    others += hex ? 1 : 0;
  }
  return others;
}

}  // namespace tarvimo::store_tool
