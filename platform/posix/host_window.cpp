// The host window on Linux: an AF_UNIX SOCK_SEQPACKET socket pair. A send is one packet
// (uint32 message 0x4A, wParam, dwData, cbData, then the bytes, all little-endian); the
// sender then waits for the host's 4-byte int32 result.
#include "platform/host_window.h"

#define TARVIMO_NO_WINDOWS_NAMES
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "include/tarvimo.h"
#include "util/coding.h"

namespace tarvimo::platform {
namespace {

// The packet as the public header describes it to hosts.
constexpr uint32_t kCopyData = TARVIMO_WM_COPYDATA;
constexpr size_t kHeader = TARVIMO_WINDOW_HEADER_SIZE;
constexpr size_t kReply = TARVIMO_WINDOW_REPLY_SIZE;
static_assert(sizeof(TarvimoWindowPacketHeader) == kHeader);

bool IsSeqPacketSocket(int fd) {
  struct stat info {};
  if (fd <= 0 || ::fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) return false;
  int type = 0;
  socklen_t length = sizeof type;
  return ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_SEQPACKET;
}

ssize_t Retry(ssize_t (*io)(int, void*, size_t, int), int fd, void* data, size_t n, int flags) {
  ssize_t r;
  do r = io(fd, data, n, flags);
  while (r < 0 && errno == EINTR);
  return r;
}

ssize_t SendSome(int fd, void* data, size_t n, int flags) {
  return ::send(fd, data, n, flags);
}
ssize_t RecvSome(int fd, void* data, size_t n, int flags) {
  return ::recv(fd, data, n, flags);
}

std::mutex send_lock;  // one send at a time per process

class SocketWindow : public HostWindow {
 public:
  SocketWindow(int host_end, int module_end, Receiver receiver)
      : host_end_(host_end), module_end_(module_end), receiver_(std::move(receiver)) {
    reader_ = std::thread([this] { Serve(); });
  }

  ~SocketWindow() override {
    // Closing the module's end is not enough while a send may hold it; shut the host end
    // down so the reader's recv returns.
    ::shutdown(host_end_, SHUT_RDWR);
    reader_.join();
    ::close(host_end_);
    ::close(module_end_);
  }

  int32_t Handle() const override { return module_end_; }

 private:
  void Serve() {
    std::vector<unsigned char> packet(1 << 12);
    for (;;) {
      // Peek at the packet's size first: a packet read into a short buffer is cut.
      ssize_t size = Retry(RecvSome, host_end_, packet.data(), 1, MSG_PEEK | MSG_TRUNC);
      if (size <= 0) return;
      if (static_cast<size_t>(size) > packet.size()) packet.resize(static_cast<size_t>(size));
      ssize_t n = Retry(RecvSome, host_end_, packet.data(), packet.size(), 0);
      if (n <= 0) return;
      int32_t result = 0;
      if (static_cast<size_t>(n) >= kHeader && DecodeFixed32(packet.data()) == kCopyData) {
        size_t bytes =
            std::min<size_t>(DecodeFixed32(packet.data() + 12), static_cast<size_t>(n) - kHeader);
        std::u16string text(bytes / 2, u'\0');
        for (size_t i = 0; i < text.size(); ++i) {
          text[i] = static_cast<char16_t>(DecodeFixed16(&packet[kHeader + 2 * i]));
        }
        result = receiver_(text);
      }
      Reply(result);
    }
  }

  void Reply(int32_t result) {
    unsigned char answer[kReply];
    EncodeFixed32(answer, static_cast<uint32_t>(result));
    Retry(SendSome, host_end_, answer, sizeof answer, MSG_NOSIGNAL);
  }

  int host_end_;
  int module_end_;
  Receiver receiver_;
  std::thread reader_;
};

}  // namespace

bool SendCopyData(int32_t window, const char16_t* text, size_t units) {
  if (units > (UINT32_MAX - kHeader) / 2) return false;
  std::vector<unsigned char> packet(kHeader + units * 2);
  EncodeFixed32(&packet[0], kCopyData);
  EncodeFixed32(&packet[4], 0);
  EncodeFixed32(&packet[8], 0);
  EncodeFixed32(&packet[12], static_cast<uint32_t>(units * 2));
  for (size_t i = 0; i < units; ++i) EncodeFixed16(&packet[kHeader + 2 * i], text[i]);
  std::lock_guard<std::mutex> lock(send_lock);
  if (!IsSeqPacketSocket(window)) return false;
  if (Retry(SendSome, window, packet.data(), packet.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(packet.size())) {
    return false;
  }
  unsigned char answer[kReply];
  return Retry(RecvSome, window, answer, sizeof answer, 0) == static_cast<ssize_t>(kReply);
}

std::unique_ptr<HostWindow> HostWindow::Create(Receiver receiver) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return nullptr;
  return std::make_unique<SocketWindow>(ends[0], ends[1], std::move(receiver));
}

}  // namespace tarvimo::platform
