// What a loadable module is made of: its static registrations, in registration order.
#pragma once

#include <memory>
#include <vector>

#include "plugin/registry.h"

namespace tarvimo {

using RegistrationList = std::vector<std::unique_ptr<Registration>>;

// Defined once per module: the properties, then for each command its description and then
// its handler, in the order the module lists them.
RegistrationList CreateModuleRegistrations();

// Helpers for writing a registration list.
void AddProperty(RegistrationList& list, const WString& name, const WString& value);
void AddCommand(RegistrationList& list, const WString& name, CommandRegistration::Describe describe,
                const WString& description, CommandHandler handler, int32_t asyncOnly);

// The four properties every module registers first.
void AddPluginProperties(RegistrationList& list);

}  // namespace tarvimo
