// The script commands that reach the security device: Initialize, which opens an alias's
// connection, and the seven memory commands that use it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "device/hhli.h"
#include "plugin/exports.h"
#include "plugin/module.h"
#include "util/wstring.h"

namespace tarvimo {

class PluginInstance;
class CommandContext;
class ServiceSearchObserver;
class LocalSearchObserver;

// The command result codes of the memory commands, as the public header names them.
enum CommandCode : int32_t {
  kUnexpectedCondition = TARVIMO_UNEXPECTED_CONDITION,
  kCouldNotRead = TARVIMO_COULD_NOT_READ,
  kCouldNotWrite = TARVIMO_COULD_NOT_WRITE,
  kAddressNotValid = TARVIMO_ADDRESS_NOT_VALID,
  kAlreadyZero = TARVIMO_ALREADY_ZERO,
};

// The highest general script address whose word position (address + 15) fits 32 bits.
constexpr int32_t kHighestGeneralAddress = 2147483632;

// How Initialize reaches a device: an access object through a device service, whether a
// device service runs on this computer, and an access object on this computer's drives.
struct ConnectionOpeners {
  std::function<std::unique_ptr<CHHLI>()> makeNetwork;
  std::function<bool()> serviceRunsHere;
  std::function<std::unique_ptr<CHHLI>()> makeLocal;
};

// The openers of the real module.
const ConnectionOpeners& DeviceOpeners();
// The same openers reporting every step of the search to the observers, which must outlive
// the openers and what they open: a diagnosis runs the module's own search with them.
ConnectionOpeners DeviceOpeners(ServiceSearchObserver& service, LocalSearchObserver& local);

// Network access first; local access only when no device service runs here. Returns the
// opened connection, or null when neither stage opened one (including failed allocations).
std::unique_ptr<CHHLI> OpenConnection(const ConnectionOpeners& openers);

// Word position of a general script address (0-40 stay, 41 and above add 15); nothing for a
// missing, negative or too large address.
std::optional<int32_t> GeneralPosition(const std::optional<WString>& address);
// Word position of a user-space address (its low 16 bits, 0-4, plus 51); nothing otherwise.
std::optional<int32_t> UserPosition(const std::optional<WString>& address);
// The number of script addresses in use in a memory of `words` words.
int32_t AddressesInUse(int32_t words);

int32_t InitializeCommand(PluginInstance& instance, CommandContext& context);
int32_t ReadMemoryCommand(PluginInstance& instance, CommandContext& context);
int32_t WriteMemoryCommand(PluginInstance& instance, CommandContext& context);
int32_t DecrementMemoryCommand(PluginInstance& instance, CommandContext& context);
int32_t GetMemorySizeCommand(PluginInstance& instance, CommandContext& context);
int32_t ReadUserMemoryCommand(PluginInstance& instance, CommandContext& context);
int32_t WriteUserMemoryCommand(PluginInstance& instance, CommandContext& context);
int32_t DecrementUserMemoryCommand(PluginInstance& instance, CommandContext& context);

// Registers Initialize and the seven memory commands, in that order.
void AddDeviceCommands(RegistrationList& list);

}  // namespace tarvimo
