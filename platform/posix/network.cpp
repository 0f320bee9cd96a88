// The network of the simulated machine: the computer-name and network files of
// $TARVIMO_MACHINE.
#include "platform/network.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "platform/posix/machine.h"

namespace tarvimo::platform {
namespace {

std::string Trimmed(const std::string& text) {
  const char* space = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(space);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::u16string UpperAscii(const std::string& text) {
  std::u16string upper;
  for (unsigned char c : text) {
    upper += static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return upper;
}

// Names are ASCII in practice; other bytes pass through one unit each.
std::u16string Widened(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// The computers listed in the network file; false when there is no such file.
bool NetworkComputers(std::vector<std::string>& names) {
  std::ifstream in(MachineDirectory() + "/network");
  if (!in) return false;
  for (std::string line; std::getline(in, line);) {
    line = Trimmed(line);
    if (!line.empty()) names.push_back(line);
  }
  return true;
}

NetResource Container(std::uint32_t displayType, std::optional<std::u16string> remoteName) {
  NetResource resource;
  resource.scope = 2;  // RESOURCE_GLOBALNET
  resource.displayType = displayType;
  resource.usage = kResourceUsageContainer;
  resource.remoteName = std::move(remoteName);
  resource.provider = u"Tarvimo Network";
  return resource;
}

class SimulatedEnumeration : public NetEnumeration {
 public:
  explicit SimulatedEnumeration(std::vector<NetResource> entries) : entries_(std::move(entries)) {}

  std::uint32_t Next(std::uint32_t count, std::vector<NetResource>& entries) override {
    entries.clear();
    if (next_ >= entries_.size()) return kErrorNoMoreItems;
    while (next_ < entries_.size() && entries.size() < count) entries.push_back(entries_[next_++]);
    return kNetOk;
  }
  std::uint32_t Close() override { return kNetOk; }

 private:
  std::vector<NetResource> entries_;
  size_t next_ = 0;
};

}  // namespace

namespace {

bool ReadComputerName(const std::string& file, std::u16string& name) {
  std::ifstream in(file);
  std::string line;
  if (in && std::getline(in, line) && !Trimmed(line).empty()) {
    name = UpperAscii(Trimmed(line)).substr(0, 259);
    return true;
  }
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return false;
  std::string short_name(host);
  short_name = short_name.substr(0, short_name.find('.'));
  if (short_name.empty()) return false;
  name = UpperAscii(short_name);
  return true;
}

// The name is asked for with every request; it is read again only when the file has
// changed, as the system's own name changes only when the machine is set up anew.
struct NameCache {
  std::mutex lock;
  bool valid = false;
  std::string file;
  bool present = false;
  struct stat info {};
  bool found = false;
  std::u16string name;
};

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

}  // namespace

bool GetThisComputerName(std::u16string& name) {
  static NameCache cache;
  const std::string file = MachineDirectory() + "/computer-name";
  struct stat info {};
  const bool present = ::stat(file.c_str(), &info) == 0;
  std::lock_guard<std::mutex> hold(cache.lock);
  if (!cache.valid || cache.file != file || cache.present != present ||
      (present && !SameFile(cache.info, info))) {
    cache.found = ReadComputerName(file, cache.name);
    cache.valid = true;
    cache.file = file;
    cache.present = present;
    cache.info = info;
  }
  if (cache.found) name = cache.name;
  return cache.found;
}

std::uint32_t ListBrowseServers(std::vector<std::u16string>& names) {
  std::vector<std::string> computers;
  if (!NetworkComputers(computers)) return kErrorNoBrowserServers;
  for (const std::string& computer : computers) names.push_back(Widened(computer));
  return kNetOk;
}

std::uint32_t AddAnonymousConnection(const std::u16string&) {
  return kErrorNotSupported;
}

std::uint32_t OpenNetEnumeration(const NetResource* parent,
                                 std::unique_ptr<NetEnumeration>& enumeration) {
  std::vector<std::string> computers;
  if (!NetworkComputers(computers) || computers.empty()) return kErrorNoNetwork;
  std::vector<NetResource> entries;
  if (parent == nullptr) {
    entries.push_back(Container(kResourceDisplayTypeNetwork, std::nullopt));
  } else if (parent->displayType == kResourceDisplayTypeNetwork) {
    entries.push_back(Container(kResourceDisplayTypeDomain, u"WORKGROUP"));
  } else if (parent->displayType == kResourceDisplayTypeDomain) {
    for (const std::string& computer : computers) {
      entries.push_back(Container(kResourceDisplayTypeServer, u"\\\\" + Widened(computer)));
    }
  }
  // A computer holds no shares here: its level is empty.
  enumeration = std::make_unique<SimulatedEnumeration>(std::move(entries));
  return kNetOk;
}

}  // namespace tarvimo::platform
