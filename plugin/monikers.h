// Path monikers: names the host maps to folders, expanded in file path arguments.
#pragma once

#include "plugin/hash_map.h"
#include "plugin/registry.h"
#include "util/wstring.h"

namespace tarvimo {

// Reads a list of moniker and path pairs and stores each pair with a non-empty moniker,
// replacing the path of an equal moniker. A missing last path counts as empty.
void StoreMonikers(const WString& list);

// Replaces a leading moniker (compared ignoring case) by its path, joined to the rest of
// the value with exactly one backslash. The first matching moniker in table order wins.
WString ExpandMonikers(const WString& value);

// Expands the value of every argument that the descriptor declares as a file path.
void ExpandFilespecArguments(const CommandDescriptor& descriptor, NameMap<WString>& arguments);

}  // namespace tarvimo
