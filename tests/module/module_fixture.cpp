#include "tests/module/module_fixture.h"

#include "platform/bstr.h"

namespace tarvimo::testing {
namespace {

TarvimoBstr NewBstr(const std::u16string& text) {
  return reinterpret_cast<TarvimoBstr>(
      platform::SysAlloc(text.data(), static_cast<uint32_t>(text.size())));
}

std::u16string TakeBstr(TarvimoBstr text) {
  auto* units = reinterpret_cast<platform::Bstr>(text);
  std::u16string out(units == nullptr ? u"" : units, platform::SysLength(units));
  platform::SysFree(units);
  return out;
}

}  // namespace

LoadedModule::LoadedModule(const std::string& file) : library_(platform::ExecutableDir() + file) {
  get = reinterpret_cast<TarvimoGetFn>(library_.Symbol("Get"));
  set = reinterpret_cast<TarvimoSetFn>(library_.Symbol("Set"));
  on_load = reinterpret_cast<TarvimoAliasFn>(library_.Symbol("OnLoad"));
  on_unload = reinterpret_cast<TarvimoAliasFn>(library_.Symbol("OnUnload"));
  dispatch = reinterpret_cast<TarvimoDispatchFn>(library_.Symbol("Dispatch"));
  dispatch_sync = reinterpret_cast<TarvimoDispatchSyncFn>(library_.Symbol("DispatchSync"));
}

GetResult LoadedModule::Get(const std::u16string& name) const {
  TarvimoBstr value = nullptr;
  int32_t rc = get(Host(name), &value);
  return {rc, TakeBstr(value)};
}

int32_t LoadedModule::Set(const std::u16string& name, const std::u16string& value) const {
  TarvimoBstr text = NewBstr(value);
  int32_t rc = set(Host(name), text);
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

void ModuleTest::SetUp() {
  module_ = std::make_unique<LoadedModule>();
  ASSERT_TRUE(module_->ok()) << module_->error();
  ASSERT_NE(module_->get, nullptr);
}

}  // namespace tarvimo::testing
