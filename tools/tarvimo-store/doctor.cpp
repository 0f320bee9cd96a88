// tarvimo-store doctor: runs the module's own connection search, with observers that record
// every step, and tells what it found and which device Initialize would open.
#include "doctor.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "local/drive_search.h"
#include "local/local_hhli.h"
#include "local/search_observer.h"
#include "platform/file.h"
#include "remote/remote_hhli.h"
#include "remote/search_observer.h"
#include "store_paths.h"
#include "util/json_text.h"

namespace tarvimo::store_tool {
namespace {

std::string Text(const WString& text) {
  return text.Narrow();
}

std::string Text(const std::u16string& text) {
  return WString(std::u16string_view(text)).Narrow();
}

std::string Hex4(unsigned value) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04X", value & 0xFFFF);
  return digits;
}

const char* DriveTypeName(platform::DriveType type) {
  switch (type) {
    case platform::DriveType::kRemovable:
      return "removable";
    case platform::DriveType::kFixed:
      return "fixed";
    case platform::DriveType::kRemote:
      return "network";
    case platform::DriveType::kCdRom:
      return "cdrom";
    case platform::DriveType::kRamDisk:
      return "ramdisk";
    case platform::DriveType::kNoRootDir:
      return "no root folder";
    case platform::DriveType::kUnknown:
      break;
  }
  return "unknown";
}

const char* DriveOutcomeText(DriveStep::Outcome outcome) {
  switch (outcome) {
    case DriveStep::Outcome::kNoDeviceNumber:
      return "no storage device number";
    case DriveStep::Outcome::kNoDosDevice:
      return "no DOS device name";
    case DriveStep::Outcome::kNoStorageClass:
      return "a drive type without a storage device";
    case DriveStep::Outcome::kNoStorageDevice:
      return "no storage device of its class has its device number";
    case DriveStep::Outcome::kNotUsb:
      return "not on the USB bus";
    case DriveStep::Outcome::kNoUsbDevice:
      return "no USB mass-storage device of the walk has its identity";
    case DriveStep::Outcome::kFound:
      return "a USB drive";
  }
  return "unknown";
}

// Why a store did not open, for the user; empty when it opened.
std::string StoreReason(CStoreFile::OpenOutcome outcome, CStoreFile::Problem problem,
                        int otherStores) {
  if (outcome == CStoreFile::OpenOutcome::kOpen) return {};
  if (outcome == CStoreFile::OpenOutcome::kNoStoreFile) {
    if (otherStores == 0) return "no store file: a stick without a store (see 'create')";
    return "no store of this device under this key profile; the Security folder holds " +
           std::to_string(otherStores) +
           " other store file(s): another key profile's, or another device's";
  }
  return StoreProblemText(problem);
}

struct ProbeStep {
  std::string server;
  bool present;
  int probes;
  unsigned milliseconds;
};

struct StoreStep {
  DeviceInfo device;
  std::string path;
  CStoreFile::OpenOutcome outcome;
  std::string reason;
};

// Records every step of both searches.
class Recorder : public ServiceSearchObserver, public LocalSearchObserver {
 public:
  void ServersListed(std::uint32_t status, const std::vector<WString>& servers) override {
    browseStatus = status;
    for (const WString& server : servers) this->servers.push_back(Text(server));
  }
  void ServerProbed(const WString& server, bool present, int probes,
                    std::uint32_t milliseconds) override {
    (localTest ? localProbe : serverProbes)
        .push_back({Text(server), present, probes, milliseconds});
  }
  void RequestPipe(const WString& server, bool opened, int attempts) override {
    pipeServer = Text(server);
    pipeOpened = opened;
    pipeAttempts = attempts;
  }
  void ServiceAnswered(std::int32_t result) override { serviceResult = result; }
  void LocalServiceTest(const WString& computer) override {
    localTest = true;
    localComputer = Text(computer);
  }

  void KeyProfile(const KeySource* keys, const std::string& problem) override {
    fingerprint = keys ? keys->Fingerprint() : std::string();
    profileProblem = keys ? std::string() : problem;
    profileSeen = true;
  }
  void UsbDevicesWalked(const std::vector<UsbDeviceEntry>& devices) override { usb = devices; }
  void DriveExamined(const DriveStep& step) override { drives.push_back(step); }
  void DeviceSkipped(const DeviceInfo& device) override { skipped.push_back(device); }
  void StoreTried(const DeviceInfo& device, const WString& path, CStoreFile::OpenOutcome outcome,
                  CStoreFile::Problem problem) override {
    const int others = outcome == CStoreFile::OpenOutcome::kNoStoreFile && !path.IsEmpty()
                           ? OtherStoresBeside(path)
                           : 0;
    stores.push_back({device, Text(path), outcome, StoreReason(outcome, problem, others)});
  }

