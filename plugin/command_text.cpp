#include "plugin/command_text.h"

#include <algorithm>

#include "plugin/registry.h"
#include "util/message.h"

namespace tarvimo {
namespace {

void SkipWhiteSpace(std::u16string_view& text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
}

// Everything up to `separator` (or the end); `text` moves past the separator.
std::u16string_view TakeUntil(std::u16string_view& text, char16_t separator) {
  const size_t end = std::min(text.find(separator), text.size());
  const std::u16string_view piece = text.substr(0, end);
  text.remove_prefix(std::min(end + 1, text.size()));
  return piece;
}

}  // namespace

ParsedCommand ParseCommandText(std::u16string_view text) {
  ParsedCommand parsed;
  SkipWhiteSpace(text);
  parsed.alias = TrimUpper(TakeUntil(text, u'.'));
  parsed.command = TrimUpper(TakeUntil(text, u','));
  SkipWhiteSpace(text);

  int32_t declared = 0;
  std::vector<std::u16string_view> items = GetMessageItemViews(text, &declared);
  // Items the count promises but the text lacks read as empty: they add at most one
  // argument, with an empty name and an empty value.
  if (declared > static_cast<int64_t>(items.size())) {
    int64_t missing = std::min<int64_t>(declared - static_cast<int64_t>(items.size()), 3);
    items.resize(items.size() + static_cast<size_t>(missing));
  }
  if (!items.empty()) parsed.resultVariable = WString(items[0]);
  parsed.arguments.reserve(items.size() / 2);
  for (size_t i = 1; i < items.size(); i += 2) {
    const std::u16string_view value = i + 1 < items.size() ? items[i + 1] : std::u16string_view();
    parsed.arguments.emplace_back(TrimUpper(items[i]), WString(value));
  }
  return parsed;
}

}  // namespace tarvimo
