// Fiber-local storage: its callback runs on a thread as the thread ends, for the value that
// thread stored. The callback is NTAPI, so each value is boxed with the slot's cleanup.
#include "platform/thread_exit.h"

#include <windows.h>

#include <new>

namespace tarvimo::platform {
namespace {

struct Box {
  ThreadExitSlot::Cleanup cleanup;
  void* value;
};

VOID NTAPI RunCleanup(PVOID data) {
  Box* box = static_cast<Box*>(data);
  if (box == nullptr) return;
  if (box->value != nullptr) box->cleanup(box->value);
  delete box;
}

}  // namespace

ThreadExitSlot::ThreadExitSlot(Cleanup cleanup) : key_(0), valid_(false), cleanup_(cleanup) {
  const DWORD index = FlsAlloc(RunCleanup);
  valid_ = index != FLS_OUT_OF_INDEXES;
  key_ = index;
}

// FlsFree hands every value still stored to the cleanup, on this thread, while the module's
// code is still mapped: no thread that ends later calls into an unloaded module.
ThreadExitSlot::~ThreadExitSlot() {
  if (valid_) FlsFree(static_cast<DWORD>(key_));
}

void* ThreadExitSlot::Get() const {
  if (!valid_) return nullptr;
  const Box* box = static_cast<const Box*>(FlsGetValue(static_cast<DWORD>(key_)));
  return box == nullptr ? nullptr : box->value;
}

bool ThreadExitSlot::Set(void* value) {
  if (!valid_) return false;
  if (Box* box = static_cast<Box*>(FlsGetValue(static_cast<DWORD>(key_)))) {
    box->value = value;
    return true;
  }
  Box* box = new (std::nothrow) Box{cleanup_, value};
  if (box == nullptr) return false;
  if (FlsSetValue(static_cast<DWORD>(key_), box) != 0) return true;
  delete box;
  return false;
}

}  // namespace tarvimo::platform
