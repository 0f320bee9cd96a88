#pragma once

#include <string>

namespace tarvimo {

// `text` (in the ANSI code page, UTF-8 on Linux) as a JSON string, quotes included, always
// valid UTF-8: quotes, backslashes and control characters escaped. On Windows the text is
// converted from the ANSI code page. A byte that is not part of valid UTF-8 (a file name in
// another encoding on Linux) becomes the character of that number (\u00XX, as in Latin-1),
// so that no byte is lost and every reader accepts the result.
std::string JsonString(const std::string& text);

}  // namespace tarvimo
