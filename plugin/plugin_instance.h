// One loaded alias. It will own the alias's device connection; until a command opens one,
// an instance holds nothing.
#pragma once

namespace tarvimo {

class PluginInstance {
 public:
  PluginInstance() = default;
  PluginInstance(const PluginInstance&) = delete;
  PluginInstance& operator=(const PluginInstance&) = delete;
};

}  // namespace tarvimo
