// The registries of commands, descriptions, properties, error codes, loaded aliases and
// path monikers, and the registration objects that fill them at module load.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "plugin/hash_map.h"
#include "util/wstring.h"

namespace tarvimo {

class PluginInstance;
class CommandContext;
class CommandRegistration;

// Runs one command; returns its result code.
using CommandHandler = int32_t (*)(PluginInstance& instance, CommandContext& context);

enum ParamType : int32_t { kParamIn = 0, kParamOut = 1 };

struct ParamDescriptor {
  const CommandRegistration* owner = nullptr;
  WString name;  // display name; for an indexed parameter the prefix of the argument names
  WString description;
  int32_t filespec = 0;
  int32_t indexed = 0;
  int32_t type = kParamIn;
  int32_t hasDefault = 0;
  WString defaultValue;
  WString values;
};

struct ErrorRecord {
  const CommandRegistration* owner = nullptr;
  int32_t code = 0;
  WString message;
};

struct CommandDescriptor {
  WString name;  // display name
  WString description;
  WString replacement;
  WString deprecated;
  WString added;
  int32_t excludedfromas3 = 0;
  int32_t hidden = 0;
  std::vector<ParamDescriptor> parameters;
  std::vector<ErrorRecord> errors;
};

struct HandlerEntry {
  WString name;  // display name
  CommandHandler handler = nullptr;
  int32_t asyncOnly = 0;
};

struct Registries {
  NameMap<std::shared_ptr<PluginInstance>> instances;
  NameMap<const CommandRegistration*> descriptors;
  NameMap<HandlerEntry> handlers;
  NameMap<WString> properties;
  IdMap<WString> errors;
  NameMap<WString> monikers;
};

// The registries of the loaded module. Valid while at least one registration lives.
Registries& Registry();
bool RegistriesAlive();

// Every registration holds the registries: the first one creates them, the last one gone
// destroys them (instances first, then descriptions, handlers, properties, errors, monikers).
class Registration {
 public:
  Registration();
  virtual ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
};

class PropertyRegistration : public Registration {
 public:
  PropertyRegistration(const WString& name, const WString& value);
};

class CommandRegistration : public Registration {
 public:
  using Describe = void (*)(CommandRegistration& registration);

  CommandRegistration(const WString& name, Describe describe, const WString& description);
  ~CommandRegistration() override;

  // For use inside a describe function only.
  void AddParam(const WString& name, const WString& description, int32_t filespec, int32_t indexed,
                int32_t type, int32_t hasDefault, const WString& defaultValue,
                const WString& values);
  void AddError(int32_t code, const WString& message);

  const CommandDescriptor& descriptor() const { return descriptor_; }

 private:
  CommandDescriptor descriptor_;
};

class HandlerRegistration : public Registration {
 public:
  HandlerRegistration(const WString& name, CommandHandler handler, int32_t asyncOnly);
};

// The name a command or parameter shows: its registered name with the first unit
// lower-cased.
WString DisplayName(const WString& name);
WString Upper(WString text);
// The text without the white space at both ends.
std::u16string_view Trimmed(std::u16string_view text);
// Removes white space at both ends and upper-cases the ASCII letters: the one form in which
// aliases, commands and argument names are kept and looked up.
WString TrimUpper(std::u16string_view text);
inline WString TrimUpper(const WString& text) {
  return TrimUpper(text.View());
}
inline WString TrimUpper(const char16_t* text) {
  return TrimUpper(std::u16string_view(text != nullptr ? text : u""));
}

// Look-ups by a command's name as given; the ...ByKey forms take it as TrimUpper gives it.
std::optional<HandlerEntry> FindHandler(const WString& command);
const CommandDescriptor* FindDescriptor(const WString& command);
const CommandDescriptor* FindDescriptorByKey(const WString& key);
const ParamDescriptor* FindParam(const CommandDescriptor& descriptor, const WString& argument);
int32_t IsFilespecArg(const CommandDescriptor& descriptor, const WString& argument);
// True when `name` is `prefix` (ignoring case) followed by one or more decimal digits only.
bool IsIndexedName(const WString& name, const WString& prefix);

}  // namespace tarvimo
