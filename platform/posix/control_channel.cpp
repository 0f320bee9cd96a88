#include "platform/control_channel.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/posix/machine.h"

namespace tarvimo::platform {
namespace {

using Clock = std::chrono::steady_clock;
using control::kMaxQuestion;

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
  // sun_path holds 108 bytes on Linux, so a path of 107 still fits with its closing null.
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::string Error(const char* what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Waits until `fd` may be read or written (`events`) or `deadline` passes; false then, or on
// an error.
bool AwaitReady(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Worked out afresh in each round, so signals that interrupt poll do not stretch the wait. The
    // cast cuts to whole milliseconds: 0.6 ms left counts as none.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, static_cast<int>(left));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

// Every byte of `text` before `deadline`.
bool WriteAll(int fd, const std::string& text, Clock::time_point deadline) {
  for (std::size_t at = 0; at < text.size();) {
    if (!AwaitReady(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a closed peer into an error rather than a SIGPIPE that could end the
    // process. MSG_DONTWAIT keeps a full buffer from blocking past the deadline, since EAGAIN
    // leads back to the timed wait.
    const ssize_t sent = send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (sent <= 0) return false;
    at += static_cast<std::size_t>(sent);
  }
  return true;
}

// Bytes until `whole` calls them whole or the other end shuts its side, at most `most`
// bytes, before `deadline`.
bool ReadAll(int fd, std::string& text, std::size_t most, Clock::time_point deadline,
             const WholeText& whole) {
  char buffer[4096];
  while (!whole(text)) {
    if (!AwaitReady(fd, POLLIN, deadline)) return false;
    const ssize_t got = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return true;
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got < 0) return false;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > most) return false;
  }
  return true;
}

// True when a program listens on the socket: it serves the channel, whether it answers or not.
bool Listening(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool listening =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return listening;
}

bool PeerOf(int fd, ucred& peer) {
  // SO_PEERCRED gives the kernel's own record of the peer, taken when it called connect or listen,
  // not something the peer states about itself.
  socklen_t size = sizeof peer;
  return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0;
}

// Only the server's own user and root may ask.
bool MayAsk(int client) {
  ucred peer{};
  return PeerOf(client, peer) && (peer.uid == 0 || peer.uid == geteuid());
}

std::string UserName(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[1024];
  if (getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr)
    return found->pw_name;
  return "uid " + std::to_string(uid);
}

// The asker trusts a server only in a folder that no third account may have put there or
// may change (owned by root or the asker, writable by its owner only) and only a server that
// runs as root or as the asker itself.
bool TrustedFolder(const std::string& folder, std::string& why) {
  struct stat info {};
  // lstat does not follow a link, so a symbolic link at the folder's path fails the folder test
  // below.
  if (lstat(folder.c_str(), &info) != 0) {
    why = errno == ENOENT ? "no service runs here (" + folder + " does not exist)"
                          : Error(folder.c_str());
    return false;
  }
  if (!S_ISDIR(info.st_mode)) return why = folder + " is not a folder: not asking there", false;
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    why = folder + " belongs to " + UserName(info.st_uid) +
          ", neither root nor you: whoever answers there is not trusted";
    return false;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = folder + " may be written by other accounts: whoever answers there is not trusted";
    return false;
  }
  return true;
}

// Called after connecting but before the question goes out, so a server of a third account never
// gets to read it. `answeredBy` is set here, so it may be filled even when the exchange fails
// later.
bool TrustedServer(int fd, const std::string& path, std::string& why, std::string* answeredBy) {
  ucred peer{};
  if (!PeerOf(fd, peer)) return why = Error(path.c_str()), false;
  if (peer.uid != 0 && peer.uid != geteuid()) {
    why = "the program answering on " + path + " (process " + std::to_string(peer.pid) +
          ") runs as " + UserName(peer.uid) + ", neither root nor you: its answer is not trusted";
    return false;
  }
  if (answeredBy != nullptr)
    *answeredBy = "process " + std::to_string(peer.pid) + ", user " + UserName(peer.uid);
  return true;
}

}  // namespace

struct ControlServer::Impl {
  int listener = -1;
  std::string path;
  std::thread thread;
  WholeText wholeQuestion;
  Answer answer;
  // The client being answered, so that a stop can cut it off at once; both under the mutex.
  std::mutex mutex;
  int client = -1;
  bool stopping = false;

