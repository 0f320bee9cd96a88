// The Windows network: computer name, browse list, neighbourhood and anonymous connections.
#include "platform/network.h"

// clang-format off
#include <windows.h>
#include <winnetwk.h>
#include <lm.h>
// clang-format on

#include <utility>

namespace tarvimo::platform {
namespace {

// A present but empty text gives a pointer to an empty string, not null. The pointer holds only
// while the optional lives unchanged.
wchar_t* WideOrNull(std::optional<std::u16string>& text) {
  return text ? reinterpret_cast<wchar_t*>(text->data()) : nullptr;
}

std::optional<std::u16string> TextOrAbsent(const wchar_t* text) {
  if (text == nullptr) return std::nullopt;
  return std::u16string(reinterpret_cast<const char16_t*>(text));
}

NetResource FromNative(const NETRESOURCEW& native) {
  NetResource resource;
  resource.scope = native.dwScope;
  resource.type = native.dwType;
  resource.displayType = native.dwDisplayType;
  resource.usage = native.dwUsage;
  resource.localName = TextOrAbsent(native.lpLocalName);
  resource.remoteName = TextOrAbsent(native.lpRemoteName);
  resource.comment = TextOrAbsent(native.lpComment);
  resource.provider = TextOrAbsent(native.lpProvider);
  return resource;
}

// Owns the enumeration handle and one buffer that each Next call reuses.
class WindowsEnumeration : public NetEnumeration {
 public:
  // A failed allocation isn't reported here; Next returns ERROR_NOT_ENOUGH_MEMORY for it.
  explicit WindowsEnumeration(HANDLE handle)
      : handle_(handle), buffer_(::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, kBufferBytes)) {}
  ~WindowsEnumeration() override {
    if (buffer_ != nullptr) ::GlobalFree(buffer_);
    Close();
  }

  std::uint32_t Next(std::uint32_t count, std::vector<NetResource>& entries) override {
    entries.clear();
    if (buffer_ == nullptr) return ERROR_NOT_ENOUGH_MEMORY;
    ::ZeroMemory(buffer_, kBufferBytes);
    // Goes in as the number of entries wanted and comes back as the number delivered, which can be
    // smaller.
    DWORD got = count;
    DWORD size = kBufferBytes;
    const DWORD status = ::WNetEnumResourceW(handle_, &got, buffer_, &size);
    // The end of the list also leaves here, as ERROR_NO_MORE_ITEMS with entries empty, so callers
    // must tell it from real failures.
    if (status != NO_ERROR) return status;
    const auto* native = static_cast<const NETRESOURCEW*>(buffer_);
    // The names that the records point to lie in the same buffer, so FromNative copies them before
    // the next call overwrites it.
    for (DWORD i = 0; i < got; ++i) entries.push_back(FromNative(native[i]));
    return kNetOk;
  }

  std::uint32_t Close() override {
    if (handle_ == nullptr) return kNetOk;
    // Clearing the handle first makes a second Close, such as the destructor's, return kNetOk
    // without closing twice.
    return ::WNetCloseEnum(std::exchange(handle_, nullptr));
  }

 private:
  HANDLE handle_;
  HGLOBAL buffer_;
};

}  // namespace

bool GetThisComputerName(std::u16string& name) {
  wchar_t buffer[260] = {};
  DWORD size = 260;
  if (!::GetComputerNameW(buffer, &size)) return false;
  // On success size excludes the terminator: a computer named HOST gives 4.
  name.assign(reinterpret_cast<const char16_t*>(buffer), size);
  return true;
}

// Appends to names without clearing it, unlike Next.
std::uint32_t ListBrowseServers(std::vector<std::u16string>& names) {
  LPBYTE buffer = nullptr;
  DWORD read = 0;
  DWORD total = 0;
  // Level 100 selects the SERVER_INFO_100 layout read below. The call allocates the buffer itself,
  // hence NetApiBufferFree.
  const NET_API_STATUS status = ::NetServerEnum(nullptr, 100, &buffer, MAX_PREFERRED_LENGTH, &read,
                                                &total, SV_TYPE_SERVER, nullptr, nullptr);
  // With ERROR_MORE_DATA the part that did arrive is still added, and the caller sees that status.
  if ((status == NERR_Success || status == ERROR_MORE_DATA) && buffer != nullptr) {
    const auto* servers = reinterpret_cast<const SERVER_INFO_100*>(buffer);
    for (DWORD i = 0; i < read; ++i) {
      if (servers[i].sv100_name != nullptr) {
        names.emplace_back(reinterpret_cast<const char16_t*>(servers[i].sv100_name));
      }
    }
  }
  if (buffer != nullptr) ::NetApiBufferFree(buffer);
  return status;
}

std::uint32_t AddAnonymousConnection(const std::u16string& remoteName) {
  // Copied because lpRemoteName wants a writable pointer. The local name stays null, so no drive
  // letter is assigned.
  std::u16string remote = remoteName;
  NETRESOURCEW resource{};
  resource.dwType = RESOURCETYPE_ANY;
  resource.lpRemoteName = reinterpret_cast<wchar_t*>(remote.data());
  // Empty texts, not null ones: null would mean the current user's credentials.
  return ::WNetAddConnection2W(&resource, L"", L"", CONNECT_UPDATE_PROFILE);
}

std::uint32_t OpenNetEnumeration(const NetResource* parent,
                                 std::unique_ptr<NetEnumeration>& enumeration) {
  // The native record points into this copy, which must therefore outlive the WNetOpenEnumW call.
  NetResource copy = parent != nullptr ? *parent : NetResource{};
  NETRESOURCEW native{};
  native.dwScope = copy.scope;
  native.dwType = copy.type;
  native.dwDisplayType = copy.displayType;
  native.dwUsage = copy.usage;
  native.lpLocalName = WideOrNull(copy.localName);
  native.lpRemoteName = WideOrNull(copy.remoteName);
  native.lpComment = WideOrNull(copy.comment);
  native.lpProvider = WideOrNull(copy.provider);
  HANDLE handle = nullptr;
  // A null record starts at the root of the network; otherwise the parent's contents are listed.
  const DWORD status = ::WNetOpenEnumW(RESOURCE_GLOBALNET, RESOURCETYPE_ANY, 0,
                                       parent != nullptr ? &native : nullptr, &handle);
  if (status != NO_ERROR) return status;
  // The object now owns the handle and closes it. On failure the caller's pointer is left as it
  // was.
  enumeration = std::make_unique<WindowsEnumeration>(handle);
  return kNetOk;
}

}  // namespace tarvimo::platform
