// The six exports as the host sees them: the public header, which the module's definitions
// and the project's host are compiled against, so that neither can drift from it.
#pragma once

#ifndef TARVIMO_NO_WINDOWS_NAMES
#define TARVIMO_NO_WINDOWS_NAMES  // the project's own code keeps WCHAR and BSTR for Windows
#endif
#include "include/tarvimo.h"

#if defined(_WIN32)
#define TARVIMO_EXPORT
#else
#define TARVIMO_EXPORT __attribute__((visibility("default")))
#endif
