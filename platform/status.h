// What a platform call did: succeeded, or failed with its reason. A failure names what failed
// (the call, such as "open" or "read"), the system's error code (errno on Linux, GetLastError
// on Windows; zero when the system reported none) or, where the system reported nothing, why
// the call refused, and the path it concerned when the call knows one.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace tarvimo::platform {

class [[nodiscard]] Status {
 public:
  // Success.
  Status() = default;
  // A call that the system failed with `systemCode`.
  static Status SystemError(const char* operation, std::uint32_t systemCode,
                            std::u16string path = {}) {
    return Status(operation, systemCode, nullptr, std::move(path));
  }
  // A call that refused without a system error, such as a file of the wrong kind: `why` is a
  // static text.
  static Status Refused(const char* operation, const char* why, std::u16string path = {}) {
    return Status(operation, 0, why, std::move(path));
  }

  bool ok() const { return operation_ == nullptr; }
  explicit operator bool() const { return ok(); }
  // Empty on success.
  const char* Operation() const { return operation_ != nullptr ? operation_ : ""; }
  std::uint32_t SystemCode() const { return code_; }
  const std::u16string& Path() const { return path_; }
  // The same failure, with the path when it had none.
  Status OrAt(const std::u16string& path) && {
    if (!ok() && path_.empty()) path_ = path;
    return std::move(*this);
  }
  // The reason in words, without the path: "open: Permission denied"; empty on success.
  std::string Reason() const;

 private:
  Status(const char* operation, std::uint32_t code, const char* why, std::u16string path)
      : operation_(operation), why_(why), code_(code), path_(std::move(path)) {}

  const char* operation_ = nullptr;
  const char* why_ = nullptr;
  std::uint32_t code_ = 0;
  std::u16string path_;
};

// The system's text for one of its error codes (strerror, FormatMessage), without a final
// full stop or line end.
std::string SystemErrorText(std::uint32_t systemCode);

inline std::string Status::Reason() const {
  if (ok()) return {};
  return std::string(operation_) + ": " + (why_ != nullptr ? why_ : SystemErrorText(code_));
}

}  // namespace tarvimo::platform
