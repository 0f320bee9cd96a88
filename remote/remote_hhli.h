// CRemoteHHLI: device access through a device service, on this computer or another one of
// the network. Every operation is one request on the service's request pipe and one
// response; the device memory and its transactions live in the service.
//
// Operations may be called from several threads at once: the exchange lock keeps each
// request with its response. A failed exchange closes the pipe for good; every later
// operation returns 1 without sending anything. Destruction waits for a running exchange,
// then closes the pipe; nothing else is sent to the service.
#pragma once

#include <cstdint>

#include "device/hhli.h"
#include "remote/pipe_client.h"
#include "remote/search_observer.h"
#include "util/wstring.h"

namespace tarvimo {

// This computer's name as the system gives it; empty when it cannot be read.
WString GetLocalComputerName();

class CRemoteHHLI : public CHHLI {
 public:
  static constexpr int kConnectAttempts = 20;
  static constexpr std::uint32_t kConnectPauseMs = 100;

  // Reports the steps of each Initialize to the observer, which must outlive the object.
  explicit CRemoteHHLI(ServiceSearchObserver& observer = NoServiceSearchObserver());
  ~CRemoteHHLI() override;
  CRemoteHHLI(const CRemoteHHLI&) = delete;
  CRemoteHHLI& operator=(const CRemoteHHLI&) = delete;

  // Finds the service's computer, opens the request pipe when none is open (up to 20
  // attempts, 100 ms apart) and asks the service to open its device.
  [[nodiscard]] HhliResult Initialize() override;
  [[nodiscard]] HhliResult Increment(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  [[nodiscard]] HhliResult Decrement(std::int32_t nPosition, std::uint16_t* wNewValue) override;
  [[nodiscard]] HhliResult GetUserSpaceSize(std::int32_t* pSize) override;
  [[nodiscard]] HhliResult Read(std::int32_t nStart, std::int32_t nCount,
                                std::uint16_t* arWORDS) override;
  [[nodiscard]] HhliResult Write(std::int32_t nStart, std::int32_t nCount,
                                 const std::uint16_t* arWORDS) override;
  [[nodiscard]] HhliResult BeginTransaction() override;
  [[nodiscard]] HhliResult CommitTransaction() override;
  HhliResult AbortTransaction() override;
  // Replaces the list's records with the service's when it answers 0.
  HhliResult GetPossibleDongleList(DeviceInfoList& list) override;
  [[nodiscard]] HhliResult GetDriveInfo(DeviceInfo& info) override;

  bool IsConnected() const { return channel_.IsConnected(); }
  // The computer chosen at the last Initialize; empty before.
  const WString& ServerName() const { return server_; }

 private:
  // Sends "ACTION", "COMPUTER" and the pairs; the response's "RESULT", or 1 when not
  // connected or when the exchange failed.
  HhliResult Request(const char16_t* action, std::initializer_list<WString> pairs,
                     WString& response);
  HhliResult Step(const char16_t* action, std::int32_t nPosition, std::uint16_t* wNewValue);
  bool OpenRequestPipe();

  ServiceSearchObserver& observer_;
  PipeChannel channel_;
  WString server_;
};

}  // namespace tarvimo
