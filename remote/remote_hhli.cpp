#include "remote/remote_hhli.h"

#include <vector>

#include "remote/discovery.h"
#include "remote/network_system.h"
#include "remote/trace.h"
#include "util/message.h"

namespace tarvimo {
namespace {

// The service's result code; one the enum does not name passes through as it came.
HhliResult ResultOf(const WString& response) {
  return static_cast<HhliResult>(GetMessageInt(response, u"RESULT", u""));
}

}  // namespace

// A failed lookup gives an empty name, and requests are still sent with it.
WString GetLocalComputerName() {
  WString name;
  if (!CurrentNetwork().ComputerName(name)) return WString();
  return name;
}

CRemoteHHLI::CRemoteHHLI(ServiceSearchObserver& observer) : observer_(observer) {}

CRemoteHHLI::~CRemoteHHLI() {
  // Close takes the exchange lock: an exchange on another thread ends first.
  channel_.Close();
  server_ = WString();
}

// Visibility is checked anew on each attempt, so one call may try the server's network pipe and
// then the local pipe, or the reverse. The final failure report names the target of the last
// attempt.
bool CRemoteHHLI::OpenRequestPipe() {
  bool network = false;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    network = IsNetworkVisible(nullptr);
    PipeHandle pipe = network ? ConnectPipe(server_, kNetworkPipe) : ConnectPipe(u".", kLocalPipe);
    if (pipe != nullptr) {
      channel_.Attach(std::move(pipe));
      observer_.RequestPipe(network ? server_ : WString(u"."), true, attempt);
      return true;
    }
    // This pause also follows the last failed attempt, before the failure is reported.
    CurrentClock().Sleep(kConnectPauseMs);
  }
  observer_.RequestPipe(network ? server_ : WString(u"."), false, kConnectAttempts);
  return false;
}

HhliResult CRemoteHHLI::Initialize() {
  Trace(u"- Entering CRemoteHHLI::Initialize");
  server_ = FindServiceServer(observer_);
  if (!channel_.IsConnected() && !OpenRequestPipe()) {
    Trace(u"- Leaving CRemoteHHLI::Initialize  with E_FALSE");
    return kHhliBadArgument;
  }
  WString response;
  const WString request =
      EncodeMessage({u"ACTION", u"Initialize", u"COMPUTER", GetLocalComputerName()});
  const HhliResult result =
      ExchangeMessage(channel_, request, response) ? ResultOf(response) : kHhliBadArgument;
  observer_.ServiceAnswered(result);
  Trace(u"- Leaving CRemoteHHLI::Initialize  with %d", result);
  return result;
}

HhliResult CRemoteHHLI::Request(const char16_t* action, std::initializer_list<WString> pairs,
                                WString& response) {
  if (!channel_.IsConnected()) return kHhliBadArgument;
  std::vector<WString> items{u"ACTION", action, u"COMPUTER", GetLocalComputerName()};
  items.insert(items.end(), pairs.begin(), pairs.end());
  if (!ExchangeMessage(channel_, EncodeMessage(items), response)) return kHhliBadArgument;
  return ResultOf(response);
}

HhliResult CRemoteHHLI::Step(const char16_t* action, std::int32_t nPosition,
                             std::uint16_t* wNewValue) {
  WString response;
  const HhliResult result = Request(action, {u"nPosition", DecimalText(nPosition)}, response);
  if (result == kHhliOk && wNewValue != nullptr) {
    *wNewValue = static_cast<std::uint16_t>(GetMessageInt(response, u"wNewValue", u"0"));
  }
  return result;
}

HhliResult CRemoteHHLI::Increment(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(u"Increment", nPosition, wNewValue);
}

HhliResult CRemoteHHLI::Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) {
  return Step(u"Decrement", nPosition, wNewValue);
}

HhliResult CRemoteHHLI::GetUserSpaceSize(std::int32_t* pSize) {
  if (pSize == nullptr) return kHhliBadArgument;
  WString response;
  const HhliResult result = Request(u"GetUserSpaceSize", {}, response);
  if (result == kHhliOk) *pSize = GetMessageInt(response, u"pSize", u"0");
  return result;
}

HhliResult CRemoteHHLI::Read(std::int32_t nStart, std::int32_t nCount, std::uint16_t* arWORDS) {
  if (arWORDS == nullptr) return kHhliBadArgument;
  WString response;
  const HhliResult result =
      Request(u"Read", {u"nStart", DecimalText(nStart), u"nCount", DecimalText(nCount)}, response);
  if (result == kHhliOk && nCount > 0) {
    const WString words = GetMessageValue(response, u"arWORDS", u"");
    if (!words.IsEmpty()) DecodeWords(words, static_cast<std::size_t>(nCount), arWORDS);
  }
  return result;
}

HhliResult CRemoteHHLI::Write(std::int32_t nStart, std::int32_t nCount,
                              const std::uint16_t* arWORDS) {
  if (arWORDS == nullptr) return kHhliBadArgument;
  if (!channel_.IsConnected()) return kHhliBadArgument;
  const WString words = nCount < 1 ? WString() : EncodeWords(arWORDS, static_cast<size_t>(nCount));
  WString response;
  return Request(
      u"Write", {u"nStart", DecimalText(nStart), u"nCount", DecimalText(nCount), u"arWORDS", words},
      response);
}

HhliResult CRemoteHHLI::BeginTransaction() {
  WString response;
  return Request(u"BeginTransaction", {}, response);
}

HhliResult CRemoteHHLI::CommitTransaction() {
  WString response;
  return Request(u"CommitTransaction", {}, response);
}

HhliResult CRemoteHHLI::AbortTransaction() {
  WString response;
  return Request(u"AbortTransaction", {}, response);
}

HhliResult CRemoteHHLI::GetPossibleDongleList(DeviceInfoList& list) {
  WString response;
  const HhliResult result = Request(u"GetPossibleDongleList", {}, response);
  if (result != kHhliOk) return result;
  list.clear();
  // Only the records the text holds: a count beyond them adds no empty records.
  for (const WString& item : GetMessageItems(GetMessageValue(response, u"DRIVES", u""))) {
    list.push_back(DeviceInfoFromText(item));
  }
  return result;
}

HhliResult CRemoteHHLI::GetDriveInfo(DeviceInfo& info) {
  WString response;
  const HhliResult result = Request(u"GetDriveInfo", {}, response);
  if (result == kHhliOk) info = DeviceInfoFromText(GetMessageValue(response, u"DRIVEINFO", u""));
  return result;
}

}  // namespace tarvimo
