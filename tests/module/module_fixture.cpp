/*
 * Converts between UTF-16 strings and the BSTRs that the module's exports exchange, and collects
 * the messages that the module sends to a host window. Each wrapper allocates its input, calls the
 * export, frees the input and takes over any string returned. The window's callback and the test
 * thread share the recorded list and the hold flag under one mutex and one condition variable.
 */
#include "tests/module/module_fixture.h"

#include <chrono>

#include "platform/bstr.h"
#include "plugin/message_pump.h"
#include "util/message.h"

namespace tarvimo::testing {
namespace {

// The caller owns the result and must release it, which the wrappers do through TakeBstr.
TarvimoBstr NewBstr(const std::u16string& text) {
  return reinterpret_cast<TarvimoBstr>(
      platform::SysAlloc(text.data(), static_cast<uint32_t>(text.size())));
}

// Copies the text before freeing it, so the argument must not be used afterwards. A null BSTR
// takes the u"" branch, because a string must not be built from a null pointer.
std::u16string TakeBstr(TarvimoBstr text) {
  auto* units = reinterpret_cast<platform::Bstr>(text);
  std::u16string out(units == nullptr ? u"" : units, platform::SysLength(units));
  platform::SysFree(units);
  return out;
}

}  // namespace

// The exports are assigned in the body because the base class is initialised before library_,
// which they are looked up in.
LoadedModule::LoadedModule(const std::string& file) : library_(platform::ExecutableDir() + file) {
  static_cast<PluginExports&>(*this) = PluginExports::From(library_);
}

GetResult LoadedModule::Get(const std::u16string& name) const {
  TarvimoBstr value = nullptr;
  int32_t rc = get(Host(name), &value);
  return {rc, TakeBstr(value)};
}

int32_t LoadedModule::Set(const std::u16string& name, const std::u16string& value) const {
  TarvimoBstr text = NewBstr(value);
  int32_t rc = set(Host(name), text);
  // Called only to free the input; the copy it returns is dropped.
  TakeBstr(text);
  return rc;
}

int32_t LoadedModule::OnLoad(const std::u16string& alias) const {
  return on_load(Host(alias));
}
int32_t LoadedModule::OnUnload(const std::u16string& alias) const {
  return on_unload(Host(alias));
}

int32_t LoadedModule::Dispatch(const std::u16string& command) const {
  TarvimoBstr text = NewBstr(command);
  int32_t rc = dispatch(text);
  TakeBstr(text);
  return rc;
}

std::pair<int32_t, std::u16string> LoadedModule::DispatchSync(const std::u16string& command) const {
  TarvimoBstr text = NewBstr(command);
  TarvimoBstr result = nullptr;
  int32_t rc = dispatch_sync(text, &result);
  TakeBstr(text);
  return {rc, TakeBstr(result)};
}

// The callback uses this object's members, so the window is created after them and, being declared
// last, is destroyed before them.
RecordingWindow::RecordingWindow() {
  window_ = platform::HostWindow::Create([this](const std::u16string& text) {
    const std::u16string tag = kVariableMessageTag;
    // substr throws when its start lies past the end, so a text shorter than the tag becomes an
    // empty message and the checks below report it.
    WString message(text.substr(std::min(text.size(), tag.size())));
    EXPECT_EQ(text.substr(0, tag.size()), tag);
    EXPECT_EQ(GetMessageItemCount(message), 2);
    std::unique_lock<std::mutex> lock(mutex_);
    received_.emplace_back(std::u16string(GetMessageItem(message, 0).View()),
                           std::u16string(GetMessageItem(message, 1).View()));
    // Notifies before the hold, so that WaitFor can see a message whose sender is still kept
    // waiting. The wait below releases the mutex meanwhile.
    arrived_.notify_all();
    arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return !hold_; });
    return 1;
  });
  if (!window_) throw std::runtime_error("no host window");
}

std::vector<std::pair<std::u16string, std::u16string>> RecordingWindow::WaitFor(size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // On a timeout the shorter list is returned, so the caller has to check what it got.
  arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
  return received_;
}

std::vector<std::pair<std::u16string, std::u16string>> RecordingWindow::Received() {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

void RecordingWindow::HoldNext() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
}

void RecordingWindow::Let() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = false;
  }
  // Wakes all waiters, since held callbacks and WaitFor share this condition variable.
  arrived_.notify_all();
}

void ModuleTest::SetUp() {
  module_ = std::make_unique<LoadedModule>();
  ASSERT_TRUE(module_->ok()) << module_->error();
  ASSERT_NE(module_->get, nullptr);
}

}  // namespace tarvimo::testing