  std::uint32_t browseStatus = 0;
  std::vector<std::string> servers;
  std::vector<ProbeStep> serverProbes;
  std::string pipeServer;
  bool pipeOpened = false;
  int pipeAttempts = 0;
  std::optional<std::int32_t> serviceResult;
  bool localTest = false;
  std::string localComputer;
  std::vector<ProbeStep> localProbe;

  bool profileSeen = false;
  std::string fingerprint;
  std::string profileProblem;
  std::vector<UsbDeviceEntry> usb;
  std::vector<DriveStep> drives;
  std::vector<DeviceInfo> skipped;
  std::vector<StoreStep> stores;
};

// The drive letters at which the drive search found a walk entry.
std::string LettersOf(const Recorder& recorder, const UsbDeviceEntry& entry) {
  std::string letters;
  for (const DriveStep& step : recorder.drives) {
    if (step.outcome != DriveStep::Outcome::kFound) continue;
    std::vector<UsbDeviceEntry> one{entry};
    if (MatchingUsbDevice(one, step.record) != nullptr) letters += static_cast<char>(step.letter);
  }
  return letters;
}

struct Verdict {
  bool opens = false;
  std::string what;  // the device that would be opened, or why none
};

Verdict Judge(const Recorder& r, CHHLI* connection) {
  if (auto* remote = dynamic_cast<const CRemoteHHLI*>(connection)) {
    return {true,
            "Initialize would use the device service on " +
                (remote->ServerName().IsEmpty() ? std::string(".") : Text(remote->ServerName()))};
  }
  DeviceInfo device;
  if (connection != nullptr && connection->GetDriveInfo(device) == 0) {
    return {true, "Initialize would open the device at drive " + Text(device.DriveLetter) + " (" +
                      Text(device.DeviceID) + ")"};
  }
  if (r.localTest && !r.localProbe.empty() && r.localProbe.back().present) {
    return {false,
            "a device service runs on this computer but opened no device; the module never "
            "opens the device beside it"};
  }
  if (r.profileSeen && r.fingerprint.empty()) {
    return {false, "no key profile: " + r.profileProblem};
  }
  bool usbDrive = false;
  for (const DriveStep& step : r.drives)
    usbDrive = usbDrive || step.record.DeviceID.View().substr(0, 4) == u"USB\\";
  if (!usbDrive && r.usb.empty()) {
    return {false,
            "no stick: no USB drive is attached (see 'tarvimo-store list'; on Linux 'tarvimo-store "
            "attach' makes one)"};
  }
  if (r.stores.empty()) {
    return {false,
            "no USB drive with a serial number of its own (a stick without one, or one "
            "whose drive the search cannot join to the USB walk, holds no store)"};
  }
  if (r.stores.empty()) return {false, "no USB drive has a serial number of its own"};
  return {false, "no store opened: " + r.stores.back().reason};
}

void PrintProbe(const ProbeStep& probe) {
  std::printf("    server %s: %s after %d probe(s), %u ms\n", probe.server.c_str(),
              probe.present ? "the service answers" : "no service", probe.probes,
              probe.milliseconds);
}

void PrintText(const Recorder& r, const Verdict& verdict, bool runTimeProfile) {
  std::printf("key profile: ");
  if (!r.profileSeen) {
    std::printf("not used (the device service was reached first)\n");
  } else if (r.fingerprint.empty()) {
    std::printf("cannot be used: %s\n", r.profileProblem.c_str());
  } else {
    std::printf("fingerprint %s (%s)\n", r.fingerprint.c_str(),
                runTimeProfile ? "named by TARVIMO_KEY_PROFILE" : "compiled into the build");
  }
  std::printf("service search:\n  browse list: status %lu; servers, tried from the last:",
              static_cast<unsigned long>(r.browseStatus));
  for (const std::string& server : r.servers) std::printf(" %s", server.c_str());
  std::printf("\n");
  for (const ProbeStep& probe : r.serverProbes) PrintProbe(probe);
  if (r.pipeAttempts > 0) {
    std::printf("  request pipe on %s: %s after %d attempt(s)\n", r.pipeServer.c_str(),
                r.pipeOpened ? "opened" : "not opened", r.pipeAttempts);
  }
  if (r.serviceResult) std::printf("  the service answered %d\n", *r.serviceResult);
  if (r.localTest) {
    std::printf("device service on this computer (%s):\n", r.localComputer.c_str());
    for (const ProbeStep& probe : r.localProbe) PrintProbe(probe);
  }
  if (r.profileSeen) {
    std::printf("local search:\n  USB mass-storage devices of the walk: %zu\n", r.usb.size());
    for (const UsbDeviceEntry& entry : r.usb) {
      const WString serial = StringText(entry, entry.connection.SerialNumberIndex());
      const std::string letters = LettersOf(r, entry);
      std::printf("    VID %s PID %s serial \"%s\" manufacturer \"%s\" product \"%s\": %s, %s\n",
                  Hex4(entry.connection.VendorId()).c_str(),
                  Hex4(entry.connection.ProductId()).c_str(), Text(serial).c_str(),
                  Text(StringText(entry, entry.connection.ManufacturerIndex())).c_str(),
                  Text(StringText(entry, entry.connection.ProductIndex())).c_str(),
                  letters.empty() ? "no drive" : ("drive " + letters).c_str(),
                  serial.IsEmpty() ? "no serial number of its own" : "serial number of its own");
    }
    std::printf("  drives:\n");
    for (const DriveStep& step : r.drives) {
      std::printf("    %c: %s, %s", static_cast<char>(step.letter), DriveTypeName(step.type),
                  DriveOutcomeText(step.outcome));
      if (!step.record.DeviceID.IsEmpty()) std::printf(" (%s)", Text(step.record.DeviceID).c_str());
      if (step.outcome == DriveStep::Outcome::kNoUsbDevice && step.record.IsSerialNumberGenerated)
        std::printf(": the system made its serial number up, so it holds no store");
      std::printf("\n");
    }
    for (const DeviceInfo& device : r.skipped) {
      std::printf("    %s: skipped, the system made its serial number up (%s)\n",
                  Text(device.DriveLetter).c_str(), Text(device.DeviceID).c_str());
    }
    std::printf("  stores, in the order Initialize tries them:\n");
    for (const StoreStep& store : r.stores) {
      std::printf("    %s: %s: %s\n", Text(store.device.DriveLetter).c_str(),
                  store.path.empty() ? "(no path without a key profile)" : store.path.c_str(),
                  store.reason.empty() ? "loads" : store.reason.c_str());
    }
  }
  std::printf("%s: %s\n", verdict.opens ? "result" : "no device", verdict.what.c_str());
}

std::string JsonProbes(const std::vector<ProbeStep>& probes) {
  std::string out = "[";
  for (const ProbeStep& p : probes) {
    if (out.size() > 1) out += ",";
    out += "{\"server\":" + JsonString(p.server) +
           ",\"present\":" + (p.present ? "true" : "false") +
           ",\"probes\":" + std::to_string(p.probes) +
           ",\"milliseconds\":" + std::to_string(p.milliseconds) + "}";
  }
  return out + "]";
}

void PrintJson(const Recorder& r, const Verdict& verdict, bool runTimeProfile) {
  std::string out = "{\"keyProfile\":";
  if (!r.profileSeen) {
    out += "null";
  } else {
    out += "{\"fingerprint\":" + (r.fingerprint.empty() ? "null" : JsonString(r.fingerprint)) +
           ",\"source\":" + JsonString(runTimeProfile ? "TARVIMO_KEY_PROFILE" : "build") +
           ",\"problem\":" + (r.profileProblem.empty() ? "null" : JsonString(r.profileProblem)) +
           "}";
  }
  out += ",\"service\":{\"browseStatus\":" + std::to_string(r.browseStatus) + ",\"servers\":[";
  for (std::size_t i = 0; i < r.servers.size(); ++i)
    out += (i ? "," : "") + JsonString(r.servers[i]);
  out += "],\"probes\":" + JsonProbes(r.serverProbes) + ",\"requestPipe\":" +
         (r.pipeAttempts > 0 ? "{\"server\":" + JsonString(r.pipeServer) +
                                   ",\"opened\":" + (r.pipeOpened ? "true" : "false") +
                                   ",\"attempts\":" + std::to_string(r.pipeAttempts) + "}"
                             : std::string("null")) +
         ",\"serviceResult\":" +
         (r.serviceResult ? std::to_string(*r.serviceResult) : std::string("null")) + "}";
  out += ",\"serviceOnThisComputer\":" + (r.localTest
                                              ? "{\"computer\":" + JsonString(r.localComputer) +
                                                    ",\"probes\":" + JsonProbes(r.localProbe) + "}"
                                              : std::string("null"));
  out += ",\"usbDevices\":[";
  for (std::size_t i = 0; i < r.usb.size(); ++i) {
    const UsbDeviceEntry& e = r.usb[i];
    const WString serial = StringText(e, e.connection.SerialNumberIndex());
    out +=
        std::string(i ? "," : "") + "{\"vendorId\":" + JsonString(Hex4(e.connection.VendorId())) +
        ",\"productId\":" + JsonString(Hex4(e.connection.ProductId())) +
        ",\"serial\":" + JsonString(Text(serial)) +
        ",\"manufacturer\":" + JsonString(Text(StringText(e, e.connection.ManufacturerIndex()))) +
        ",\"product\":" + JsonString(Text(StringText(e, e.connection.ProductIndex()))) +
        ",\"drives\":" + JsonString(LettersOf(r, e)) +
        ",\"serialOfItsOwn\":" + (serial.IsEmpty() ? "false" : "true") + "}";
  }
  out += "],\"drives\":[";
  for (std::size_t i = 0; i < r.drives.size(); ++i) {
    const DriveStep& d = r.drives[i];
    out += std::string(i ? "," : "") + "{\"letter\":" + JsonString(std::string(1, char(d.letter))) +
           ",\"type\":" + JsonString(DriveTypeName(d.type)) +
           ",\"dosDevice\":" + JsonString(Text(d.dosDevice)) +
           ",\"deviceId\":" + JsonString(Text(d.record.DeviceID)) +
           ",\"found\":" + JsonString(DriveOutcomeText(d.outcome)) + "}";
  }
  out += "],\"skipped\":[";
  for (std::size_t i = 0; i < r.skipped.size(); ++i)
    out += (i ? "," : "") + JsonString(Text(r.skipped[i].DeviceID));
  out += "],\"stores\":[";
  for (std::size_t i = 0; i < r.stores.size(); ++i) {
    const StoreStep& s = r.stores[i];
    out +=
        std::string(i ? "," : "") + "{\"drive\":" + JsonString(Text(s.device.DriveLetter)) +
        ",\"deviceId\":" + JsonString(Text(s.device.DeviceID)) + ",\"path\":" + JsonString(s.path) +
        ",\"exists\":" + (s.outcome == CStoreFile::OpenOutcome::kNoStoreFile ? "false" : "true") +
        ",\"loads\":" + (s.outcome == CStoreFile::OpenOutcome::kOpen ? "true" : "false") +
        ",\"reason\":" + (s.reason.empty() ? "null" : JsonString(s.reason)) + "}";
  }
  out += "],\"opens\":" + std::string(verdict.opens ? "true" : "false") +
         ",\"result\":" + JsonString(verdict.what) + "}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

std::string StoreProblemText(CStoreFile::Problem problem) {
  switch (problem) {
    case CStoreFile::Problem::kNotOpened:
      return "unreadable: the file cannot be opened (no access?)";
    case CStoreFile::Problem::kUnreadable:
      return "unreadable: the file cannot be read";
    case CStoreFile::Problem::kTooLarge:
      return "the file is too large to be a store";
    case CStoreFile::Problem::kCheckText:
      return "the check text does not decipher: the store may be another key profile's, or "
             "damaged";
    case CStoreFile::Problem::kNotRepaired:
      return "a save copy is waiting beside the store (.pending) and cannot be put in place: "
             "the file takes no writes";
    case CStoreFile::Problem::kTrailer:
      return "the trailer does not match this device: the store was cut short, or is another "
             "device's";
    case CStoreFile::Problem::kNone:
      break;
  }
  return "unknown";
}

const char kDoctorUsage[] =
    "\n"
    "Diagnosis:\n"
    "  tarvimo-store doctor [--json]\n"
    "      runs the module's own device search, as Initialize does: the device service on the\n"
    "      network and on this computer, then the USB drives with their stores. Shows each\n"
    "      step, why each store did not load, and which device Initialize would open. The key\n"
    "      profile is named by its fingerprint only. Like the module, it completes a save that\n"
    "      was cut short. Exit code 0 when a device would be opened, 1 otherwise.\n";

int RunDoctor(int argc, char** argv) {
  bool json = false;
  for (int i = 2; i < argc; ++i) {
    if (std::string(argv[i]) != "--json") {
      std::fprintf(stderr,
                   "tarvimo-store: doctor takes only --json\nTry 'tarvimo-store --help'.\n");
      return 2;
    }
    json = true;
  }
  Recorder recorder;
  const bool runTimeProfile = !platform::RunTimeKeyProfilePath().empty();
  std::unique_ptr<CHHLI> connection = OpenConnection(DeviceOpeners(recorder, recorder));
  const Verdict verdict = Judge(recorder, connection.get());
  if (json) {
    PrintJson(recorder, verdict, runTimeProfile);
  } else {
    PrintText(recorder, verdict, runTimeProfile);
  }
  return verdict.opens ? 0 : 1;
}

}  // namespace tarvimo::store_tool
