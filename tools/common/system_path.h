// The tools' view of the file system: the Windows paths of the platform layer (E:\Security\...)
// as this system names the files, and how two such names compare.
#pragma once

#include <filesystem>
#include <string>

#include "util/wstring.h"

namespace tarvimo::tools {

// A Windows path of the platform layer as a path of this machine's file system.
std::filesystem::path FileSystemPath(const WString& path);

// The same path as text, as this system writes it (backslashes on Windows), for messages and
// for SamePath.
std::string SystemPathText(const WString& path);

// Whether two paths of this system name the same file: on Windows whatever their case.
bool SamePath(const std::string& a, const std::string& b);

}  // namespace tarvimo::tools
