#include "plugin/module.h"

namespace tarvimo {

void AddProperty(RegistrationList& list, const WString& name, const WString& value) {
  list.push_back(std::make_unique<PropertyRegistration>(name, value));
}

void AddCommand(RegistrationList& list, const WString& name, CommandRegistration::Describe describe,
                const WString& description, CommandHandler handler, int32_t asyncOnly) {
  list.push_back(std::make_unique<CommandRegistration>(name, describe, description));
  list.push_back(std::make_unique<HandlerRegistration>(name, handler, asyncOnly));
}

void AddPluginProperties(RegistrationList& list) {
  AddProperty(list, u"Plugin_Name", u"Tarvimo");
  AddProperty(list, u"Plugin_Version", u"10");
  AddProperty(list, u"Plugin_Author", u"Quillonet");
  AddProperty(list, u"Plugin_Description",
              u"Reads, writes and decrements the memory of a USB security device, through its "
              u"device service or directly on the drive.");
}

}  // namespace tarvimo
