#include "plugin/monikers.h"

#include <algorithm>
#include <optional>

#include "util/message.h"

namespace tarvimo {

void StoreMonikers(const WString& list) {
  std::vector<WString> items = GetMessageItems(list);
  // Items are read in pairs: A, p, B stores A with path p, then B with an empty path.
  for (size_t i = 0; i < items.size(); i += 2) {
    if (items[i].IsEmpty()) continue;
    Registry().monikers.Insert(items[i], i + 1 < items.size() ? items[i + 1] : WString());
  }
}

namespace {

WString JoinPath(const WString& path, WString rest) {
  if (rest.IsEmpty()) return path;
  if (rest.GetAt(0) == u'\\') rest = rest.Mid(1);
  return path.StripTrailingBackslash() + u'\\' + rest;
}

}  // namespace

WString ExpandMonikers(const WString& value) {
  std::optional<WString> expanded;
  Registry().monikers.ForEach([&](const WString& moniker, const WString& path) {
    // Once a match is set, the remaining entries are skipped, as ForEach itself runs on.
    if (expanded || value.Left(moniker.Length()).CompareNoCase(moniker) != 0) return;
    if (moniker.Length() > value.Length()) return;
    expanded = JoinPath(path, value.Mid(moniker.Length()));
  });
  return expanded ? *expanded : value;
}

void ExpandFilespecArguments(const CommandDescriptor& descriptor, NameMap<WString>& arguments) {
  // The walk copies every argument: a command without file path parameters needs none.
  const auto& params = descriptor.parameters;
  if (std::none_of(params.begin(), params.end(),
                   [](const ParamDescriptor& p) { return p.filespec; }))
    return;
  arguments.ForEach([&](const WString& name, const WString& value) {
    if (IsFilespecArg(descriptor, name)) arguments.Insert(name, ExpandMonikers(value));
  });
}

}  // namespace tarvimo
