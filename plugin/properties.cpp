#include "plugin/properties.h"

#include <atomic>
#include <climits>

#include "platform/com.h"
#include "plugin/dispatcher.h"
#include "plugin/error_codes.h"
#include "plugin/exports.h"
#include "plugin/manifest.h"
#include "plugin/message_pump.h"
#include "plugin/monikers.h"
#include "plugin/plugin_instance.h"
#include "plugin/registry.h"

namespace tarvimo {
namespace {

// Written by Set and read by the message pump without a lock: a single 32-bit value.
std::atomic<int32_t> host_window{0};

constexpr size_t kMaxAliases = INT32_MAX;

bool Is(const WString& name, const char16_t* property) {
  return name.CompareNoCase(property) == 0;
}

WString AliasList() {
  WString list;
  Registry().instances.ForEach([&](const WString& alias, const auto&) {
    if (!list.IsEmpty()) list += u',';
    list += alias;
  });
  return list;
}

}  // namespace

int32_t HostWindow() {
  return host_window.load(std::memory_order_relaxed);
}

WString CommandList() {
  WString list;
  Registry().handlers.ForEach([&](const WString&, const HandlerEntry& entry) {
    if (!list.IsEmpty()) list += u',';
    list += entry.name;
  });
  return list;
}

int32_t GetProperty(const WString& name, WString& text) {
  if (Is(name, u"" TARVIMO_PROPERTY_COMMANDS)) return text = CommandList(), kPropertyOk;
  if (Is(name, u"" TARVIMO_PROPERTY_MANIFEST)) return text = BuildManifest(), kPropertyOk;
  if (Is(name, u"" TARVIMO_PROPERTY_ALIASES)) return text = AliasList(), kPropertyOk;
  if (Is(name, u"" TARVIMO_PROPERTY_MIN_STUDIO_VER)) return text = u"03.01.0000", kPropertyOk;
  if (auto value = Registry().properties.Find(Upper(name))) return text = *value, kPropertyOk;
  int32_t number = 0;
  if (Is(name, u"" TARVIMO_PROPERTY_COMMANDS_PENDING)) {
    number = RunningCommandCount();
  } else if (Is(name, u"" TARVIMO_PROPERTY_MESSAGES_PENDING)) {
    number = QueuedMessageCount();
  } else if (Is(name, u"" TARVIMO_PROPERTY_WINDOW)) {
    number = HostWindow();
  } else {
    return text = WString(), kPropertyRefused;
  }
  text = DecimalText(number);
  return number;
}

int32_t SetProperty(const WString& name, const WString& value) {
  if (Is(name, u"" TARVIMO_PROPERTY_WINDOW)) {
    host_window.store(ParseDecimal(value), std::memory_order_relaxed);
    return kPropertyOk;
  }
  if (Is(name, u"" TARVIMO_PROPERTY_MONIKER)) {
    StoreMonikers(value);
    return kPropertyOk;
  }
  return kPropertyRefused;
}

WString NormaliseAlias(const WString& alias) {
  return TrimUpper(alias);
}

int32_t LoadAlias(const WString& alias) {
  WString key = NormaliseAlias(alias);
  auto& instances = Registry().instances;
  if (!instances.Take(key)) {
    if (instances.Count() >= kMaxAliases) return kPropertyRefused;
    platform::ComInitialize();
  }
  instances.Insert(std::move(key), std::make_shared<PluginInstance>());
  return kPropertyOk;
}

int32_t UnloadAlias(const WString& alias) {
  auto instance = Registry().instances.Take(NormaliseAlias(alias));
  if (!instance) return kPropertyRefused;
  instance->reset();
  platform::ComUninitialize();
  return kPropertyOk;
}

std::shared_ptr<PluginInstance> FindInstance(const WString& alias) {
  return FindInstanceByKey(NormaliseAlias(alias));
}

std::shared_ptr<PluginInstance> FindInstanceByKey(const WString& key) {
  std::shared_ptr<PluginInstance> found;
  Registry().instances.With(key.View(),
                            [&](const std::shared_ptr<PluginInstance>& i) { found = i; });
  return found;
}

}  // namespace tarvimo
