#include "platform/control_channel.h"

#include <windows.h>

// sddl.h needs windows.h first.
#include <sddl.h>

#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "platform/codepage.h"
#include "platform/win32/system.h"

namespace tarvimo::platform {
namespace {

using control::kMaxQuestion;
using win32::Failed;

// Protected: nothing inherited; full control for LocalSystem and the Administrators only.
constexpr wchar_t kControlDescriptor[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::wstring PipePath(const std::u16string& name) {
  return L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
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

struct HandleCloser {
  void operator()(HANDLE handle) const {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The user SID and groups of a token, read into `buffer`.
bool TokenPart(HANDLE token, TOKEN_INFORMATION_CLASS part, std::vector<BYTE>& buffer) {
  DWORD size = 0;
  GetTokenInformation(token, part, nullptr, 0, &size);
  if (size == 0) return false;
  buffer.assign(size, 0);
  return GetTokenInformation(token, part, buffer.data(), size, &size) != 0;
}

std::string AccountName(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD nameSize = 256;
  DWORD domainSize = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use)) {
    return Narrow(win32::Units(std::wstring(domain) + L"\\" + name));
  }
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an unknown account";
  const std::string out = Narrow(win32::Units(text));
  LocalFree(text);
  return out;
}

bool ProcessUser(HANDLE process, std::vector<BYTE>& user, std::vector<BYTE>* groups) {
  HANDLE opened = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &opened)) return false;
  const Handle token(opened);
  return TokenPart(token.get(), TokenUser, user) &&
         (groups == nullptr || TokenPart(token.get(), TokenGroups, *groups));
}

bool EnabledMember(const std::vector<BYTE>& groups, WELL_KNOWN_SID_TYPE group) {
  const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
  for (DWORD i = 0; i < list->GroupCount; ++i) {
    if ((list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0 &&
        IsWellKnownSid(list->Groups[i].Sid, group))
      return true;
  }
  return false;
}

// Any program may have created the pipe before the service: the asker believes only a
// server that runs as LocalSystem, as an administrator or as the asker itself.
bool TrustedServer(HANDLE pipe, const std::wstring& path, std::string& why,
                   std::string* answeredBy) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) {
    return why = Failed("GetNamedPipeServerProcessId"), false;
  }
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  std::vector<BYTE> server;
  std::vector<BYTE> groups;
  std::vector<BYTE> asker;
  if (!process || !ProcessUser(process.get(), server, &groups)) {
    why = "the account of the program answering on " + Narrow(win32::Units(path)) + " (process " +
          std::to_string(pid) + ") cannot be read (" + Failed("OpenProcessToken") +
          "): its answer is not trusted";
    return false;
  }
  if (!ProcessUser(GetCurrentProcess(), asker, nullptr))
    return why = Failed("OpenProcessToken"), false;
  const PSID serverSid = reinterpret_cast<const TOKEN_USER*>(server.data())->User.Sid;
  const PSID askerSid = reinterpret_cast<const TOKEN_USER*>(asker.data())->User.Sid;
  const std::string who = "process " + std::to_string(pid) + ", account " + AccountName(serverSid);
  if (!IsWellKnownSid(serverSid, WinLocalSystemSid) && !EqualSid(serverSid, askerSid) &&
      !EnabledMember(groups, WinBuiltinAdministratorsSid)) {
    why = "the program answering on " + Narrow(win32::Units(path)) + " (" + who +
          ") is neither LocalSystem, an administrator nor you: its answer is not trusted";
    return false;
  }
  if (answeredBy != nullptr) *answeredBy = who;
  return true;
}

}  // namespace

