#include "plugin/command_text.h"

#include <algorithm>
#include <utility>

#include "plugin/registry.h"
#include "util/message.h"

namespace tarvimo {
namespace {

int32_t SkipWhiteSpace(const WString& text, int32_t at) {
  while (at < text.Length() && IsWhiteSpace(text.GetAt(at))) ++at;
  return at;
}

// Everything from `at` up to `separator` (or the end); `at` moves past the separator.
WString TakeUntil(const WString& text, int32_t& at, char16_t separator) {
  int32_t end = at;
  while (end < text.Length() && text.GetAt(end) != separator) ++end;
  WString piece = text.Mid(at, end - at);
  at = std::min(end + 1, text.Length());
  return piece;
}

}  // namespace

ParsedCommand ParseCommandText(const WString& text) {
  ParsedCommand parsed;
  int32_t at = SkipWhiteSpace(text, 0);
  parsed.alias = TrimUpper(TakeUntil(text, at, u'.'));
  parsed.command = TrimUpper(TakeUntil(text, at, u','));
  WString list = text.Mid(SkipWhiteSpace(text, at));

  std::vector<WString> items = GetMessageItems(list);
  int64_t declared = std::max(GetMessageItemCount(list), 0);
  // Items the count promises but the text lacks read as empty: they add at most one
  // argument, with an empty name and an empty value.
  if (declared > static_cast<int64_t>(items.size())) {
    int64_t missing = std::min<int64_t>(declared - static_cast<int64_t>(items.size()), 3);
    items.resize(items.size() + static_cast<size_t>(missing));
  }
  if (!items.empty()) parsed.resultVariable = items[0];
  // Reserved: moving a text allocates an empty one in its place.
  parsed.arguments.reserve(items.size() / 2);
  for (size_t i = 1; i < items.size(); i += 2) {
    WString value = i + 1 < items.size() ? std::move(items[i + 1]) : WString();
    parsed.arguments.emplace_back(TrimUpper(std::move(items[i])), std::move(value));
  }
  return parsed;
}

}  // namespace tarvimo
