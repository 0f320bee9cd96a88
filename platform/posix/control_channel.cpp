#include "platform/control_channel.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/machine.h"

namespace tarvimo::platform {
namespace {

constexpr std::size_t kMaxQuestion = 1024;

std::string Folder() {
  return MachineDirectory() + "/control";
}

// Channel names are ASCII.
std::string SocketPath(const std::u16string& name) {
  return Folder() + "/" + std::string(name.begin(), name.end());
}

bool Address(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

bool WriteAll(int fd, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const ssize_t sent = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Everything until the other end shuts its side, at most `most` bytes.
bool ReadAll(int fd, std::string& text, std::size_t most) {
  char buffer[4096];
  for (;;) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got == 0) return true;
    if (got < 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > most) return false;
  }
}

// Only the server's own user and root may ask.
bool MayAsk(int client) {
  ucred peer{};
  socklen_t size = sizeof peer;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return false;
  return peer.uid == 0 || peer.uid == geteuid();
}

}  // namespace

struct ControlServer::Impl {
  int listener = -1;
  std::string path;
  std::atomic<bool> stopping{false};
  std::thread thread;
  Answer answer;

  void Serve() {
    for (;;) {
      const int client = accept(listener, nullptr, nullptr);
      if (stopping) {
        if (client >= 0) close(client);
        return;
      }
      if (client < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;
      }
      timeval patience{5, 0};  // a client that says nothing does not hold the channel
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      std::string question;
      if (MayAsk(client) && ReadAll(client, question, kMaxQuestion)) {
        WriteAll(client, answer(question));
      }
      close(client);
    }
  }
};

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::Start(const std::u16string& name, Answer answer, std::string& why) {
  const std::string folder = Folder();
  if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return why = Error(folder.c_str()), false;
  struct stat info {};
  if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != geteuid()) {
    return why = folder + " is not a folder of this user", false;
  }
  chmod(folder.c_str(), 0700);
  const std::string path = SocketPath(name);
  sockaddr_un address{};
  if (!Address(path, address)) return why = path + ": path too long", false;
  std::string unused;
  if (AskControl(name, "", unused, unused))
    return why = "another program answers on " + path, false;
  unlink(path.c_str());  // left by a program that ended without removing it
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return why = Error("socket"), false;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      chmod(path.c_str(), 0600) != 0 || listen(fd, 8) != 0) {
    why = Error(path.c_str());
    close(fd);
    return false;
  }
  impl_->listener = fd;
  impl_->path = path;
  impl_->answer = std::move(answer);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
  return true;
}

std::string ControlServer::Location() const {
  return impl_->path;
}

void ControlServer::Stop() {
  if (impl_->listener < 0) return;
  impl_->stopping = true;
  shutdown(impl_->listener, SHUT_RDWR);  // wakes the accept
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->listener);
  unlink(impl_->path.c_str());
  impl_->listener = -1;
}

bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why) {
  const std::string path = SocketPath(name);
  sockaddr_un address{};
  if (!Address(path, address)) return why = path + ": path too long", false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return why = Error("socket"), false;
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!ok) {
    why = errno == EACCES || errno == EPERM
              ? path + ": access refused (only root and the service's own user may ask)"
          : errno == ENOENT || errno == ECONNREFUSED ? "no service runs here (" + path + ")"
                                                     : Error(path.c_str());
  } else if (!WriteAll(fd, question) || shutdown(fd, SHUT_WR) != 0 ||
             !ReadAll(fd, answer, 64 * 1024 * 1024)) {
    why = "the exchange on " + path + " broke";
    ok = false;
  } else if (answer.empty() && !question.empty()) {
    why = path + ": no answer (only root and the service's own user may ask)";
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace tarvimo::platform
