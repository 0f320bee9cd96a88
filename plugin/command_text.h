// Parsing of the command text the host passes to Dispatch and DispatchSync:
//   [white space] alias "." command "," [white space] argument-list
// where the argument list is a message whose first item names the result variable and whose
// further items are argument name and value pairs.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "util/wstring.h"

namespace tarvimo {

struct ParsedCommand {
  WString alias;    // trimmed and upper-cased
  WString command;  // trimmed and upper-cased
  WString resultVariable;
  // Names trimmed and upper-cased, values unchanged, in the order given.
  std::vector<std::pair<WString, WString>> arguments;
};

// Reads the text in place: only the parts kept are copied.
ParsedCommand ParseCommandText(std::u16string_view text);
inline ParsedCommand ParseCommandText(const WString& text) {
  return ParseCommandText(text.View());
}

}  // namespace tarvimo
