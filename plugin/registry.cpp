#include "plugin/registry.h"

#include "plugin/immortal.h"
#include "plugin/plugin_instance.h"

namespace tarvimo {
namespace {

struct RegistryHolder {
  std::unique_ptr<Registries> registries;
  size_t users = 0;
};

RegistryHolder& Holder() {
  // Emptied by the last registration; outlives the exit handlers, because threads that
  // still run while the process exits with the module loaded use the registries.
  return Immortal<RegistryHolder>();
}

// The holder's pointer has already been moved out when this runs, so RegistriesAlive answers false
// while the tables are being emptied.
void DestroyRegistries(std::unique_ptr<Registries> doomed) {
  doomed->instances.Clear();
  doomed->descriptors.Clear();
  doomed->handlers.Clear();
  doomed->properties.Clear();
  doomed->errors.Clear();
  doomed->monikers.Clear();
}

}  // namespace

// Call it only while RegistriesAlive is true; otherwise it dereferences a null pointer.
Registries& Registry() {
  return *Holder().registries;
}
bool RegistriesAlive() {
  return Holder().registries != nullptr;
}

// Registrations run on the loading thread before any other thread exists, so the count
// needs no lock.
Registration::Registration() {
  RegistryHolder& holder = Holder();
  // The base constructor runs before the derived ones, so their bodies can already insert into the
  // registries.
  if (holder.users++ == 0) holder.registries = std::make_unique<Registries>();
}

Registration::~Registration() {
  RegistryHolder& holder = Holder();
  // Derived destructors have finished by now, so they could still reach the registries even in the
  // last registration.
  if (--holder.users == 0) DestroyRegistries(std::move(holder.registries));
}

WString DisplayName(const WString& name) {
  WString shown(name);
  if (!shown.IsEmpty()) shown.SetAt(0, ToLowerAscii(shown.GetAt(0)));
  return shown;
}

WString Upper(WString text) {
  text.MakeUpper();
  return text;
}

std::u16string_view Trimmed(std::u16string_view text) {
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  return text;
}

WString TrimUpper(std::u16string_view text) {
  WString key(Trimmed(text));
  key.MakeUpper();
  return key;
}

PropertyRegistration::PropertyRegistration(const WString& name, const WString& value) {
  Registry().properties.Insert(Upper(name), value);
}

CommandRegistration::CommandRegistration(const WString& name, Describe describe,
                                         const WString& description) {
  descriptor_.name = DisplayName(name);
  descriptor_.description = description;
  // The callback fills in parameters and errors before the insert below, so the table receives a
  // finished descriptor.
  if (describe != nullptr) describe(*this);
  // The table keeps a bare pointer to this object, which must therefore stay at its address until
  // its destructor takes the entry out.
  Registry().descriptors.Insert(Upper(name), this);
}

CommandRegistration::~CommandRegistration() {
  // Leave no dangling pointer behind while other registrations still hold the registries.
  Registry().descriptors.Take(Upper(descriptor_.name));
}

void CommandRegistration::AddParam(const WString& name, const WString& description,
                                   int32_t filespec, int32_t indexed, int32_t type,
                                   int32_t hasDefault, const WString& defaultValue,
                                   const WString& values) {
  // The order of these calls is the order in the manifest and the order in which FindParam tries
  // the parameters.
  descriptor_.parameters.push_back(ParamDescriptor{this, DisplayName(name), description, filespec,
                                                   indexed, type, hasDefault, defaultValue,
                                                   values});
}

// The error is kept twice: in the descriptor for the command's own list, and in the shared table
// that covers all commands.
void CommandRegistration::AddError(int32_t code, const WString& message) {
  descriptor_.errors.push_back(ErrorRecord{this, code, message});
  Registry().errors.Insert(code, message);
}

// The key ignores case and outer white space, while the entry keeps the display form for the
// command list and the manifest.
HandlerRegistration::HandlerRegistration(const WString& name, CommandHandler handler,
                                         int32_t asyncOnly) {
  Registry().handlers.Insert(TrimUpper(name), HandlerEntry{DisplayName(name), handler, asyncOnly});
}

std::optional<HandlerEntry> FindHandler(const WString& command) {
  return Registry().handlers.Find(TrimUpper(command));
}

const CommandDescriptor* FindDescriptor(const WString& command) {
  return FindDescriptorByKey(TrimUpper(command));
}

const CommandDescriptor* FindDescriptorByKey(const WString& key) {
  const CommandDescriptor* found = nullptr;
  Registry().descriptors.With(key.View(),
                              [&](const CommandRegistration* r) { found = &r->descriptor(); });
  return found;
}

// At least one digit must follow the prefix, and nothing but digits. With prefix key, Key12 and
// key007 match; key fails on length and key1a fails at the a.
bool IsIndexedName(const WString& name, const WString& prefix) {
  int32_t n = prefix.Length();
  if (name.Length() <= n) return false;
  for (int32_t i = 0; i < n; ++i) {
    if (ToLowerAscii(name.GetAt(i)) != ToLowerAscii(prefix.GetAt(i))) return false;
  }
  for (int32_t i = n; i < name.Length(); ++i) {
    if (name.GetAt(i) < u'0' || name.GetAt(i) > u'9') return false;
  }
  return true;
}

// The first match in declaration order wins. An indexed parameter does not match its bare name:
// for an indexed key, key3 is found but key gives null.
const ParamDescriptor* FindParam(const CommandDescriptor& descriptor, const WString& argument) {
  for (const ParamDescriptor& param : descriptor.parameters) {
    bool match = param.indexed ? IsIndexedName(argument, param.name)
                               : param.name.CompareNoCase(argument) == 0;
    if (match) return &param;
  }
  return nullptr;
}

// Compares whole names, ignoring case; a name that no parameter has yields 0, so its value is left
// unexpanded.
int32_t IsFilespecArg(const CommandDescriptor& descriptor, const WString& argument) {
  for (const ParamDescriptor& param : descriptor.parameters) {
    if (param.name.CompareNoCase(argument) == 0) return param.filespec;
  }
  return 0;
}

}  // namespace tarvimo
