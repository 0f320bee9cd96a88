#include "plugin/message_pump.h"

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/host_window.h"
#include "platform/mutex.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "plugin/immortal.h"
#include "plugin/thread_start.h"
#include "util/message.h"

namespace tarvimo {
namespace {

struct VariableMessage {
  int32_t window;
  std::u16string text;
};

std::u16string VariableMessageUnits(const WString& variable, const WString& value) {
  return MessageAfter(kVariableMessageTag, {variable.View(), value.View()});
}

// What the pump thread and the unloading side share. The pump thread holds its own
// reference, so nothing it uses is freed under it when the unloading side does not wait
// for it to end.
struct PumpState {
  std::unique_ptr<platform::Semaphore> stop;
  std::unique_ptr<platform::Semaphore> messages;
  platform::Mutex queue_mutex;
  std::deque<VariableMessage> queue;
  // Held by the pump thread while it takes and sends a message: whoever holds it knows the
  // pump thread is waiting, not sending.
  platform::Mutex busy;
  std::atomic<bool> stopping{false};
  // True from the pump's start until its stop, which clears it under the queue's mutex before
  // it delivers what is left: a message is either queued before that and delivered, or
  // refused.
  bool accepting = false;  // guarded by queue_mutex
  // A message the pump has taken counts as pending until the window has it: a host that
  // waits for no pending message then knows every message has arrived.
  int32_t in_delivery = 0;  // guarded by queue_mutex

  // Takes the first message; `pending` keeps it counted until DeliveryDone.
  bool Queue(VariableMessage message) {
    std::lock_guard<platform::Mutex> lock(queue_mutex);
    if (!accepting) return false;
    queue.push_back(std::move(message));
    return true;
  }

  void SetAccepting(bool value) {
    std::lock_guard<platform::Mutex> lock(queue_mutex);
    accepting = value;
  }

  std::optional<VariableMessage> TakeFirst(bool pending = false) {
    std::lock_guard<platform::Mutex> lock(queue_mutex);
    if (queue.empty()) return std::nullopt;
    VariableMessage first = std::move(queue.front());
    queue.pop_front();
    if (pending) in_delivery = 1;
    return first;
  }

  void DeliveryDone() {
    std::lock_guard<platform::Mutex> lock(queue_mutex);
    in_delivery = 0;
  }
};

struct Pump {
  std::atomic<int32_t> running{0};
  std::shared_ptr<PumpState> state;
  std::unique_ptr<platform::Thread> thread;
};

// Outlives the exit handlers: a process that exits with the module loaded still stops the
// pump and delivers what is queued.
Pump& ThePump() {
  return Immortal<Pump>();
}

void Deliver(const VariableMessage& message) {
  // A window of 0 or an invalid one fails the send; the message is lost, the pump goes on.
  platform::SendCopyData(message.window, message.text.data(), message.text.size());
}

// Waits for the next message and sends it; false once the pump is told to stop.
bool PumpNext(PumpState& state) {
  if (platform::Semaphore::WaitEither(*state.stop, *state.messages) == 0) return false;
  std::lock_guard<platform::Mutex> sending(state.busy);
  if (state.stopping) return false;
  if (auto message = state.TakeFirst(true)) {
    Deliver(*message);
    state.DeliveryDone();
  }
  return true;
}

void PumpLoop(const std::shared_ptr<PumpState>& state) {
  while (PumpNext(*state)) {
  }
  // The unloading side ends this thread here, where it holds nothing.
  platform::ParkUntilEnded();
}

}  // namespace

WString VariableMessageText(const WString& variable, const WString& value) {
  return WString(VariableMessageUnits(variable, value));
}

bool QueueVariableMessage(int32_t window, const WString& variable, const WString& value) {
  Pump& pump = ThePump();
  std::shared_ptr<PumpState> state = std::atomic_load(&pump.state);
  if (pump.running.load() == 0 || !state) return false;
  if (!state->Queue(VariableMessage{window, VariableMessageUnits(variable, value)})) return false;
  state->messages->Release();
  return true;
}

int32_t QueuedMessageCount() {
  Pump& pump = ThePump();
  std::shared_ptr<PumpState> state = std::atomic_load(&pump.state);
  if (!state) return 0;
  std::lock_guard<platform::Mutex> lock(state->queue_mutex);
  return static_cast<int32_t>(state->queue.size()) + state->in_delivery;
}

void StartMessagePump() {
  Pump& pump = ThePump();
  auto state = std::make_shared<PumpState>();
  std::tie(state->stop, state->messages) = platform::Semaphore::MakePair(0, 1, 0, INT32_MAX);
  std::atomic_store(&pump.state, state);
  pump.thread = StartSuspendedWithRetries([state] { PumpLoop(state); });
  if (!pump.thread || !state->stop->IsValid() || !state->messages->IsValid()) {
    pump.thread.reset();
    pump.running = 0;
    return;
  }
  pump.thread->SetTimeCritical();
  state->SetAccepting(true);
  pump.thread->Resume();
  pump.running = 1;
}

void StopMessagePump() {
  Pump& pump = ThePump();
  std::shared_ptr<PumpState> state = std::atomic_load(&pump.state);
  if (!state) return;
  pump.running = 0;
  state->SetAccepting(false);
  if (pump.thread) {
    pump.thread->EndWhenParked();
    state->stopping = true;
    state->stop->Release();
    // The pump may be inside a send to a window of this very thread, which then has to
    // handle that message before the pump lets go.
    state->busy.LockHandlingSentMessages();
    state->busy.unlock();
    pump.thread->FinishBeforeUnload();
    pump.thread.reset();
  }
  while (auto message = state->TakeFirst()) Deliver(*message);
  std::atomic_store(&pump.state, std::shared_ptr<PumpState>());
}

}  // namespace tarvimo
