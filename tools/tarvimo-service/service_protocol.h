// The device service's wire protocol: the actions a request may name, with one row of
// kActions per action (its name, the arguments it reads, how it runs on the device), how a
// request is read and described for the log, and how an action's answer is encoded. Nothing
// here waits or locks: the gate runs an action's step on the device thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "device/hhli.h"
#include "util/pipe_message.h"
#include "util/wstring.h"

namespace tarvimo::service {

// The most bytes a response takes on the pipe, its terminating null included.
constexpr std::size_t kMaxResponseBytes = kMaxPipeResponseBytes;
// The most words one "Read" returns: their digits and the largest rest of the response fit
// in kMaxResponseBytes.
constexpr std::int32_t kMaxReadWords = 996;

// How deep one connection's transactions nest unless told otherwise. Each level is a copy
// of the whole memory.
constexpr std::int32_t kDefaultMaxTransactionDepth = 8;

// What one client may make the service do, unless told otherwise.
struct ServiceLimits {
  std::int32_t maxTransactionDepth = kDefaultMaxTransactionDepth;
  // The most words the store may grow to. Every request loads, and every change saves, the
  // whole store, so its time grows with the store: at 65,536 words (128 KiB) a request
  // takes a few milliseconds more than on an empty store, at 16 Mi words a second more.
  std::int32_t maxWords = 65536;
  // The most bytes that the copies of the memory held by open transactions may take in all.
  std::uint64_t maxTransactionBytes = std::uint64_t{64} << 20;
  // How long a holder may keep the first connection in line waiting, busy or not.
  std::chrono::milliseconds maxHold = std::chrono::seconds(120);
};

enum class Action {
  kInitialize,
  kIncrement,
  kDecrement,
  kGetUserSpaceSize,
  kRead,
  kWrite,
  kBeginTransaction,
  kCommitTransaction,
  kAbortTransaction,
  kGetPossibleDongleList,
  kGetDriveInfo,
};

// The arguments an action reads from its request.
enum class Arguments {
  kNone,
  kPosition,  // "nPosition"
  kRead,      // "nStart", "nCount" of at most kMaxReadWords
  kWrite,     // "nStart", "nCount" and, for a count of 1 or more, "arWORDS" of that many words
};

// What an action answers: its result and the pairs that follow "RESULT".
struct ActionAnswer {
  std::int32_t result = kHhliBadArgument;
  std::vector<WString> outputs;
};

// One request's arguments, its device and its connection's open transactions, and what the
// action answers.
struct ActionCall {
  std::int32_t first = 0;                             // nPosition or nStart
  std::int32_t count = 0;                             // nCount
  const std::vector<std::uint16_t>* words = nullptr;  // the words of a Write
  CHHLI* device = nullptr;                            // on the device thread
  std::int32_t depth = 0;                             // transactions open; the action updates it
  const ServiceLimits* limits = nullptr;
  std::string* logLine = nullptr;  // for what the action adds to the request's log line
  ActionAnswer answer;
};

struct ActionRow {
  Action action;
  const char16_t* name;  // the "ACTION" value
  Arguments arguments;
  void (*run)(ActionCall& call);  // the action's own step, on the device thread
};

const ActionRow& RowOf(Action action);

// A request as read from its message.
struct Request {
  std::vector<std::u16string_view> items;  // views into the message, which must outlive it
  WString uid;                             // empty when the request has no usable "UID"
  Action action = Action::kInitialize;
  std::u16string_view computer;
  std::int32_t first = 0;            // nPosition or nStart
  std::int32_t count = 0;            // nCount
  std::vector<std::uint16_t> words;  // the words of a Write

  // Reads everything the action needs; false with `why` when the request is malformed.
  bool Parse(const WString& message, std::string& why);
  // The action and its numbers for the log, e.g. "Read nStart 0 nCount 1"; never a word.
  std::string Describe() const;
};

// The response: "UID" (when there is one), "RESULT", then the answer's pairs.
WString EncodeResponse(const WString& uid, ActionAnswer answer);
// True when the response fits one pipe read of kMaxResponseBytes.
bool FitsOnePipeRead(const WString& response);
// Printable ASCII for the log, cut short; anything else shows as '?'.
std::string LogText(std::u16string_view text);

}  // namespace tarvimo::service
