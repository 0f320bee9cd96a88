#include "plugin/runtime.h"

namespace tarvimo {

// No command runs on a worker thread yet, and nothing is queued.
int32_t PendingCommandCount() {
  return 0;
}
int32_t PendingMessageCount() {
  return 0;
}

}  // namespace tarvimo
