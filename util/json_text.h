#pragma once

#include <string>

namespace tarvimo {

// `text` as a JSON string, quotes included: quotes, backslashes and control characters
// escaped; UTF-8 passes unchanged.
std::string JsonString(const std::string& text);

}  // namespace tarvimo
