// What the search for a device on this machine's drives found, step by step: the key
// profile, the USB walk, each drive letter, and each store tried. The module's own search
// reports to an observer that does nothing; a diagnosis passes one that records every step,
// so that it shows what the module itself would do and why a store did not open.
#pragma once

#include <string>
#include <vector>

#include "device/device_info.h"
#include "local/key_source.h"
#include "local/store_file.h"
#include "local/usb_descriptors.h"
#include "platform/devices.h"
#include "util/wstring.h"

namespace tarvimo {

// One drive letter whose volume opened, and how far the drive search took it.
struct DriveStep {
  enum class Outcome {
    kNoDeviceNumber,   // the volume gave no storage device number
    kNoDosDevice,      // the letter has no DOS device name
    kNoStorageClass,   // a drive type without a storage device (network, RAM disk, ...)
    kNoStorageDevice,  // no storage interface of its class has its device number
    kNotUsb,           // its storage device is not on the USB bus
    kNoUsbDevice,      // no mass-storage device of the USB walk has its identity
    kFound,            // a USB drive: `record` describes it
  };
  char16_t letter = u'A';
  platform::DriveType type = platform::DriveType::kUnknown;
  std::u16string dosDevice;
  Outcome outcome = Outcome::kNoDeviceNumber;
  DeviceInfo record;  // what the storage stack told, as far as it got
};

class LocalSearchObserver {
 public:
  virtual ~LocalSearchObserver() = default;
  // The key profile in use; null keys with the reason when it cannot be read or parsed.
  virtual void KeyProfile(const KeySource* /*keys*/, const std::string& /*problem*/) {}
  // The mass-storage devices of the USB walk, in walk order.
  virtual void UsbDevicesWalked(const std::vector<UsbDeviceEntry>& /*devices*/) {}
  virtual void DriveExamined(const DriveStep& /*step*/) {}
  // A USB drive whose serial number the system made up: it can hold no store.
  virtual void DeviceSkipped(const DeviceInfo& /*device*/) {}
  // One store tried, in the order Initialize tries them; `problem` tells why it did not load,
  // and `reason` the failed file call behind it, when one was (CStoreFile::LastReason).
  virtual void StoreTried(const DeviceInfo& /*device*/, const WString& /*path*/,
                          CStoreFile::OpenOutcome /*outcome*/, CStoreFile::Problem /*problem*/,
                          const platform::Status& /*reason*/) {}
};

// The observer of the module's own search: it does nothing.
LocalSearchObserver& NoLocalSearchObserver();

}  // namespace tarvimo
