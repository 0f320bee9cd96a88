// Named pipes on Linux: \\SERVER\pipe\NAME is the AF_UNIX SOCK_SEQPACKET socket
// $TARVIMO_MACHINE/pipes/SERVER/NAME; one packet is one message.
#include "platform/pipe.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/network.h"
#include "platform/posix/machine.h"

namespace tarvimo::platform {
namespace {

// A name that is safe as one component of a socket path.
bool IsPlainComponent(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

char UpperAscii(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// The socket file of a pipe path; kPipeOk or the error that opening such a path gives.
std::uint32_t SocketPath(const std::u16string& path, std::string& socket_path) {
  static const std::u16string kPipe = u"\\pipe\\";
  if (path.size() < 2 || path[0] != u'\\' || path[1] != u'\\') return kErrorBadPathname;
  const size_t server_end = path.find(u'\\', 2);
  if (server_end == std::u16string::npos || server_end == 2) return kErrorBadPathname;
  std::u16string marker = path.substr(server_end, kPipe.size());
  for (char16_t& unit : marker) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
  }
  if (marker != kPipe) return kErrorBadPathname;
  std::u16string server16 = path.substr(2, server_end - 2);
  if (server16 == u"." && !GetThisComputerName(server16)) return kErrorFileNotFound;
  std::string server = ToAnsi(server16.data(), server16.size());
  for (char& c : server) c = UpperAscii(c);
  const std::u16string name16 = path.substr(server_end + kPipe.size());
  const std::string name = ToAnsi(name16.data(), name16.size());
  if (!IsPlainComponent(server) || !IsPlainComponent(name)) return kErrorBadPathname;
  socket_path = MachineDirectory() + "/pipes/" + server + "/" + name;
  if (socket_path.size() >= sizeof(sockaddr_un{}.sun_path)) return kErrorFilenameTooLong;
  return kPipeOk;
}

sockaddr_un Address(const std::string& socket_path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  return address;
}

std::uint32_t ConnectError(int error) {
  switch (error) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
    case EPROTOTYPE:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EAGAIN:
      return kErrorPipeBusy;
    case ENAMETOOLONG:
      return kErrorFilenameTooLong;
    default:
      return kErrorGenFailure;
  }
}

std::uint32_t TransferError(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
      return kErrorNoData;
    case ENOTCONN:
      return kErrorPipeNotConnected;
    case ENOMEM:
    case ENOBUFS:
    case EMSGSIZE:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

// A connected client socket, or -1 with the error.
int ConnectTo(const std::string& socket_path, std::uint32_t& error) {
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = kErrorNotEnoughMemory;
    return -1;
  }
  const sockaddr_un address = Address(socket_path);
  int result;
  do result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  while (result != 0 && errno == EINTR);
  // Non-blocking, a connect to a listener whose backlog is full fails with EAGAIN instead of
  // waiting: the busy pipe.
  if (result != 0) {
    error = ConnectError(errno);
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  error = kPipeOk;
  return fd;
}

bool IsSocketFile(const std::string& path, struct stat* info = nullptr) {
  struct stat found {};
  if (::stat(path.c_str(), &found) != 0 || !S_ISSOCK(found.st_mode)) return false;
  if (info != nullptr) *info = found;
  return true;
}

// A folder on the way to a socket file: made 0755 whatever the umask (writable by its owner
// only, so that nobody else can replace the socket), or, when it exists and is this
// account's, given the search bits that clients need to pass through it.
bool MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) == 0) return ::chmod(path.c_str(), 0755) == 0;
  if (errno != EEXIST) return false;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  constexpr mode_t kSearch = S_IXGRP | S_IXOTH;
  if (info.st_uid == ::geteuid() && (info.st_mode & kSearch) != kSearch)
    ::chmod(path.c_str(), (info.st_mode & 07777) | kSearch);
  return true;
}

// Who may connect to a bound socket file: its mode and group. Run before listen(), so that
// no client connects while the file still has the mode the umask gave it.
std::uint32_t AdmitClients(const std::string& path, const PipeClients& clients) {
  switch (clients.who) {
    case PipeClients::Who::kEveryone:
      return ::chmod(path.c_str(), 0666) == 0 ? kPipeOk : kErrorAccessDenied;
    case PipeClients::Who::kGroup: {
      std::vector<char> buffer(16384);
      group entry{};
      group* found = nullptr;
      if (::getgrnam_r(clients.group.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
          found == nullptr) {
        return kErrorNoSuchGroup;
      }
      if (::chown(path.c_str(), static_cast<uid_t>(-1), found->gr_gid) != 0)
        return kErrorAccessDenied;
      return ::chmod(path.c_str(), 0660) == 0 ? kPipeOk : kErrorAccessDenied;
    }
    default:
      return kErrorInvalidParameter;
  }
}

}  // namespace

