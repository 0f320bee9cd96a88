#include "tools/tarvimo-service/service_protocol.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "platform/codepage.h"
#include "util/message.h"

namespace tarvimo::service {
namespace {

constexpr std::size_t kMaxLoggedComputerUnits = 64;

// The answer's one pair after "RESULT", moved in rather than copied.
void Answer(ActionCall& call, const char16_t* key, WString value) {
  call.answer.outputs.reserve(2);
  call.answer.outputs.emplace_back(key);
  call.answer.outputs.push_back(std::move(value));
}

// The device may change: the connection's transactions end first, unsaved.
void RunInitialize(ActionCall& call) {
  const std::int32_t open = call.depth;
  for (; call.depth > 0; --call.depth) call.device->AbortTransaction();
  call.answer.result = call.device->Initialize();
  if (open > 0) *call.logLine += " (" + std::to_string(open) + " transaction(s) aborted first)";
}

void AnswerValue(ActionCall& call, std::uint16_t value) {
  if (call.answer.result == kHhliOk) Answer(call, u"wNewValue", DecimalText(value));
}

// A change that would grow the store beyond its bound.
bool BeyondTheStore(ActionCall& call, std::int64_t end) {
  if (end <= call.limits->maxWords) return false;
  *call.logLine +=
      " (beyond the " + std::to_string(call.limits->maxWords) + " words the store may grow to)";
  return true;
}

void RunIncrement(ActionCall& call) {
  if (BeyondTheStore(call, std::int64_t{call.first} + 1)) return;
  std::uint16_t value = 0;
  call.answer.result = call.device->Increment(call.first, &value);
  AnswerValue(call, value);
}

void RunDecrement(ActionCall& call) {
  std::uint16_t value = 0;
  call.answer.result = call.device->Decrement(call.first, &value);
  AnswerValue(call, value);
}

void RunGetUserSpaceSize(ActionCall& call) {
  std::int32_t size = 0;
  call.answer.result = call.device->GetUserSpaceSize(&size);
  if (call.answer.result == kHhliOk) Answer(call, u"pSize", DecimalText(size));
}

void RunRead(ActionCall& call) {
  // Never a null array: a count of 0 reads nothing and succeeds.
  std::vector<std::uint16_t> words(static_cast<std::size_t>(std::max(call.count, 1)), 0);
  call.answer.result = call.device->Read(call.first, call.count, words.data());
  if (call.answer.result == kHhliOk) {
    Answer(call, u"arWORDS", EncodeWords(words.data(), static_cast<std::size_t>(call.count)));
  }
}

void RunWrite(ActionCall& call) {
  if (BeyondTheStore(call, std::int64_t{call.first} + call.count)) return;
  const std::uint16_t none = 0;
  const std::uint16_t* words = call.words->empty() ? &none : call.words->data();
  call.answer.result = call.device->Write(call.first, call.count, words);
}

void RunBeginTransaction(ActionCall& call) {
  const std::int32_t maxDepth = std::max(call.limits->maxTransactionDepth, 1);
  if (call.depth >= maxDepth) {
    *call.logLine += " (beyond " + std::to_string(maxDepth) + " nested transactions)";
    return;
  }
  // Each open transaction holds a copy of the memory as it was when it began: with this
  // one, as many copies of the memory as it is now.
  std::int32_t words = 0;
  if (call.device->GetUserSpaceSize(&words) != kHhliOk) words = 0;
  const std::uint64_t bytes = std::uint64_t(call.depth + 1) * std::uint64_t(words) * 2;
  if (bytes > call.limits->maxTransactionBytes) {
    *call.logLine += " (its copies of the memory would take more than " +
                     std::to_string(call.limits->maxTransactionBytes >> 20) + " MiB)";
    return;
  }
  call.answer.result = call.device->BeginTransaction();
  // A working copy is open also when the memory could not be loaded (result 1); the client
  // ends it like any other.
  if (call.answer.result == kHhliOk || call.answer.result == kHhliBadArgument) ++call.depth;
}

// Ends the connection's innermost transaction; never another connection's.
void EndTransaction(ActionCall& call, bool commit) {
  if (call.depth == 0) return;
  call.answer.result = commit ? call.device->CommitTransaction() : call.device->AbortTransaction();
  --call.depth;  // the innermost working copy is gone, even when a commit failed to save
}

void RunCommitTransaction(ActionCall& call) {
  EndTransaction(call, true);
}

void RunAbortTransaction(ActionCall& call) {
  EndTransaction(call, false);
}

void RunGetPossibleDongleList(ActionCall& call) {
  DeviceInfoList list;
  call.answer.result = call.device->GetPossibleDongleList(list);
  if (call.answer.result != kHhliOk) return;
  std::vector<WString> texts;
  for (const DeviceInfo& info : list) texts.push_back(DeviceInfoToText(info));
  Answer(call, u"DRIVES", EncodeMessage(texts));
}

void RunGetDriveInfo(ActionCall& call) {
  DeviceInfo info;
  call.answer.result = call.device->GetDriveInfo(info);
  if (call.answer.result == kHhliOk) Answer(call, u"DRIVEINFO", DeviceInfoToText(info));
}

constexpr ActionRow kActions[] = {
    {Action::kInitialize, u"Initialize", Arguments::kNone, RunInitialize},
    {Action::kIncrement, u"Increment", Arguments::kPosition, RunIncrement},
    {Action::kDecrement, u"Decrement", Arguments::kPosition, RunDecrement},
    {Action::kGetUserSpaceSize, u"GetUserSpaceSize", Arguments::kNone, RunGetUserSpaceSize},
    {Action::kRead, u"Read", Arguments::kRead, RunRead},
    {Action::kWrite, u"Write", Arguments::kWrite, RunWrite},
    {Action::kBeginTransaction, u"BeginTransaction", Arguments::kNone, RunBeginTransaction},
    {Action::kCommitTransaction, u"CommitTransaction", Arguments::kNone, RunCommitTransaction},
    {Action::kAbortTransaction, u"AbortTransaction", Arguments::kNone, RunAbortTransaction},
    {Action::kGetPossibleDongleList, u"GetPossibleDongleList", Arguments::kNone,
     RunGetPossibleDongleList},
    {Action::kGetDriveInfo, u"GetDriveInfo", Arguments::kNone, RunGetDriveInfo},
};

// RowOf indexes the table by the action: every action has its row, in the enum's order.
constexpr bool RowsInActionOrder() {
  for (std::size_t i = 0; i < std::size(kActions); ++i) {
    if (static_cast<std::size_t>(kActions[i].action) != i) return false;
  }
  return std::size(kActions) == static_cast<std::size_t>(Action::kGetDriveInfo) + 1;
}
static_assert(RowsInActionOrder(), "kActions lists every Action once, in the enum's order");

const std::u16string_view* Find(const Request& request, std::u16string_view key) {
  return FindPairValue(request.items, key);
}

bool Number(const Request& request, const char16_t* key, std::int32_t& value, std::string& why) {
  const std::u16string_view* text = Find(request, key);
  if (text == nullptr) return why = "no " + platform::Narrow(key), false;
  if (!ReadNumberStrictly(*text, value))
    return why = platform::Narrow(key) + " is not a number", false;
  return true;
}

// The action's own arguments, as its row says.
bool ParseArguments(Request& request, std::string& why) {
  switch (RowOf(request.action).arguments) {
    case Arguments::kNone:
      return true;
    case Arguments::kPosition:
      return Number(request, u"nPosition", request.first, why);
    case Arguments::kRead:
      if (!Number(request, u"nStart", request.first, why) ||
          !Number(request, u"nCount", request.count, why))
        return false;
      if (request.count > kMaxReadWords) {
        return why =
                   "nCount beyond the " + std::to_string(kMaxReadWords) + " words of one response",
               false;
      }
      return true;
    case Arguments::kWrite: {
      if (!Number(request, u"nStart", request.first, why) ||
          !Number(request, u"nCount", request.count, why))
        return false;
      if (request.count < 1) return true;  // the device refuses it with its own code
      const std::u16string_view* digits = Find(request, u"arWORDS");
      if (digits == nullptr) return why = "no arWORDS", false;
      if (!DecodeWordsStrictly(*digits, static_cast<std::size_t>(request.count), request.words))
        return why = "arWORDS is not nCount words of 4 upper-case hexadecimal digits", false;
      return true;
    }
  }
  return true;
}

}  // namespace

const ActionRow& RowOf(Action action) {
  return kActions[static_cast<std::size_t>(action)];
}

bool Request::Parse(const WString& message, std::string& why) {
  items.reserve(16);  // room for the pairs of every well-formed request at once
  if (!ReadMessagePairs(message.View(), items)) return why = "not a message of pairs", false;
  const std::u16string_view* uidText = Find(*this, u"UID");
  std::int32_t uidValue = 0;
  if (uidText != nullptr && ReadNumberStrictly(*uidText, uidValue)) uid = WString(*uidText);
  if (uid.IsEmpty()) return why = "no numeric UID", false;
  if (const std::u16string_view* name = Find(*this, u"COMPUTER")) computer = *name;
  const std::u16string_view* actionText = Find(*this, u"ACTION");
  if (actionText == nullptr) return why = "no ACTION", false;
  const auto known = std::find_if(std::begin(kActions), std::end(kActions),
                                  [&](const ActionRow& row) { return *actionText == row.name; });
  if (known == std::end(kActions)) return why = "unknown ACTION", false;
  action = known->action;
  return ParseArguments(*this, why);
}

std::string Request::Describe() const {
  const ActionRow& row = RowOf(action);
  std::string text;
  text.reserve(64);
  for (const char16_t* unit = row.name; *unit != 0; ++unit) text += static_cast<char>(*unit);
  switch (row.arguments) {
    case Arguments::kPosition:
      text.append(" nPosition ").append(std::to_string(first));
      break;
    case Arguments::kRead:
    case Arguments::kWrite:
      text.append(" nStart ").append(std::to_string(first));
      text.append(" nCount ").append(std::to_string(count));
      break;
    case Arguments::kNone:
      break;
  }
  return text;
}

WString EncodeResponse(const WString& uid, ActionAnswer answer) {
  std::vector<WString> items;
  items.reserve(4 + answer.outputs.size());
  if (!uid.IsEmpty()) {
    items.emplace_back(u"UID");
    items.push_back(uid);
  }
  items.emplace_back(u"RESULT");
  items.push_back(DecimalText(answer.result));
  for (WString& output : answer.outputs) items.push_back(std::move(output));
  return EncodeMessage(items);
}

bool FitsOnePipeRead(const WString& response) {
  return (static_cast<std::size_t>(response.Length()) + 1) * 2 <= kMaxResponseBytes;
}

std::string LogText(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size() && i < kMaxLoggedComputerUnits; ++i) {
    const char16_t unit = text[i];
    out += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
  }
  if (text.size() > kMaxLoggedComputerUnits) out += "...";
  return out;
}

}  // namespace tarvimo::service
