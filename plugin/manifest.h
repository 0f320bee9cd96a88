// The XML manifest the host reads to learn every command, its parameters and all error
// codes. Built afresh from the registries on every read.
#pragma once

#include "util/wstring.h"

namespace tarvimo {

WString BuildManifest();

}  // namespace tarvimo