// The pipe is overlapped so that every wait of an exchange also ends on the stop event, and
// on the exchange's one deadline, counted from the connection: a client that says nothing,
// trickles its question or never reads holds the channel for the patience at most, and a
// stop never waits for it. An answer cut by a stop is seen as cut by its client, for it
// carries its length.
struct ControlServer::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  HANDLE stop = nullptr;     // set by Stop
  HANDLE io_done = nullptr;  // the event of the thread's one operation at a time
  std::wstring path;
  std::thread thread;
  WholeText wholeQuestion;
  Answer answer;
  ULONGLONG deadline = 0;  // of the exchange under way, in GetTickCount64 time

  OVERLAPPED Fresh() {
    ResetEvent(io_done);
    OVERLAPPED io{};
    io.hEvent = io_done;
    return io;
  }

  DWORD Left() const {
    const ULONGLONG now = GetTickCount64();
    return now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
  }

  // Waits for the operation whose start returned `started` until it ends, the stop comes or
  // `patience` ms pass; false when it failed or did not end, in which case it is cancelled
  // and over before this returns.
  bool Await(BOOL started, OVERLAPPED& io, DWORD& got, DWORD patience) {
    if (!started && GetLastError() != ERROR_IO_PENDING) return false;
    const HANDLE events[2] = {io_done, stop};
    if (WaitForMultipleObjects(2, events, FALSE, patience) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &io);
      GetOverlappedResult(pipe, &io, &got, TRUE);
      return false;
    }
    return GetOverlappedResult(pipe, &io, &got, FALSE) != 0;
  }

  // Waits for a client, for as long as it takes; its exchange's deadline starts then.
  bool Connect() {
    OVERLAPPED io = Fresh();
    DWORD unused = 0;
    const BOOL started = ConnectNamedPipe(pipe, &io);
    const bool connected = (!started && GetLastError() == ERROR_PIPE_CONNECTED) ||  // came first
                           Await(started, io, unused, INFINITE);
    deadline = GetTickCount64() + control::kPatienceMs;
    return connected;
  }

  // The question, read until it is whole; at most kMaxQuestion bytes.
  bool ReadQuestion(std::string& question) {
    char buffer[kMaxQuestion];
    while (!wholeQuestion(question)) {
      DWORD got = 0;
      OVERLAPPED io = Fresh();
      if (!Await(ReadFile(pipe, buffer, sizeof buffer, nullptr, &io), io, got, Left()))
        return false;
      question.append(buffer, got);
      if (question.size() > kMaxQuestion) return false;
    }
    return true;
  }

  bool Send(const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
      DWORD written = 0;
      const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size() - at, 1 << 20));
      OVERLAPPED io = Fresh();
      const BOOL started = WriteFile(pipe, text.data() + at, chunk, nullptr, &io);
      if (!Await(started, io, written, Left()) || written == 0) return false;
      at += written;
    }
    return true;
  }

  // Waits, until the deadline, for the client to read its answer and close its end: a
  // disconnect would throw away what it has not read yet.
  void AwaitClose() {
    char unused[64];
    for (DWORD got = 0;;) {
      OVERLAPPED io = Fresh();
      if (!Await(ReadFile(pipe, unused, sizeof unused, nullptr, &io), io, got, Left())) return;
    }
  }

  void Serve() {
    while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
      std::string question;
      if (Connect() && ReadQuestion(question) && Send(answer(question))) AwaitClose();
      DisconnectNamedPipe(pipe);
    }
  }
};

namespace {

void CloseEvents(ControlServer::Impl& impl) {
  for (HANDLE* event : {&impl.stop, &impl.io_done}) {
    if (*event != nullptr) CloseHandle(*event);
    *event = nullptr;
  }
}

}  // namespace

ControlServer::ControlServer() : impl_(std::make_unique<Impl>()) {}

ControlServer::~ControlServer() {
  Stop();
}

bool ControlServer::Start(const std::u16string& name, WholeText wholeQuestion, Answer answer,
                          std::string& why) {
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
      return why = "another program answers on " + Narrow(win32::Units(path)), false;
    return why = Failed("CreateNamedPipeW"), false;
  }
  impl_->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  impl_->io_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (impl_->stop == nullptr || impl_->io_done == nullptr) {
    why = Failed("CreateEventW");
    CloseHandle(pipe);
    CloseEvents(*impl_);
    return false;
  }
  impl_->pipe = pipe;
  impl_->path = path;
  impl_->wholeQuestion = std::move(wholeQuestion);
  impl_->answer = std::move(answer);
  impl_->thread = std::thread([impl = impl_.get()] { impl->Serve(); });
  return true;
}

std::string ControlServer::Location() const {
  return Narrow(win32::Units(impl_->path));
}

// Never waits for a client: every wait of the thread ends on the stop event.
void ControlServer::Stop() {
  if (impl_->pipe == INVALID_HANDLE_VALUE) return;
  SetEvent(impl_->stop);
  if (impl_->thread.joinable()) impl_->thread.join();
  CloseHandle(impl_->pipe);
  impl_->pipe = INVALID_HANDLE_VALUE;
  CloseEvents(*impl_);
}

bool AskControl(const std::u16string& name, const std::string& question,
                const WholeText& wholeAnswer, std::string& answer, std::string& why,
                std::string* answeredBy) {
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
    why = error == ERROR_FILE_NOT_FOUND
              ? "no service runs here (" + Narrow(win32::Units(path)) + ")"
          : error == ERROR_ACCESS_DENIED
              ? Narrow(win32::Units(path)) + ": access refused (only administrators may ask)"
              : Failed("CreateFileW", error);
    return false;
  }
  if (!TrustedServer(pipe, path, why, answeredBy)) {
    CloseHandle(pipe);
    return false;
  }
  bool ok = WriteAll(pipe, question);
  answer.clear();
  char buffer[4096];
  for (DWORD got = 0; ok && !wholeAnswer(answer);) {
    ok = ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) &&
         answer.size() <= control::kMaxAnswer;
    answer.append(buffer, ok ? got : 0);
  }
  CloseHandle(pipe);
  // A server that closes the channel unanswered (it is stopping) leaves nothing to read.
  if (!ok) {
    why = answer.empty() ? Narrow(win32::Units(path)) + ": closed without an answer"
                         : "the exchange on " + Narrow(win32::Units(path)) + " broke";
  }
  return ok;
}

}  // namespace tarvimo::platform
