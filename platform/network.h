// The Windows network as the server search sees it: this computer's name, the browse list of
// servers, the network neighbourhood, and anonymous connections.
//
// On Linux: the computer name is the first line of $TARVIMO_MACHINE/computer-name (trimmed,
// upper-cased), else the host name up to its first dot, upper-cased. $TARVIMO_MACHINE/network
// lists the computers of the network, one name a line, in browse-list order; without it there
// is no network (the browse list fails with 2184, the neighbourhood with 1222). With names in
// it, the neighbourhood holds one network, holding one workgroup, holding a computer \\NAME
// for each. Anonymous connections always fail with 50.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvimo::platform {

constexpr std::uint32_t kNetOk = 0;
constexpr std::uint32_t kErrorNotSupported = 50;
constexpr std::uint32_t kErrorNetMoreData = 234;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorNoNetwork = 1222;
constexpr std::uint32_t kErrorNoBrowserServers = 2184;

constexpr std::uint32_t kResourceUsageContainer = 2;  // RESOURCEUSAGE_CONTAINER
constexpr std::uint32_t kResourceDisplayTypeDomain = 1;
constexpr std::uint32_t kResourceDisplayTypeServer = 2;
constexpr std::uint32_t kResourceDisplayTypeNetwork = 6;

// GetComputerNameW into a buffer of 260 characters; false when the call fails.
bool GetThisComputerName(std::u16string& name);

// The browse list of this computer's primary domain (NetServerEnum, level 100,
// SV_TYPE_SERVER): appends each server name read, in order. Returns the status: kNetOk, or
// kErrorNetMoreData with the names that were read appended, or another error with none.
std::uint32_t ListBrowseServers(std::vector<std::u16string>& names);

// WNetAddConnection2W of the remote name with an empty (not absent) user name and password,
// remembered in the user's profile. Returns the status.
std::uint32_t AddAnonymousConnection(const std::u16string& remoteName);

// One entry of the neighbourhood (NETRESOURCEW); absent texts are null pointers there.
struct NetResource {
  std::uint32_t scope = 0;
  std::uint32_t type = 0;
  std::uint32_t displayType = 0;
  std::uint32_t usage = 0;
  std::optional<std::u16string> localName;
  std::optional<std::u16string> remoteName;
  std::optional<std::u16string> comment;
  std::optional<std::u16string> provider;
};

// An open enumeration of one level of the neighbourhood, with its 16384-byte buffer; closed
// on destruction unless Close was called.
class NetEnumeration {
 public:
  static constexpr std::uint32_t kBufferBytes = 16384;
  static constexpr std::uint32_t kAsManyAsFit = 0xFFFFFFFF;

  virtual ~NetEnumeration() = default;
  // WNetEnumResourceW with the zeroed buffer: replaces `entries` with up to `count` entries.
  // kNetOk, kErrorNoMoreItems at the end, or another error (with `entries` empty).
  virtual std::uint32_t Next(std::uint32_t count, std::vector<NetResource>& entries) = 0;
  // WNetCloseEnum; its status.
  virtual std::uint32_t Close() = 0;
};

// WNetOpenEnumW (RESOURCE_GLOBALNET, RESOURCETYPE_ANY, usage 0) below `parent`, or at the top
// of the neighbourhood when it is null. kNetOk with `enumeration` set, or the error.
std::uint32_t OpenNetEnumeration(const NetResource* parent,
                                 std::unique_ptr<NetEnumeration>& enumeration);

}  // namespace tarvimo::platform
