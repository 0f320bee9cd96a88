// Named pipes on Windows. Client ends are opened as the system opens them by default
// (synchronous, byte read mode); server ends are message pipes used with overlapped calls, so
// that Stop and Shutdown can break a wait from another thread.
#include "platform/pipe.h"

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>

#include "platform/codepage.h"

namespace tarvimo::platform {
namespace {

constexpr DWORD kBufferBytes = 65536;

std::uint32_t LastError() {
  const DWORD error = ::GetLastError();
  return error != 0 ? error : kErrorGenFailure;
}

const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

HANDLE ManualEvent() {
  return ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The descriptor of every instance of a listener's pipe. Clients get 0x12019B, that is
// FILE_GENERIC_READ | FILE_GENERIC_WRITE without FILE_CREATE_PIPE_INSTANCE, so that no client
// can serve an instance of the pipe itself; LocalSystem and Administrators get full control.
const wchar_t* DescriptorText(PipeClients::Who who) {
  switch (who) {
    case PipeClients::Who::kEveryone:
      return L"D:P(A;;0x12019b;;;WD)(A;;0x12019b;;;AN)(A;;FA;;;SY)(A;;FA;;;BA)";
    case PipeClients::Who::kAuthenticated:
      return L"D:P(A;;0x12019b;;;AU)(A;;FA;;;SY)(A;;FA;;;BA)";
    default:
      return nullptr;
  }
}

}  // namespace

struct Pipe::Impl {
  Impl(HANDLE pipe, bool server) : handle(pipe), overlapped(server) {
    if (overlapped) {
      io = ManualEvent();
      shutdown = ManualEvent();
    }
  }
  ~Impl() {
    ::CloseHandle(handle);
    if (io != nullptr) ::CloseHandle(io);
    if (shutdown != nullptr) ::CloseHandle(shutdown);
  }

  // Finishes an overlapped call that `started` began; gives its error, 995 after Shutdown,
  // 121 when it did not complete within `patience` milliseconds.
  std::uint32_t Finish(BOOL started, OVERLAPPED& call, DWORD& transferred,
                       DWORD patience = INFINITE) {
    if (!started && ::GetLastError() != ERROR_IO_PENDING) return LastError();
    if (!started) {
      HANDLE waits[2] = {io, shutdown};
      const DWORD woken = ::WaitForMultipleObjects(2, waits, FALSE, patience);
      if (woken != WAIT_OBJECT_0) {
        ::CancelIo(handle);
        // A call that completed while it was being cancelled counts as done.
        if (::GetOverlappedResult(handle, &call, &transferred, TRUE) && woken == WAIT_TIMEOUT)
          return kPipeOk;
        return woken == WAIT_TIMEOUT ? kErrorSemTimeout : kErrorOperationAborted;
      }
    }
    return ::GetOverlappedResult(handle, &call, &transferred, TRUE) ? kPipeOk : LastError();
  }

