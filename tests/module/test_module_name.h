// The file name of the module of test commands, built beside the real module.
#pragma once

#include <string>

namespace tarvimo::testing {

inline std::string TestModuleFileName() {
#ifdef _WIN32
  return "tarvimo-testmod.dll";
#else
  return "tarvimo-testmod.so";
#endif
}

}  // namespace tarvimo::testing
