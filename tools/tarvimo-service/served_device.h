// The device that the service serves: the first attached USB drive whose store opens, as
// local access finds it, or one store file named on the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "device/hhli.h"
#include "local/search_observer.h"

namespace tarvimo::service {

// What local access found on its last search: why no device opened, or the store it opened.
// A client's Initialize that opens no device, after one that did or for another reason, is
// reported to the warning sink with the reason, so that the log says more than the result.
class ServedSearch : public LocalSearchObserver {
 public:
  using Warn = std::function<void(const std::string&)>;
  void SetWarning(Warn warn);

  void KeyProfile(const KeySource* keys, const std::string& problem) override;
  void UsbDevicesWalked(const std::vector<UsbDeviceEntry>& devices) override;
  void StoreTried(const DeviceInfo& device, const WString& path, CStoreFile::OpenOutcome outcome,
                  CStoreFile::Problem problem, const platform::Status& reason) override;

  // After each Initialize: warns once for each new reason that no device opens.
  void Initialized(std::int32_t result);
  // Why the last search opened no device; empty when it found nothing to say.
  std::string WhyNone() const;
  // The path of the store open since the last search; empty when none is.
  std::string OpenStore() const;

 private:
  mutable std::mutex mutex_;
  Warn warn_;
  std::string profileProblem_;
  std::size_t usbDrives_ = 0;
  bool walked_ = false;
  std::string tried_;  // the stores tried that did not load, and why
  std::string open_;
  std::string lastWarning_;
};

struct ServedDevice {
  std::unique_ptr<CHHLI> device;
  std::string description;               // for the start-up message
  std::shared_ptr<ServedSearch> search;  // null when the store file is given
};

// The meaning of a result of the device access, for the log and status: "4 (no device)".
std::string ResultText(std::int32_t result);

// Local access over this machine's drives.
ServedDevice MachineDevice();

// Local access to the store file at `file` (a path of this system) for the device with the
// USB instance ID `deviceId`. A store's name derives from its device, so the file must be
// where that device's store lives below a drive root: ROOT/Security/NAME. Null device with
// `why` when the ID or the path does not fit, or the key profile cannot be read.
ServedDevice StoreFileDevice(const std::string& file, const std::string& deviceId,
                             std::string& why);

}  // namespace tarvimo::service
