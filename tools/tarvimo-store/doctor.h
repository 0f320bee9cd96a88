// tarvimo-store doctor: a diagnosis of the module's device search.
#pragma once

#include <string>

#include "local/store_file.h"

namespace tarvimo::store_tool {

extern const char kDoctorUsage[];

// Runs "doctor" with the rest of the command line; 0 when a device would be opened.
int RunDoctor(int argc, char** argv);

}  // namespace tarvimo::store_tool