  // The client becomes the one being answered, unless the stop has come.
  bool Admit(int fd) {
    // The test and the assignment share one lock: either Stop finds the client here and shuts it
    // down, or this finds the stop flag and refuses the client.
    std::lock_guard<std::mutex> lock(mutex);
    if (stopping) return false;
    client = fd;
    return true;
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mutex);
    return stopping;
  }

  void Release(int fd) {
    std::lock_guard<std::mutex> lock(mutex);
    client = -1;
    // Closed under the mutex, so that Stop cannot shut down a descriptor number that has meanwhile
    // been given to something else.
    close(fd);
  }

  void Exchange(int fd) {
    const Clock::time_point deadline =
        Clock::now() + std::chrono::milliseconds(control::kPatienceMs);
    std::string question;
    if (!MayAsk(fd) || !ReadAll(fd, question, kMaxQuestion, deadline, wholeQuestion) ||
        !wholeQuestion(question) || Stopping())
      return;
    WriteAll(fd, answer(question), deadline);
  }

  void Serve() {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if ((errno == EINTR || errno == ECONNABORTED) && !Stopping()) continue;
        return;
      }
      if (!Admit(fd)) {
        close(fd);
        return;
      }
      Exchange(fd);
      Release(fd);
    }
  }
};

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::Start(const std::u16string& name, WholeText wholeQuestion, Answer answer,
                          std::string& why) {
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
  if (Listening(address)) return why = "another program answers on " + path, false;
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
  impl_->wholeQuestion = std::move(wholeQuestion);
  impl_->answer = std::move(answer);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
  return true;
}

std::string ControlServer::Location() const {
  return impl_->path;
}

// Never waits for a client: the one being answered is cut off, and sees its answer cut.
void ControlServer::Stop() {
  if (impl_->listener < 0) return;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->stopping = true;
    if (impl_->client >= 0) shutdown(impl_->client, SHUT_RDWR);
  }
  shutdown(impl_->listener, SHUT_RDWR);  // wakes the accept
  // Waits for a running answer function to return, so Stop must not be called from inside it. The
  // listener is closed only after the join, since the thread may still be using the descriptor.
  if (impl_->thread.joinable()) impl_->thread.join();
  close(impl_->listener);
  unlink(impl_->path.c_str());
  impl_->listener = -1;
}

bool AskControl(const std::u16string& name, const std::string& question,
                const WholeText& wholeAnswer, std::string& answer, std::string& why,
                std::string* answeredBy) {
  const std::string path = SocketPath(name);
  sockaddr_un address{};
  if (!Address(path, address)) return why = path + ": path too long", false;
  if (!TrustedFolder(Folder(), why)) return false;
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return why = Error("socket"), false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(control::kAskerPatienceMs);
  answer.clear();
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (!ok) {
    why = errno == EACCES || errno == EPERM
              ? path + ": access refused (only root and the service's own user may ask)"
          : errno == ENOENT || errno == ECONNREFUSED ? "no service runs here (" + path + ")"
                                                     : Error(path.c_str());
  } else if (!TrustedServer(fd, path, why, answeredBy)) {
    ok = false;
  } else if (!WriteAll(fd, question, deadline) ||
             !ReadAll(fd, answer, control::kMaxAnswer, deadline, wholeAnswer)) {
    why = "the exchange on " + path + " broke";
    ok = false;
  } else if (answer.empty()) {
    why = path + ": no answer (only root and the service's own user may ask)";
    ok = false;
  } else if (!wholeAnswer(answer)) {
    why = path + ": the answer was cut short (the service is stopping?)";
    ok = false;
  }
  close(fd);
  return ok;
}

}  // namespace tarvimo::platform
