// The six exports of a loaded module, as a host resolves them.
#pragma once

#include "platform/library.h"
#include "plugin/exports.h"

namespace tarvimo {

// The entry points are plain pointers into the library, so they may be called only while it stays
// loaded.
struct PluginExports {
  TarvimoGetFn get = nullptr;
  TarvimoSetFn set = nullptr;
  TarvimoAliasFn on_load = nullptr;
  TarvimoAliasFn on_unload = nullptr;
  TarvimoDispatchFn dispatch = nullptr;
  TarvimoDispatchSyncFn dispatch_sync = nullptr;

  // The initialisers fill the fields by position. OnLoad and OnUnload share one type, so swapping
  // them would still compile.
  static PluginExports From(const platform::Library& library) {
    return {reinterpret_cast<TarvimoGetFn>(library.Symbol("Get")),
            reinterpret_cast<TarvimoSetFn>(library.Symbol("Set")),
            reinterpret_cast<TarvimoAliasFn>(library.Symbol("OnLoad")),
            reinterpret_cast<TarvimoAliasFn>(library.Symbol("OnUnload")),
            reinterpret_cast<TarvimoDispatchFn>(library.Symbol("Dispatch")),
            reinterpret_cast<TarvimoDispatchSyncFn>(library.Symbol("DispatchSync"))};
  }
  // False if even one entry point is null; check it before calling through the pointers.
  bool Complete() const { return get && set && on_load && on_unload && dispatch && dispatch_sync; }
};

}  // namespace tarvimo
