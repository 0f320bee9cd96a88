/*
 * Builds the registration objects that enter a module's properties, commands and handlers in the
 * registries. The constructors do the entering, so an entry exists as soon as its helper returns.
 * The list owns the objects, and the registries last only while some registration is alive.
 */
#include "plugin/module.h"

#include "plugin/exports.h"
#include "tarvimo_version.h"

namespace tarvimo {

void AddProperty(RegistrationList& list, const WString& name, const WString& value) {
  list.push_back(std::make_unique<PropertyRegistration>(name, value));
}

// Adds two registrations per command, description before handler. A null describe callback leaves
// the command without parameters or errors of its own.
void AddCommand(RegistrationList& list, const WString& name, CommandRegistration::Describe describe,
                const WString& description, CommandHandler handler, int32_t asyncOnly) {
  list.push_back(std::make_unique<CommandRegistration>(name, describe, description));
  list.push_back(std::make_unique<HandlerRegistration>(name, handler, asyncOnly));
}

void AddPluginProperties(RegistrationList& list) {
  AddProperty(list, u"" TARVIMO_PROPERTY_NAME, u"Tarvimo");
  // The property is the major version of the project; "10" for 10.x.y.
  AddProperty(list, u"" TARVIMO_PROPERTY_VERSION, u"" TARVIMO_VERSION_MAJOR_TEXT);
  AddProperty(list, u"" TARVIMO_PROPERTY_AUTHOR, u"Quillonet");
  AddProperty(list, u"" TARVIMO_PROPERTY_DESCRIPTION,
              u"Reads, writes and decrements the memory of a USB security device, through its "
              u"device service or directly on the drive.");
}

}  // namespace tarvimo