struct Pipe::Impl {
  explicit Impl(int descriptor) : fd(descriptor) {}
  ~Impl();
  void Shut() {
    shut = true;
    ::shutdown(fd, SHUT_RDWR);
  }
  std::atomic<int> fd;
  std::atomic<bool> shut{false};
  // Client ends are listed while open, so that an unload can break them.
  bool listed = false;
  Impl* previous = nullptr;
  Impl* next = nullptr;
};

namespace {

// The client ends this module has open. Constant-initialised and never destroyed: pipes are
// opened and closed by threads that may run while the module's static objects go.
std::mutex clients_mutex;
Pipe::Impl* clients = nullptr;
bool clients_broken = false;

// Lists a new client end; false (and nothing listed) while client pipes are broken.
bool List(Pipe::Impl& impl) {
  std::lock_guard<std::mutex> lock(clients_mutex);
  if (clients_broken) return false;
  impl.listed = true;
  impl.next = clients;
  if (clients != nullptr) clients->previous = &impl;
  clients = &impl;
  return true;
}

}  // namespace

Pipe::Impl::~Impl() {
  if (listed) {
    std::lock_guard<std::mutex> lock(clients_mutex);
    if (previous != nullptr) previous->next = next;
    if (next != nullptr) next->previous = previous;
    if (clients == this) clients = next;
  }
  ::close(fd.load());
}

void BreakClientPipes() {
  std::lock_guard<std::mutex> lock(clients_mutex);
  clients_broken = true;
  for (Pipe::Impl* impl = clients; impl != nullptr; impl = impl->next) impl->Shut();
}

void AllowClientPipes() {
  std::lock_guard<std::mutex> lock(clients_mutex);
  clients_broken = false;
}

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::~Pipe() = default;
Pipe::Pipe(Pipe&& other) noexcept = default;
Pipe& Pipe::operator=(Pipe&& other) noexcept = default;

std::uint32_t Pipe::Open(const std::u16string& path, PipeAccess) {
  Close();
  std::string socket_path;
  std::uint32_t error = SocketPath(path, socket_path);
  if (error != kPipeOk) return error;
  const int fd = ConnectTo(socket_path, error);
  if (fd < 0) return error;
  auto impl = std::make_unique<Impl>(fd);
  if (!List(*impl)) return kErrorOperationAborted;
  impl_ = std::move(impl);
  return kPipeOk;
}

bool Pipe::IsOpen() const {
  return impl_ != nullptr;
}

void Pipe::Close() {
  impl_.reset();
}

