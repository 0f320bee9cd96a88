#include "platform/control_channel.h"

#include <windows.h>

// sddl.h needs windows.h first.
#include <sddl.h>

#include <atomic>
#include <thread>

namespace tarvimo::platform {
namespace {

constexpr DWORD kMaxQuestion = 1024;
// Protected: nothing inherited; full control for LocalSystem and the Administrators only.
constexpr wchar_t kControlDescriptor[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)";

std::wstring PipePath(const std::u16string& name) {
  return L"\\\\.\\pipe\\" + std::wstring(name.begin(), name.end());
}

std::string Narrow(const std::wstring& text) {
  return std::string(text.begin(), text.end());
}

std::string Failed(const char* what) {
  return std::string(what) + " failed with error " + std::to_string(GetLastError());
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

}  // namespace

struct ControlServer::Impl {
  HANDLE pipe = INVALID_HANDLE_VALUE;
  std::wstring path;
  std::atomic<bool> stopping{false};
  std::thread thread;
  Answer answer;

  // The question: a client writes it in one write of at most kMaxQuestion bytes.
  bool ReadQuestion(std::string& question) {
    char buffer[kMaxQuestion];
    DWORD got = 0;
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) return false;
    question.assign(buffer, got);
    return true;
  }

  // Ends once stopping: Stop may have cut a client off, and nobody wakes another connect.
  void Serve() {
    while (!stopping) {
      const bool connected =
          ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
      if (stopping) return;
      std::string question;
      if (connected && ReadQuestion(question)) {
        WriteAll(pipe, answer(question));
        FlushFileBuffers(pipe);
      }
      DisconnectNamedPipe(pipe);
    }
  }
};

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
  HANDLE pipe =
      CreateNamedPipeW(path.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                       1, 64 * 1024, kMaxQuestion, 0, &attributes);
  LocalFree(descriptor);
  if (pipe == INVALID_HANDLE_VALUE) {
    if (GetLastError() == ERROR_ACCESS_DENIED || GetLastError() == ERROR_PIPE_BUSY)
      return why = "another program answers on " + Narrow(path), false;
    return why = Failed("CreateNamedPipeW"), false;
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
  impl_->stopping = true;
  // Wakes the ConnectNamedPipe of the thread; if a client is being answered meanwhile, the
  // thread sees the stop when that answer is done.
  HANDLE wake = CreateFileW(impl_->path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  // A client that connected and says nothing is cut off.
  if (wake == INVALID_HANDLE_VALUE) DisconnectNamedPipe(impl_->pipe);
  if (impl_->thread.joinable()) impl_->thread.join();
  if (wake != INVALID_HANDLE_VALUE) CloseHandle(wake);
  CloseHandle(impl_->pipe);
  impl_->pipe = INVALID_HANDLE_VALUE;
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
              : Failed("CreateFileW");
    return false;
  }
  bool ok = WriteAll(pipe, question.empty() ? std::string(1, '\n') : question);
  char buffer[4096];
  for (DWORD got = 0; ok;) {
    if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
      ok = GetLastError() == ERROR_BROKEN_PIPE || GetLastError() == ERROR_PIPE_NOT_CONNECTED;
      break;
    }
    answer.append(buffer, got);
  }
  CloseHandle(pipe);
  if (!ok) why = "the exchange on " + Narrow(path) + " broke";
  return ok;
}

}  // namespace tarvimo::platform
