#include "plugin/dispatcher.h"

#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/com.h"
#include "platform/file.h"
#include "platform/semaphore.h"
#include "platform/thread.h"
#include "platform/tick.h"
#include "plugin/command_context.h"
#include "plugin/command_text.h"
#include "plugin/error_codes.h"
#include "plugin/immortal.h"
#include "plugin/monikers.h"
#include "plugin/plugin_instance.h"
#include "plugin/properties.h"
#include "plugin/registry.h"
#include "plugin/thread_start.h"

namespace tarvimo {
namespace {

using ThreadTable = IdMap<std::shared_ptr<platform::Thread>>;

struct Call;

// At most this many command threads run at once. Every command still has a thread of its
// own while it runs, but a burst of commands beyond the limit waits here, in dispatch
// order, and a finishing thread takes the next one instead of ending. Otherwise each call of
// a burst holds a thread while it waits for the device, and a few thousand of them exhaust
// what the process may have: the address space of a 32-bit host, the descriptors of Wine.
constexpr size_t kMaxCommandThreads = 64;

struct Backlog {
  std::mutex mutex;  // held only to read or change the fields below
  // A list, which holds no memory while empty: the module may be unloaded with this never
  // destroyed.
  std::list<std::shared_ptr<Call>> waiting;
  size_t threads = 0;  // command threads started and not yet ending
  // Calls whose threads have left the thread table and not yet queued their result: they
  // still count as pending, so that no pending call means every result is queued.
  size_t reporting = 0;
};

// Outlives the exit handlers: threads finishing while the process exits still use it.
struct ThreadTableSlot {
  std::shared_ptr<ThreadTable> table;
  Backlog backlog;
};

Backlog& TheBacklog() {
  return Immortal<ThreadTableSlot>().backlog;
}

std::shared_ptr<ThreadTable>& ThreadTableRef() {
  return Immortal<ThreadTableSlot>().table;
}

std::shared_ptr<ThreadTable> Threads() {
  return std::atomic_load(&ThreadTableRef());
}

// Everything a worker thread needs; shared with the dispatching thread until it starts.
struct Call {
  std::optional<CommandContext> context;     // held in the call's own block
  std::shared_ptr<PluginInstance> instance;  // kept alive while the command runs
  CommandHandler handler = nullptr;
  platform::Semaphore* done = nullptr;  // a synchronous caller waits for it
  // The worker's key in the thread table, set before the thread is resumed. Carried here
  // rather than read from thread-local storage, whose blocks in a loaded library are freed
  // by the C library at thread exit without a synchronisation the race detector can see.
  uint32_t threadId = 0;
};

int32_t RunHandler(Call& call) {
  try {
    return call.handler(*call.instance, *call.context);
  } catch (...) {
    return platform::IsComError(std::current_exception()) ? kComException : kUnknownException;
  }
}

// Reporting allocates (the variable message, the result text); a result that cannot be
// reported is dropped, so that no exception leaves a worker or reaches the host.
void Report(CommandContext& context, int32_t code) noexcept {
  try {
    context.ReportResult(code);
  } catch (...) {
  }
}

void EndCall(Call& call) {
  call.context.reset();
  call.instance.reset();  // the thread may go on with other calls: the alias is not its
  if (call.done != nullptr) call.done->Release();
}

// Called by the thread's last call before it reports: from here on an unload no longer ends
// the thread, and the thread keeps the module mapped until it has left it. The host may
// unload as soon as it sees the result, and terminating the thread while it reports (or
// frees what it reported) would leave the locks it holds, the heap's among them, held for
// ever.
void LeaveThreadTable(uint32_t threadId) {
  auto threads = Threads();
  const auto key = static_cast<int32_t>(threadId);
  if (threads) {
    if (auto self = threads->Find(key)) (*self)->HoldModuleUntilExit();
  }
  {
    Backlog& backlog = TheBacklog();
    std::lock_guard<std::mutex> lock(backlog.mutex);
    ++backlog.reporting;
  }
  if (threads) threads->Take(key);
}

void ReportedAfterLeaving() {
  Backlog& backlog = TheBacklog();
  std::lock_guard<std::mutex> lock(backlog.mutex);
  --backlog.reporting;
}

// A thread that left the thread table before the unload still queues its result, and the
// pump, stopped next, still delivers it. The wait is bounded: on Windows such a thread holds
// the module, so none is left when the unload runs, and on Linux it needs only moments.
void AwaitResultsOfLeavingThreads() {
  constexpr int kPatienceMs = 2000;
  Backlog& backlog = TheBacklog();
  for (int waited = 0; waited < kPatienceMs; ++waited) {
    {
      std::lock_guard<std::mutex> lock(backlog.mutex);
      if (backlog.reporting == 0) return;
    }
    platform::SleepMs(1);
  }
}

// The next waiting call for a thread that has finished one; null, and the thread no longer
// counts as started, when none waits.
std::shared_ptr<Call> NextWaitingCall() {
  Backlog& backlog = TheBacklog();
  std::lock_guard<std::mutex> lock(backlog.mutex);
  if (backlog.waiting.empty()) {
    --backlog.threads;
    return nullptr;
  }
  std::shared_ptr<Call> next = std::move(backlog.waiting.front());
  backlog.waiting.pop_front();
  return next;
}

// Runs the call it was started for, then the calls waiting for a thread, each reported and
// ended before the next begins.
void Work(std::shared_ptr<Call> call) {
  const uint32_t threadId = call->threadId;
  platform::ComInitialize();
  while (call) {
    const int32_t code = RunHandler(*call);
    std::shared_ptr<Call> next = NextWaitingCall();
    if (!next) LeaveThreadTable(threadId);
    Report(*call->context, code);
    if (!next) ReportedAfterLeaving();
    EndCall(*call);
    call = std::move(next);
  }
  platform::ComUninitialize();
}

// Queues the call when the command threads are at their limit; false when it is to have a
// thread of its own, which then counts as started.
bool WaitForAThread(const std::shared_ptr<Call>& call) {
  Backlog& backlog = TheBacklog();
  std::lock_guard<std::mutex> lock(backlog.mutex);
  if (backlog.threads < kMaxCommandThreads) {
    ++backlog.threads;
    return false;
  }
  backlog.waiting.push_back(call);
  return true;
}

void ForgetStartedThread() {
  Backlog& backlog = TheBacklog();
  std::lock_guard<std::mutex> lock(backlog.mutex);
  --backlog.threads;
}

// Starts the worker, or queues the call for one; false (after reporting kNoWorkerThread and ending
// the call) when no thread starts.
bool StartWorker(const std::shared_ptr<Call>& call) {
  auto threads = Threads();
  if (threads && WaitForAThread(call)) return true;
  std::shared_ptr<platform::Thread> thread;
  if (threads) {
    thread = StartSuspendedWithRetries([call] { Work(call); });
    if (!thread) ForgetStartedThread();
  }
  if (!thread) {
    Report(*call->context, kNoWorkerThread);
    EndCall(*call);
    return false;
  }
  call->threadId = thread->Id();
  threads->Insert(static_cast<int32_t>(call->threadId), thread);
  thread->Resume();
  return true;
}

// Parses and looks up the call, with the alias and the command normalised once, by the
// parse. Returns the framework code that refuses it, or 0 with the call ready to run.
int32_t Prepare(std::u16string_view text, bool sync, Call& call, int32_t* resultSink,
                ResultCollector* collector) {
  ParsedCommand parsed = ParseCommandText(text);
  const WString alias = std::move(parsed.alias);
  const WString command = std::move(parsed.command);
  call.context.emplace(std::move(parsed), collector, resultSink);
  call.instance = FindInstanceByKey(alias);
  if (!call.instance) return kAliasNotLoaded;
  int32_t asyncOnly = 0;
  const bool found = Registry().handlers.With(command.View(), [&](const HandlerEntry& entry) {
    call.handler = entry.handler;
    asyncOnly = entry.asyncOnly;
  });
  if (!found) return kNoSuchCommand;
  if (sync && asyncOnly) return kAsyncOnly;
  call.context->SetDescriptor(FindDescriptorByKey(command));
  if (const CommandDescriptor* descriptor = call.context->descriptor()) {
    ExpandFilespecArguments(*descriptor, call.context->arguments());
  }
  return 0;
}

}  // namespace

int32_t DispatchCommand(std::u16string_view text) {
  auto call = std::make_shared<Call>();
  if (int32_t refused = Prepare(text, false, *call, nullptr, nullptr)) {
    Report(*call->context, refused);
    return 0;
  }
  return StartWorker(call) ? 0 : kNoWorkerThread;
}

int32_t DispatchCommandSync(std::u16string_view text, WString& resultText, bool& resultTextSet) {
  int32_t code = 0;
  ResultCollector collector;
  auto call = std::make_shared<Call>();
  resultTextSet = false;
  if (int32_t refused = Prepare(text, true, *call, &code, &collector)) return refused;
  platform::Semaphore done(0, 1);
  call->done = &done;
  StartWorker(call);
  call.reset();
  done.Wait();
  resultText = collector.ResultText();
  resultTextSet = true;
  return code;
}

int32_t RunningCommandCount() {
  auto threads = Threads();
  if (!threads) return 0;
  Backlog& backlog = TheBacklog();
  std::lock_guard<std::mutex> lock(backlog.mutex);
  return static_cast<int32_t>(threads->Count() + backlog.waiting.size() + backlog.reporting);
}

void StartThreadTable() {
  std::atomic_store(&ThreadTableRef(), std::make_shared<ThreadTable>());
}

void EndRunningCommands() {
  auto threads = Threads();
  if (!threads) return;
  // Calls still waiting for a thread end unrun and, as terminated ones, report nothing; a
  // synchronous caller learns that its call could not run.
  std::list<std::shared_ptr<Call>> unrun;
  {
    Backlog& backlog = TheBacklog();
    std::lock_guard<std::mutex> lock(backlog.mutex);
    unrun.swap(backlog.waiting);
  }
  for (const std::shared_ptr<Call>& call : unrun) {
    if (call->done != nullptr) Report(*call->context, kNoWorkerThread);
    EndCall(*call);
  }
  // A command waiting for a device store's lock that another process holds ends at once.
  platform::EndLockWaits();
  while (auto entry = threads->TakeFirst()) entry->second->Terminate();
  AwaitResultsOfLeavingThreads();
  std::atomic_store(&ThreadTableRef(), std::shared_ptr<ThreadTable>());
}

}  // namespace tarvimo
