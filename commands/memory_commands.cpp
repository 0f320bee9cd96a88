// The seven memory commands: script addresses mapped onto word positions, values reduced to
// 16 bits, the device's own result codes mapped onto the commands' codes.
#include "commands/commands.h"
#include "plugin/command_context.h"
#include "plugin/plugin_instance.h"

namespace tarvimo {
namespace {

// Addresses 0-40 are word positions 0-40, and address 41 is position 56. User space takes
// positions 51-55, inside the skipped gap 41-55, so no general address can reach it.
constexpr int32_t kLastDirectAddress = 40;
constexpr int32_t kSkippedPositions = 15;
constexpr int32_t kUserSpaceWords = 5;
constexpr int32_t kUserSpaceStart = 51;

// Word positions of an address already read as a number.
using Position = std::optional<int32_t> (*)(std::optional<int32_t> number);

std::optional<int32_t> GeneralWord(std::optional<int32_t> number) {
  if (!number || *number < 0 || *number > kHighestGeneralAddress) return std::nullopt;
  return *number <= kLastDirectAddress ? *number : *number + kSkippedPositions;
}

std::optional<int32_t> UserWord(std::optional<int32_t> number) {
  if (!number) return std::nullopt;
  const int32_t low = static_cast<uint16_t>(static_cast<uint32_t>(*number));
  if (low >= kUserSpaceWords) return std::nullopt;
  return low + kUserSpaceStart;
}

std::optional<int32_t> Number(const std::optional<WString>& text) {
  if (!text) return std::nullopt;
  return ParseDecimal(*text);
}

std::optional<int32_t> Address(const CommandContext& context) {
  return context.GetDecimalArg(u"address");
}

// The "value" argument as a word (its low 16 bits); nothing when it is missing.
std::optional<uint16_t> Value(const CommandContext& context) {
  std::optional<int32_t> number = context.GetDecimalArg(u"value");
  if (!number) return std::nullopt;
  return static_cast<uint16_t>(static_cast<uint32_t>(*number));
}

int32_t ReadWord(PluginInstance& instance, CommandContext& context, Position position) {
  auto connection = instance.UseConnection();
  if (!connection) return kCouldNotRead;
  std::optional<int32_t> at = position(Address(context));
  if (!at) return kAddressNotValid;
  uint16_t word = 0;
  if (connection->Read(*at, 1, &word) != kHhliOk) return kCouldNotRead;
  context.SetOutput(u"result", static_cast<int32_t>(word));
  return 0;
}

int32_t WriteWord(PluginInstance& instance, CommandContext& context, Position position) {
  auto connection = instance.UseConnection();
  if (!connection) return kCouldNotWrite;
  std::optional<uint16_t> value = Value(context);
  if (!value) return kCouldNotWrite;
  std::optional<int32_t> at = position(Address(context));
  if (!at) return kAddressNotValid;
  return connection->Write(*at, 1, &*value) == kHhliOk ? 0 : kCouldNotWrite;
}

int32_t DecrementWord(PluginInstance& instance, CommandContext& context, Position position) {
  auto connection = instance.UseConnection();
  if (!connection) return kCouldNotWrite;
  std::optional<int32_t> at = position(Address(context));
  if (!at) return kAddressNotValid;
  uint16_t word = 0;
  int32_t result = connection->Decrement(*at, &word);
  if (result == kHhliAlreadyZero) return kAlreadyZero;
  if (result != kHhliOk) return kUnexpectedCondition;
  context.SetOutput(u"result", static_cast<int32_t>(word));
  return 0;
}

}  // namespace

std::optional<int32_t> GeneralPosition(const std::optional<WString>& address) {
  return GeneralWord(Number(address));
}

std::optional<int32_t> UserPosition(const std::optional<WString>& address) {
  return UserWord(Number(address));
}

// Counts the addresses whose position lies below `words`, skipping the gap: 40 words give 40, 41
// to 56 words give 41, and 57 words give 42, as address 41 sits at position 56. A negative size
// gives -1.
int32_t AddressesInUse(int32_t words) {
  if (words < 0) return -1;
  if (words <= kLastDirectAddress) return words;
  if (words <= kLastDirectAddress + kSkippedPositions) return kLastDirectAddress + 1;
  return words - kSkippedPositions;
}

int32_t ReadMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return ReadWord(instance, context, GeneralWord);
}
int32_t WriteMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return WriteWord(instance, context, GeneralWord);
}
int32_t DecrementMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return DecrementWord(instance, context, GeneralWord);
}
int32_t ReadUserMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return ReadWord(instance, context, UserWord);
}
int32_t WriteUserMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return WriteWord(instance, context, UserWord);
}
int32_t DecrementUserMemoryCommand(PluginInstance& instance, CommandContext& context) {
  return DecrementWord(instance, context, UserWord);
}

// The device reports a count of words, gap included, so it is converted before it goes to the
// script.
int32_t GetMemorySizeCommand(PluginInstance& instance, CommandContext& context) {
  auto connection = instance.UseConnection();
  if (!connection) return kCouldNotRead;
  int32_t words = 0;
  if (connection->GetUserSpaceSize(&words) != kHhliOk) return kCouldNotRead;
  context.SetOutput(u"result", AddressesInUse(words));
  return 0;
}

}  // namespace tarvimo
