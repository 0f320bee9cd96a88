// The six exports. Each converts the host's texts, calls into the plug-in and turns any
// exception into a result instead of letting it reach the host. The public header declares
// them: a definition that differs from its prototype does not compile.
#define TARVIMO_DECLARE_EXPORTS
#include <type_traits>

#include "platform/bstr.h"
#include "plugin/dispatcher.h"
#include "plugin/error_codes.h"
#include "plugin/exports.h"
#include "plugin/properties.h"
#include "plugin/registry.h"

using namespace tarvimo;

namespace {

const char16_t* Units(const TarvimoChar* text) {
  return reinterpret_cast<const char16_t*>(text);
}

// A system string read as a WString: its stored length, null as empty.
WString FromBstr(const TarvimoChar* text) {
  return WString(Units(text), static_cast<int32_t>(platform::SysLength(Units(text))));
}

// The units of a system string, read in place.
std::u16string_view ViewOfBstr(const TarvimoChar* text) {
  return {Units(text), platform::SysLength(Units(text))};
}

template <typename Body>
int32_t Guarded(int32_t on_exception, Body body) {
  try {
    // A module whose start-up failed has no registries: every call fails.
    if (!RegistriesAlive()) return on_exception;
    return body();
  } catch (...) {
    return on_exception;
  }
}

}  // namespace

extern "C" {

TARVIMO_EXPORT int32_t TARVIMO_CALL Get(const TarvimoChar* name, TarvimoBstr* value) {
  return Guarded(1, [&] {
    WString text;
    int32_t result = GetProperty(WString(Units(name)), text);
    if (value == nullptr) return result;
    platform::SysFree(reinterpret_cast<platform::Bstr>(*value));
    *value = reinterpret_cast<TarvimoBstr>(text.Detach());
    return result;
  });
}

TARVIMO_EXPORT int32_t TARVIMO_CALL Set(const TarvimoChar* name, TarvimoBstr value) {
  return Guarded(1, [&] { return SetProperty(WString(Units(name)), FromBstr(value)); });
}

TARVIMO_EXPORT int32_t TARVIMO_CALL OnLoad(const TarvimoChar* alias) {
  return Guarded(1, [&] { return LoadAlias(WString(Units(alias))); });
}

TARVIMO_EXPORT int32_t TARVIMO_CALL OnUnload(const TarvimoChar* alias) {
  return Guarded(1, [&] { return UnloadAlias(WString(Units(alias))); });
}

TARVIMO_EXPORT int32_t TARVIMO_CALL Dispatch(TarvimoBstr command) {
  if (command == nullptr) return 0;
  return Guarded(kNoWorkerThread, [&] { return DispatchCommand(ViewOfBstr(command)); });
}

// A null command does nothing and leaves *result alone; a null result pointer receives
// nothing.
TARVIMO_EXPORT int32_t TARVIMO_CALL DispatchSync(TarvimoBstr command, TarvimoBstr* result) {
  if (command == nullptr) return 0;
  return Guarded(kUnknownException, [&] {
    WString text;
    bool has_text = false;
    int32_t code = DispatchCommandSync(ViewOfBstr(command), text, has_text);
    if (has_text && result != nullptr) {
      platform::SysFree(reinterpret_cast<platform::Bstr>(*result));
      *result = reinterpret_cast<TarvimoBstr>(text.Detach());
    }
    return code;
  });
}

}  // extern "C"

// The definitions have exactly the types a host resolves them as.
static_assert(std::is_same_v<decltype(&Get), TarvimoGetFn>);
static_assert(std::is_same_v<decltype(&Set), TarvimoSetFn>);
static_assert(std::is_same_v<decltype(&OnLoad), TarvimoAliasFn>);
static_assert(std::is_same_v<decltype(&OnUnload), TarvimoAliasFn>);
static_assert(std::is_same_v<decltype(&Dispatch), TarvimoDispatchFn>);
static_assert(std::is_same_v<decltype(&DispatchSync), TarvimoDispatchSyncFn>);
// A host's strings are the module's system strings.
static_assert(sizeof(TarvimoChar) == sizeof(char16_t));
#ifndef _WIN32
static_assert(std::is_same_v<TarvimoBstr, platform::Bstr>);
#endif