  HANDLE handle;
  bool overlapped;
  HANDLE io = nullptr;
  HANDLE shutdown = nullptr;
  std::atomic<bool> shut{false};
  DWORD writePatience = INFINITE;
};

Pipe::Pipe() = default;
Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pipe::~Pipe() = default;
Pipe::Pipe(Pipe&& other) noexcept = default;
Pipe& Pipe::operator=(Pipe&& other) noexcept = default;

std::uint32_t Pipe::Open(const std::u16string& path, PipeAccess access) {
  Close();
  const bool write_only = access == PipeAccess::kWriteOnly;
  const HANDLE pipe = ::CreateFileW(
      Wide(path), write_only ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
      write_only ? 0 : FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return LastError();
  impl_ = std::make_unique<Impl>(pipe, false);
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
  if constexpr (sizeof(std::size_t) > sizeof(DWORD)) {
    if (bytes > MAXDWORD) return kErrorNotEnoughMemory;
  }
  DWORD put = 0;
  std::uint32_t error;
  if (impl_->overlapped) {
    OVERLAPPED call{};
    call.hEvent = impl_->io;
    ::ResetEvent(impl_->io);
    const BOOL started =
        ::WriteFile(impl_->handle, data, static_cast<DWORD>(bytes), nullptr, &call);
    error = impl_->Finish(started, call, put, impl_->writePatience);
  } else {
    error = ::WriteFile(impl_->handle, data, static_cast<DWORD>(bytes), &put, nullptr)
                ? kPipeOk
                : LastError();
  }
  written = put;
  return error;
}

std::uint32_t Pipe::Read(void* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  if (impl_ == nullptr) return kErrorPipeNotConnected;
  if (impl_->shut) return kErrorOperationAborted;
  const DWORD size = static_cast<DWORD>(std::min<std::uint64_t>(capacity, MAXDWORD));
  DWORD got = 0;
  std::uint32_t error;
  if (impl_->overlapped) {
    OVERLAPPED call{};
    call.hEvent = impl_->io;
    ::ResetEvent(impl_->io);
    const BOOL started = ::ReadFile(impl_->handle, buffer, size, nullptr, &call);
    error = impl_->Finish(started, call, got);
    if (error == kErrorMoreData) got = size;  // a message read fills the buffer first
  } else {
    error = ::ReadFile(impl_->handle, buffer, size, &got, nullptr) ? kPipeOk : LastError();
    // In byte read mode a message longer than the buffer leaves its rest in the pipe
    // without an error; what is left after a full buffer shows it.
    DWORD available = 0;
    if (error == kPipeOk && got == size &&
        ::PeekNamedPipe(impl_->handle, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
      error = kErrorMoreData;
    }
  }
  received = got;
  if (error == kErrorMoreData && impl_->overlapped) {
    // Drop the rest of the message, so that the next read starts at the next one.
    char rest[4096];
    std::size_t dropped = 0;
    while (Read(rest, sizeof rest, dropped) == kErrorMoreData) {
    }
  }
  return error;
}

void Pipe::SetWritePatience(std::uint32_t ms) {
  if (impl_ != nullptr) impl_->writePatience = ms == 0 ? INFINITE : ms;
}

namespace {

// Wine leaves GetNamedPipeClientComputerNameW a stub that raises an exception when called.
bool UnderWine() {
  const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace

std::string Pipe::ClientOrigin() const {
  if (impl_ == nullptr || !impl_->overlapped) return {};
  static const bool wine = UnderWine();
  if (wine) return "this computer";
  wchar_t name[256] = {};
  if (!::GetNamedPipeClientComputerNameW(impl_->handle, name, sizeof name)) {
    return ::GetLastError() == ERROR_PIPE_LOCAL ? "this computer" : std::string();
  }
  const std::u16string text(reinterpret_cast<const char16_t*>(name));
  return "computer " + ToAnsi(text.data(), text.size());
}

void Pipe::Shutdown() {
  if (impl_ == nullptr) return;
  impl_->shut = true;
  if (impl_->shutdown != nullptr) {
    ::SetEvent(impl_->shutdown);
    // The client sees the pipe closed, as it would if this end had closed it.
    ::DisconnectNamedPipe(impl_->handle);
  }
}

// A command thread still running at unload is terminated on Windows.
void BreakClientPipes() {}
void AllowClientPipes() {}

bool WaitForPipe(const std::u16string& path, std::uint32_t timeoutMs) {
  return ::WaitNamedPipeW(Wide(path), timeoutMs) != FALSE;
}

struct PipeListener::Impl {
  ~Impl() {
    if (descriptor != nullptr) ::LocalFree(descriptor);
    if (pending != INVALID_HANDLE_VALUE) ::CloseHandle(pending);
    if (connected != nullptr) ::CloseHandle(connected);
    if (stop != nullptr) ::CloseHandle(stop);
  }

  // A new instance waiting for a client; the first one claims the name.
  std::uint32_t CreateInstance(bool first) {
    SECURITY_ATTRIBUTES security{sizeof security, descriptor, FALSE};
    pending = ::CreateNamedPipeW(
        Wide(path),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, PIPE_UNLIMITED_INSTANCES,
        kBufferBytes, kBufferBytes, 0, &security);
    return pending == INVALID_HANDLE_VALUE ? LastError() : kPipeOk;
  }

  std::u16string path;
  PSECURITY_DESCRIPTOR descriptor = nullptr;  // LocalAlloc'd
  HANDLE pending = INVALID_HANDLE_VALUE;
  HANDLE connected = ManualEvent();
  HANDLE stop = ManualEvent();
  std::atomic<bool> stopped{false};
};

PipeListener::PipeListener() : impl_(std::make_unique<Impl>()) {}
PipeListener::~PipeListener() = default;

std::uint32_t PipeListener::Listen(const std::u16string& name, const PipeClients& clients) {
  if (!impl_->path.empty() || impl_->descriptor != nullptr) return kErrorGenFailure;
  if (impl_->connected == nullptr || impl_->stop == nullptr) return LastError();
  const wchar_t* descriptor = DescriptorText(clients.who);
  if (descriptor == nullptr) return kErrorInvalidParameter;
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor, SDDL_REVISION_1,
                                                              &impl_->descriptor, nullptr)) {
    return LastError();
  }
  impl_->path = u"\\\\.\\pipe\\" + name;
  // A pipe that exists already belongs to another server. The first-instance flag says so
  // too, where the system honours it.
  if (::WaitNamedPipeW(Wide(impl_->path), 1) || ::GetLastError() != ERROR_FILE_NOT_FOUND) {
    impl_->path.clear();
    return kErrorAccessDenied;
  }
  const std::uint32_t error = impl_->CreateInstance(true);
  if (error != kPipeOk) impl_->path.clear();
  return error;
}

std::string PipeListener::Location() const {
  return ToAnsi(impl_->path.data(), impl_->path.size());
}

std::uint32_t PipeListener::Accept(Pipe& client) {
  for (;;) {
    if (impl_->stopped) return kErrorOperationAborted;
    if (impl_->path.empty()) return kErrorPipeNotConnected;
    if (impl_->pending == INVALID_HANDLE_VALUE) {
      const std::uint32_t error = impl_->CreateInstance(false);
      if (error != kPipeOk) return error;
    }
    OVERLAPPED call{};
    call.hEvent = impl_->connected;
    ::ResetEvent(impl_->connected);
    std::uint32_t error = kPipeOk;
    if (!::ConnectNamedPipe(impl_->pending, &call)) {
      error = ::GetLastError();
      if (error == ERROR_IO_PENDING) {
        HANDLE waits[2] = {impl_->connected, impl_->stop};
        DWORD ignored = 0;
        if (::WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
          ::CancelIo(impl_->pending);
          ::GetOverlappedResult(impl_->pending, &call, &ignored, TRUE);
          return kErrorOperationAborted;
        }
        error =
            ::GetOverlappedResult(impl_->pending, &call, &ignored, TRUE) ? kPipeOk : LastError();
      } else if (error == ERROR_PIPE_CONNECTED) {
        error = kPipeOk;
      }
    }
    if (error == ERROR_NO_DATA) {
      // The client came and went before the connect finished: serve the next one.
      ::DisconnectNamedPipe(impl_->pending);
      continue;
    }
    if (error != kPipeOk) return error;
    client = Pipe(
        std::make_unique<Pipe::Impl>(std::exchange(impl_->pending, INVALID_HANDLE_VALUE), true));
    // Keep an instance listening, so that the next client finds the pipe busy at worst.
    impl_->CreateInstance(false);
    return kPipeOk;
  }
}

void PipeListener::Stop() {
  impl_->stopped = true;
  if (impl_->stop != nullptr) ::SetEvent(impl_->stop);
}

}  // namespace tarvimo::platform
