// tarvimo-store doctor: runs the module's own connection search, with observers that record
// every step, and tells what it found and which device Initialize would open.
#include "doctor.h"

#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "local/drive_search.h"
#include "local/local_hhli.h"
#include "local/search_observer.h"
#include "platform/codepage.h"
#include "platform/file.h"
#include "platform/network.h"
#include "remote/remote_hhli.h"
#include "remote/search_observer.h"
#include "store_paths.h"
#include "store_report.h"
#include "util/json_text.h"

namespace tarvimo::store_tool {
namespace {

std::string Text(const WString& text) {
  return text.Narrow();
}

std::string Text(const std::u16string& text) {
  return platform::Narrow(text);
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

// A computer name as the search gives it; "." is this computer.
std::string ComputerText(const std::string& name) {
  return name.empty() || name == "." ? ". (this computer)" : name;
}

// What a status of the server search means: the system's error texts for the codes the
// search meets, the number alone for any other.
std::string NetStatusText(std::uint32_t status) {
  switch (status) {
    case platform::kNetOk:
      return "success";
    case platform::kErrorNotSupported:
      return "not supported";
    case platform::kErrorNetMoreData:
      return "more data is available: only part of the list was read";
    case platform::kErrorNoMoreItems:
      return "no more items";
    case 5:
      return "access is denied";
    case 53:
      return "the network path was not found";
    case platform::kErrorNoNetwork:
      return "the network is not present or not started";
    case platform::kErrorNoBrowserServers:
      return "no browser service: the browse list of this computer's domain is not available";
    case 6118:
      return "no browse servers: the list of servers for this workgroup is not available";
  }
  return "system error " + std::to_string(status);
}

// What a result of the device service's Initialize means (the device access codes).
std::string ResultText(std::int32_t result) {
  switch (result) {
    case kHhliOk:
      return "success";
    case kHhliBadArgument:
      return "no answer from the service, or the exchange failed";
    case kHhliNoDevice:
      return "no device: the service found no device to open";
    case kHhliNotOpenForWriting:
      return "the device memory is not open for writing";
    case kHhliAlreadyZero:
      return "the word is already 0";
    case kHhliAlreadyMaximum:
      return "the word is already 65535";
    case kHhliStoreNotLoaded:
      return "a store was found on a device of the service's computer but could not be opened "
             "or loaded";
  }
  return "a code the device access does not use";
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
  Finding finding;  // why it did not load, or what is wrong with what loaded
  Finding copy;     // what lay at its save copy's path, and what the search did with it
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
    // The module's own keys, which outlive its search; not owned here.
    keys_ = std::shared_ptr<const KeySource>(std::shared_ptr<void>(), keys);
    fingerprint = keys ? keys->Fingerprint() : std::string();
    profileProblem = keys ? std::string() : problem;
    profileSeen = true;
  }
  void UsbDevicesWalked(const std::vector<UsbDeviceEntry>& devices) override { usb = devices; }
  // A drive whose store the search will try: what lies at its save copy's path before the
  // module's load completes or removes it.
  void DriveExamined(const DriveStep& step) override {
    drives.push_back(step);
    if (step.outcome != DriveStep::Outcome::kFound || step.record.IsSerialNumberGenerated != 0 ||
        !keys_) {
      return;
    }
    const WString path = CStoreFile(keys_).PathFor(step.record);
    copiesBefore_[Text(path)] = InspectCopy(keys_, DriveRootOfLetter, step.record, path);
  }
  void DeviceSkipped(const DeviceInfo& device) override { skipped.push_back(device); }
  void StoreTried(const DeviceInfo& device, const WString& path, CStoreFile::OpenOutcome outcome,
                  CStoreFile::Problem problem, const platform::Status& reason) override {
    StoreStep step{device, Text(path), outcome, {}, {}};
    if (!keys_ || path.IsEmpty()) {
      step.finding = {"no-key-profile", "no key profile, so no store can be named"};
    } else if (outcome != CStoreFile::OpenOutcome::kOpen) {
      step.finding = DiagnoseStore(*keys_, device, path, outcome, problem, reason);
    } else {
      CStoreFile store(keys_, DriveRootOfLetter);
      Units payload;
      if (store.Open(&device, CStoreFile::Access::kReadOnly, &payload) ==
          CStoreFile::OpenOutcome::kOpen) {
        step.finding = DiagnosePayload(payload);
      }
    }
    if (keys_ && !path.IsEmpty() && outcome != CStoreFile::OpenOutcome::kNoStoreFile) {
      const auto before = copiesBefore_.find(step.path);
      step.copy =
          CopyFindingAfterLoad(before == copiesBefore_.end() ? CopyFinding::kNone : before->second,
                               InspectCopy(keys_, DriveRootOfLetter, device, path), path);
    }
    stores.push_back(std::move(step));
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

 private:
  std::shared_ptr<const KeySource> keys_;
  std::map<std::string, CopyFinding> copiesBefore_;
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
  bool sound = false;  // a device opens, and nothing is wrong with its store
  std::string code;    // a short reason code a program can switch on
  std::string what;    // the device that would be opened, or why none
};

Verdict Judge(const Recorder& r, CHHLI* connection) {
  if (auto* remote = dynamic_cast<const CRemoteHHLI*>(connection)) {
    const std::string server = Text(remote->ServerName());
    return {true, true, "service",
            "Initialize would use the device service on " +
                (server.empty() || server == "." ? std::string("this computer (.)") : server)};
  }
  DeviceInfo device;
  if (connection != nullptr && connection->GetDriveInfo(device) == 0) {
    const std::string opens = "Initialize would open the device at drive " +
                              Text(device.DriveLetter) + " (" + Text(device.DeviceID) + ")";
    for (const StoreStep& store : r.stores) {
      if (store.outcome != CStoreFile::OpenOutcome::kOpen) continue;
      if (store.finding.Found()) {
        return {true, false, store.finding.code,
                opens + ", whose store needs care: " + store.finding.text};
      }
      if (store.copy.Found() && store.copy.code.rfind("copy-path-", 0) == 0) {
        return {true, false, store.copy.code,
                opens + ", whose store needs care: " + store.copy.text};
      }
    }
    return {true, true, "device", opens};
  }
  if (r.localTest && !r.localProbe.empty() && r.localProbe.back().present) {
    return {false, false, "service-opened-no-device",
            "a device service runs on this computer but opened no device; the module never "
            "opens the device beside it: see why in the service's log ('tarvimo-service "
            "status' names it), or stop the service so that the module opens the device itself"};
  }
  if (r.profileSeen && r.fingerprint.empty()) {
    return {false, false, "no-key-profile",
            "no key profile: " + r.profileProblem +
                "; correct the file that TARVIMO_KEY_PROFILE names, or unset the variable to "
                "use the build's profile"};
  }
  bool usbDrive = false;
  for (const DriveStep& step : r.drives)
    usbDrive = usbDrive || step.record.DeviceID.View().substr(0, 4) == u"USB\\";
  if (!usbDrive && r.usb.empty()) {
    return {false, false, "no-stick",
            "no stick: no USB drive is attached (see 'tarvimo-store list'; on Linux 'tarvimo-store "
            "attach' makes one)"};
  }
  if (r.stores.empty()) {
    return {false, false, "no-serial",
            "no USB drive with a serial number of its own (a stick without one, or one "
            "whose drive the search cannot join to the USB walk, holds no store): use a stick "
            "with a serial number of its own"};
  }
  const StoreStep& last = r.stores.back();
  return {false, false, last.finding.code, "no store opened: " + last.finding.text};
}

void PrintProbe(const ProbeStep& probe) {
  std::printf("    server %s: %s after %d probe(s), %u ms\n", ComputerText(probe.server).c_str(),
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
  std::printf("service search:\n  browse list: status %lu (%s); servers, tried from the last:",
              static_cast<unsigned long>(r.browseStatus), NetStatusText(r.browseStatus).c_str());
  for (const std::string& server : r.servers) std::printf(" %s", server.c_str());
  std::printf("\n");
  for (const ProbeStep& probe : r.serverProbes) PrintProbe(probe);
  if (r.pipeAttempts > 0) {
    std::printf("  request pipe on %s: %s after %d attempt(s)\n",
                ComputerText(r.pipeServer).c_str(), r.pipeOpened ? "opened" : "not opened",
                r.pipeAttempts);
  }
  if (r.serviceResult) {
    std::printf("  the service answered %d (%s)\n", *r.serviceResult,
                ResultText(*r.serviceResult).c_str());
  }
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
                  store.finding.Found() ? store.finding.text.c_str() : "loads");
      if (store.copy.Found()) std::printf("      save copy: %s\n", store.copy.text.c_str());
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
  out += ",\"service\":{\"browseStatus\":" + std::to_string(r.browseStatus) +
         ",\"browseStatusText\":" + JsonString(NetStatusText(r.browseStatus)) + ",\"servers\":[";
  for (std::size_t i = 0; i < r.servers.size(); ++i)
    out += (i ? "," : "") + JsonString(r.servers[i]);
  out += "],\"probes\":" + JsonProbes(r.serverProbes) + ",\"requestPipe\":" +
         (r.pipeAttempts > 0 ? "{\"server\":" + JsonString(r.pipeServer) +
                                   ",\"opened\":" + (r.pipeOpened ? "true" : "false") +
                                   ",\"attempts\":" + std::to_string(r.pipeAttempts) + "}"
                             : std::string("null")) +
         ",\"serviceResult\":" +
         (r.serviceResult ? std::to_string(*r.serviceResult) : std::string("null")) +
         ",\"serviceResultText\":" +
         (r.serviceResult ? JsonString(ResultText(*r.serviceResult)) : std::string("null")) + "}";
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
        ",\"reason\":" + (s.finding.Found() ? JsonString(s.finding.text) : "null") +
        ",\"reasonCode\":" + (s.finding.Found() ? JsonString(s.finding.code) : "null") +
        ",\"systemReason\":" +
        (s.finding.systemReason.empty() ? "null" : JsonString(s.finding.systemReason)) +
        ",\"systemCode\":" +
        (s.finding.systemReason.empty() ? "null" : std::to_string(s.finding.systemCode)) +
        ",\"saveCopy\":" + (s.copy.Found() ? JsonString(s.copy.code) : "null") +
        ",\"saveCopyText\":" + (s.copy.Found() ? JsonString(s.copy.text) : "null") + "}";
  }
  out += "],\"opens\":" + std::string(verdict.opens ? "true" : "false") +
         ",\"result\":" + JsonString(verdict.what) + ",\"reasonCode\":" + JsonString(verdict.code) +
         ",\"sound\":" + (verdict.sound ? "true" : "false") + "}\n";
  std::fputs(out.c_str(), stdout);
}

}  // namespace

const char kDoctorUsage[] =
    "\n"
    "Diagnosis:\n"
    "  tarvimo-store doctor [--json]\n"
    "      runs the module's own device search, as Initialize does: the device service on the\n"
    "      network and on this computer, then the USB drives with their stores. Shows each\n"
    "      step, why each store did not load, and which device Initialize would open. The key\n"
    "      profile is named by its fingerprint only. Like the module, it completes a save that\n"
    "      was cut short, and says so. Each failure ends with the next step; --json gives a\n"
    "      short reasonCode beside each reason text. Exit code 0 when a device would be\n"
    "      opened and its store is sound, 1 otherwise.\n";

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
  return verdict.sound ? 0 : 1;
}

}  // namespace tarvimo::store_tool