std::uint32_t Pipe::Write(const void* data, std::size_t bytes, std::size_t& written) {
  written = 0;
  if (impl_ == nullptr) return kErrorPipeNotConnected;
  if (impl_->shut) return kErrorOperationAborted;
  ssize_t sent;
  do sent = ::send(impl_->fd, data, bytes, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (impl_->shut) return kErrorOperationAborted;
  if (sent < 0)
    return errno == EAGAIN || errno == EWOULDBLOCK ? kErrorSemTimeout : TransferError(errno);
  written = static_cast<std::size_t>(sent);
  return kPipeOk;
}

std::uint32_t Pipe::Read(void* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  if (impl_ == nullptr) return kErrorPipeNotConnected;
  if (impl_->shut) return kErrorOperationAborted;
  ssize_t length;
  // MSG_TRUNC gives the packet's whole length, so a packet cut to the buffer shows.
  do length = ::recv(impl_->fd, buffer, capacity, MSG_TRUNC);
  while (length < 0 && errno == EINTR);
  if (impl_->shut) return kErrorOperationAborted;
  if (length < 0) return errno == ECONNRESET ? kErrorBrokenPipe : TransferError(errno);
  if (length == 0) return kErrorBrokenPipe;
  if (static_cast<std::size_t>(length) > capacity) {
    received = capacity;
    return kErrorMoreData;
  }
  received = static_cast<std::size_t>(length);
  return kPipeOk;
}

void Pipe::SetWritePatience(std::uint32_t ms) {
  if (impl_ == nullptr) return;
  // The socket is blocking: a send that waits longer than this for room fails with EAGAIN.
  timeval patience{};
  patience.tv_sec = static_cast<time_t>(ms / 1000);
  patience.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  ::setsockopt(impl_->fd, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
}

std::string Pipe::ClientOrigin() const {
  if (impl_ == nullptr) return {};
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(impl_->fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return {};
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(peer.uid, &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr) {
    return std::string("account ") + found->pw_name;
  }
  return "uid " + std::to_string(peer.uid);
}

void Pipe::Shutdown() {
  if (impl_ != nullptr) impl_->Shut();
}

bool WaitForPipe(const std::u16string& path, std::uint32_t timeoutMs) {
  std::string socket_path;
  if (SocketPath(path, socket_path) != kPipeOk || !IsSocketFile(socket_path)) return false;
  std::this_thread::sleep_for(std::chrono::milliseconds(std::min<std::uint32_t>(timeoutMs, 20)));
  return IsSocketFile(socket_path);
}

struct PipeListener::Impl {
  ~Impl() {
    struct stat info {};
    // Remove the socket file only while it is still the one this listener bound.
    if (fd >= 0 && IsSocketFile(path, &info) && info.st_ino == bound.st_ino &&
        info.st_dev == bound.st_dev) {
      ::unlink(path.c_str());
    }
    for (int descriptor : {fd, wake[0], wake[1]}) {
      if (descriptor >= 0) ::close(descriptor);
    }
  }
  int fd = -1;
  int wake[2] = {-1, -1};
  std::atomic<bool> stopped{false};
  std::string path;
  struct stat bound {};
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {
  if (::pipe2(impl_->wake, O_CLOEXEC | O_NONBLOCK) != 0) impl_->wake[0] = impl_->wake[1] = -1;
}

PipeListener::~PipeListener() = default;

std::uint32_t PipeListener::Listen(const std::u16string& name, const PipeClients& clients) {
  if (impl_->fd >= 0 || impl_->wake[0] < 0) return kErrorGenFailure;
  std::string path;
  std::uint32_t error = SocketPath(u"\\\\.\\pipe\\" + name, path);
  if (error != kPipeOk) return error;
  const std::string folder = path.substr(0, path.rfind('/'));
  if (!MakeFolder(MachineDirectory()) || !MakeFolder(MachineDirectory() + "/pipes") ||
      !MakeFolder(folder)) {
    return kErrorAccessDenied;
  }
  if (IsSocketFile(path)) {
    // A socket file that still takes connections belongs to a running server.
    std::uint32_t probe_error;
    const int probe = ConnectTo(path, probe_error);
    if (probe >= 0) ::close(probe);
    if (probe_error != kErrorFileNotFound) return kErrorAccessDenied;
    ::unlink(path.c_str());
  }
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return kErrorNotEnoughMemory;
  const sockaddr_un address = Address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    error = errno == EADDRINUSE ? kErrorAccessDenied : ConnectError(errno);
    ::close(fd);
    return error;
  }
  error = AdmitClients(path, clients);
  if (error == kPipeOk && (::listen(fd, SOMAXCONN) != 0 || !IsSocketFile(path, &impl_->bound)))
    error = kErrorGenFailure;
  if (error != kPipeOk) {
    ::close(fd);
    ::unlink(path.c_str());
    return error;
  }
  impl_->fd = fd;
  impl_->path = path;
  return kPipeOk;
}

std::string PipeListener::Location() const {
  return impl_->path;
}

std::uint32_t PipeListener::Accept(Pipe& client) {
  for (;;) {
    if (impl_->stopped) return kErrorOperationAborted;
    if (impl_->fd < 0) return kErrorPipeNotConnected;
    pollfd waits[2] = {{impl_->fd, POLLIN, 0}, {impl_->wake[0], POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0 && errno != EINTR) return kErrorGenFailure;
    if (impl_->stopped) return kErrorOperationAborted;
    if ((waits[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      client = Pipe(std::make_unique<Pipe::Impl>(fd));
      return kPipeOk;
    }
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) {
      return errno == EMFILE || errno == ENFILE ? kErrorNotEnoughMemory : kErrorGenFailure;
    }
  }
}

void PipeListener::Stop() {
  impl_->stopped = true;
  if (impl_->wake[1] >= 0) {
    const char wake = 1;
    [[maybe_unused]] ssize_t ignored = ::write(impl_->wake[1], &wake, 1);
  }
}

}  // namespace tarvimo::platform
