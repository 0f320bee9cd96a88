// The scripted USB tree from any text: the input holds stick files as the Linux platform
// layer reads them from the simulated machine, separated by lines "%%". The sticks that
// parse become a machine whose controller, root hub and ports answer the walk's requests
// with the descriptors given, and the drive search runs over it: every handle is closed
// again, every record found names its drive, and a parsed stick writes a text that parses
// to the same stick.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "local/drive_search.h"
#include "local/usb_walk.h"
#include "platform/simulated_devices.h"

namespace {

constexpr std::size_t kMaxSticks = 6;

std::vector<std::string> StickTexts(const std::string& input) {
  std::vector<std::string> texts(1);
  std::size_t at = 0;
  while (at <= input.size() && texts.size() <= kMaxSticks) {
    std::size_t end = input.find('\n', at);
    if (end == std::string::npos) end = input.size();
    const std::string line = input.substr(at, end - at);
    if (line == "%%") {
      texts.emplace_back();
    } else {
      texts.back() += line + "\n";
    }
    at = end + 1;
  }
  return texts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sim = tarvimo::platform::sim;
  using namespace tarvimo;
  using tarvimo::fuzz::Check;
  std::vector<sim::Stick> sticks;
  for (const std::string& text : StickTexts(std::string(data, data + size))) {
    sim::Stick stick;
    std::string why;
    if (!sim::StickFromText(text, stick, why)) continue;
    const std::string written = sim::StickToText(stick);
    sim::Stick again;
    Check(sim::StickFromText(written, again, why), "a stick's text parses");
    Check(sim::StickToText(again) == written, "a stick's text parses to the same stick");
    sticks.push_back(std::move(stick));
  }

  sim::SimulatedSystem system(sim::MachineOfSticks(sticks));
  const std::vector<UsbDeviceEntry> devices = ListMassStorageDevices(system);
  Check(system.OpenHandles() == 0, "the walk closes every handle");
  for (const UsbDeviceEntry& device : devices) {
    Check(device.connection.connectionStatus != kUsbNoDeviceConnected &&
              !device.connection.deviceIsHub,
          "only connected devices that are no hubs are selected");
    StringText(device, device.connection.SerialNumberIndex());
  }
  const DeviceInfoList drives = SearchDrives(system);
  Check(system.OpenHandles() == 0, "the drive search closes every handle");
  for (const DeviceInfo& drive : drives) {
    Check(drive.DriveLetter.Length() == 1 && drive.DriveLetter.GetAt(0) >= u'A' &&
              drive.DriveLetter.GetAt(0) <= u'Z',
          "a record names its drive letter");
    Check(drive.Path == WString(u"\\\\.\\") + drive.DriveLetter + u":", "and its volume path");
  }
  return 0;
}
