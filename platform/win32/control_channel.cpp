#include "platform/control_channel.h"

#include <windows.h>

// sddl.h needs windows.h first.
#include <sddl.h>

#include <algorithm>
#include <thread>

#include "platform/win32/system.h"

namespace tarvimo::platform {
namespace {

using win32::Failed;

constexpr DWORD kMaxQuestion = 1024;
// How long an answer may wait for its reader: a client that stops reading is cut off then.
constexpr DWORD kPatienceMs = 5000;
// Protected: nothing inherited; full control for LocalSystem and the Administrators only.
constexpr wchar_t kControlDescriptor[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::wstring PipePath(const std::u16string& name) {
  return L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
}

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

bool WriteAll(HANDLE pipe, const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20));
    if (!WriteFile(pipe, text.data() + at, chunk, &written, nullptr) || written == 0) return false;
    at += written;
  }
  return true;
}

// An answer goes as its length in decimal, a line feed, then its bytes, so that the client
// knows when it has all of it: it then closes its end, and only then does the server
// disconnect, which would throw away what is still unread.
constexpr std::size_t kMaxAnswer = 64 << 20;

std::string Framed(const std::string& answer) {
  return std::to_string(answer.size()) + "\n" + answer;
}

// True once `received` holds a whole framed answer, which goes to `answer`.
bool TakeAnswer(const std::string& received, std::string& answer) {
  const std::size_t end = received.find('\n');
  if (end == std::string::npos || end == 0 || end > 8) return false;
  std::size_t length = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (received[i] < '0' || received[i] > '9') return false;
    length = length * 10 + static_cast<std::size_t>(received[i] - '0');
  }
  if (length > kMaxAnswer || received.size() - end - 1 < length) return false;
  answer = received.substr(end + 1, length);
  return true;
}

}  // namespace

// The pipe is overlapped so that the waits for a client and for its question also end on the
// stop event: a stop that comes while the thread is between two clients, before its next
// connect, ends that connect at once instead of leaving it to wait for a client that never
// comes. An answer already begun is finished, within the patience, so no client is given a
// cut answer as a whole one.
struct ControlServer::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;     // set by Stop
  HANDLE ended = nullptr;    // set by the thread as it leaves
  HANDLE io_done = nullptr;  // the event of the thread's one operation at a time
  std::wstring path;
  std::thread thread;
  Answer answer;

  OVERLAPPED Fresh() {
    ResetEvent(io_done);
    OVERLAPPED io{};
    io.hEvent = io_done;
    return io;
  }

  // Waits for the operation whose start returned `started` until it ends, the stop comes
  // (when `stoppable`) or `patience` ms pass; false when it failed or did not end, in which
  // case it is cancelled and over before this returns.
  bool Await(BOOL started, OVERLAPPED& io, DWORD& got, bool stoppable, DWORD patience) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE events[2] = {io_done, stop};
    if (WaitForMultipleObjects(stoppable ? 2 : 1, events, FALSE, patience) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &io);
      GetOverlappedResult(pipe, &io, &got, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &io, &got, FALSE) != 0;
  }

  bool Connect() {
    OVERLAPPED io = Fresh();
    DWORD unused = 0;
    const BOOL started = ConnectNamedPipe(pipe, &io);
    if (!started && GetLastError() == ERROR_PIPE_CONNECTED) return true;  // came before the call
    return Await(started, io, unused, true, INFINITE);
  }

  // The question: a client writes it in one write of at most kMaxQuestion bytes.
  bool ReadQuestion(std::string& question) {
    char buffer[kMaxQuestion];
    DWORD got = 0;
    OVERLAPPED io = Fresh();
    if (!Await(ReadFile(pipe, buffer, sizeof buffer, nullptr, &io), io, got, true, INFINITE))
      return false;
    question.assign(buffer, got);
    return true;
  }

  bool Send(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20));
      OVERLAPPED io = Fresh();
      const BOOL started = WriteFile(pipe, text.data() + at, chunk, nullptr, &io);
      if (!Await(started, io, written, false, kPatienceMs) || written == 0) return false;
      at += written;
    }
    return true;
  }

  // Waits, within the patience, until the client has read its answer and closed its end.
  void AwaitClose() {
    char unused[64];
    for (DWORD got = 0;;) {
      OVERLAPPED io = Fresh();
      if (!Await(ReadFile(pipe, unused, sizeof unused, nullptr, &io), io, got, false, kPatienceMs))
        return;
    }
  }

  void Serve() {
    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
      std::string question;
      if (Connect() && ReadQuestion(question) && Send(Framed(answer(question)))) AwaitClose();
      DisconnectNamedPipe(pipe);
    }
    SetEvent(ended);
  }
};

namespace {

void CloseEvents(ControlServer::Impl& impl) {
  for (HANDLE* event : {&impl.stop, &impl.ended, &impl.io_done}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
}

}  // namespace

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::Start(const std::u16string& name, Answer answer, std::string& why) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kControlDescriptor, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return why = Failed("ConvertStringSecurityDescriptorToSecurityDescriptorW"), false;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  const std::wstring path = PipePath(name);
  HANDLE pipe = CreateNamedPipeW(
      path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 64 * 1024,
      kMaxQuestion, 0, &attributes);
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PIPE_BUSY)
      return why = "another program answers on " + Narrow(path), false;
    return why = Failed("CreateNamedPipeW"), false;
  }
  impl_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->ended = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->io_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->stop == nullptr || impl_->ended == nullptr || impl_->io_done == nullptr) {
    why = Failed("CreateEventW");
    CloseHandle(pipe);
    CloseEvents(*impl_);
    return false;
  }
  impl_->pipe = pipe;
  impl_->path = path;
  impl_->answer = std::move(answer);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
  return true;
}

std::string ControlServer::Location() const {
  return Narrow(impl_->path);
}

void ControlServer::Stop() {
  if (impl_->pipe == INVALID_HANDLE_VALUE) return;
  SetEvent(impl_->stop);
  // An answer being read is finished first; a client that does not read it is cut off.
  if (WaitForSingleObject(impl_->ended, kPatienceMs) != WAIT_OBJECT_0)
    DisconnectNamedPipe(impl_->pipe);
  if (impl_->thread.joinable()) impl_->thread.join();
  CloseHandle(impl_->pipe);
  impl_->pipe = INVALID_HANDLE_VALUE;
  CloseEvents(*impl_);
}

bool AskControl(const std::u16string& name, const std::string& question, std::string& answer,
                std::string& why) {
  const std::wstring path = PipePath(name);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 20; ++attempt) {
    pipe = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                       nullptr);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) break;
    WaitNamedPipeW(path.c_str(), 500);  // another client is being answered
  }
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    why = error == ERROR_FILE_NOT_FOUND ? "no service runs here (" + Narrow(path) + ")"
          : error == ERROR_ACCESS_DENIED
              ? Narrow(path) + ": access refused (only administrators may ask)"
              : Failed("CreateFileW", error);
    return false;
  }
  bool ok = WriteAll(pipe, question.empty() ? std::string(1, '\n') : question);
  std::string received;
  char buffer[4096];
  for (DWORD got = 0; ok && !TakeAnswer(received, answer);) {
    ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && received.size() <= kMaxAnswer;
    received.append(buffer, ok ? got : 0);
  }
  CloseHandle(pipe);
  // A server that closes the channel unanswered (it is stopping) leaves nothing to read.
  if (!ok) {
    why = received.empty() ? Narrow(path) + ": closed without an answer"
                           : "the exchange on " + Narrow(path) + " broke";
  }
  return ok;
}

}  // namespace tarvimo::platform
