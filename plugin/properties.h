// The plug-in's properties and aliases, as the exports Get, Set, OnLoad and OnUnload see
// them.
#pragma once

#include <cstdint>
#include <memory>

#include "util/wstring.h"

namespace tarvimo {

class PluginInstance;

// Fills `text` and returns the result of Get for the property `name`.
int32_t GetProperty(const WString& name, WString& text);
// Returns 0 when the property was accepted, 1 otherwise.
int32_t SetProperty(const WString& name, const WString& value);

// Removes white space at both ends and upper-cases the ASCII letters.
WString NormaliseAlias(const WString& alias);
int32_t LoadAlias(const WString& alias);
int32_t UnloadAlias(const WString& alias);
// The instance of a loaded alias (normalised here), or null.
std::shared_ptr<PluginInstance> FindInstance(const WString& alias);
// The same for an alias already normalised.
std::shared_ptr<PluginInstance> FindInstanceByKey(const WString& key);

// The host window handle as the host set it through Plugin_Window.
int32_t HostWindow();

// The command list: display names of all handlers in table order, joined with ",".
WString CommandList();

}  // namespace tarvimo
