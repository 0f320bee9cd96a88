// A module built from the framework with test commands of its own, so that dispatch,
// outputs, exceptions and the manifest are tested through real exports.
#ifdef _WIN32
#include <windows.h>
// after windows.h
#include <comdef.h>
#endif

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/com.h"
#include "platform/thread.h"
#include "plugin/command_context.h"
#include "plugin/immortal.h"
#include "plugin/module.h"
#include "plugin/thread_start.h"

namespace tarvimo {
namespace {

WString Arg(CommandContext& context, const char16_t* name) {
  return context.GetArg(name).value_or(WString());
}

// Echo: copies "value" to the variable named by "result", returns "code".
void DescribeEcho(CommandRegistration& r) {
  r.AddParam(u"Value", u"Text to copy.", 0, 0, kParamIn, 1, u"fallback", u"");
  r.AddParam(u"Code", u"Code to return.", 0, 0, kParamIn, 1, u"0", u"");
  r.AddParam(u"Result", u"The copied text.", 0, 0, kParamOut, 0, u"", u"");
  r.AddParam(u"Required", u"Has no default.", 0, 0, kParamIn, 0, u"", u"");
}
int32_t Echo(PluginInstance&, CommandContext& context) {
  context.SetOutput(u"result", Arg(context, u"value"));
  int32_t missing = 0;
  context.GetArg(u"required", &missing);
  context.SetOutput(u"missing", missing);
  return ParseDecimal(Arg(context, u"code"));
}

// The read command of the manifest example: async-only, outputs 7.
void DescribeReadMemory(CommandRegistration& r) {
  r.AddParam(u"address", u"Address to read from.", 0, 0, kParamIn, 0, u"", u"0 or greater");
  r.AddParam(u"result", u"The value of the specified memory address.", 0, 0, kParamOut, 0, u"",
             u"");
}
int32_t ReadMemory(PluginInstance&, CommandContext& context) {
  context.SetOutput(u"result", 7);
  return 0;
}

int32_t SetTwice(PluginInstance&, CommandContext& context) {
  context.SetOutput(u"first", u"one");
  context.SetOutput(u"second", u"two");
  context.SetOutput(u"first", u"three");
  return 0;
}

int32_t ThrowInteger(PluginInstance&, CommandContext&) {
  throw 42;
}
int32_t ThrowCom(PluginInstance&, CommandContext&) {
#ifdef _WIN32
  throw _com_error(E_FAIL);  // the platform's own COM error type
#else
  throw platform::ComError(-2147467259);
#endif
}
int32_t Bare(PluginInstance&, CommandContext&) {
  return 5;
}

void DescribeIndexed(CommandRegistration& r) {
  r.AddParam(u"item_", u"Items.", 0, 1, kParamIn, 0, u"", u"");
}
// Joins "name=value" of every indexed item argument.
int32_t Indexed(PluginInstance&, CommandContext& context) {
  WString joined;
  auto it = context.FirstIndexedArg(u"item_");
  while (it && it->Live()) {
    WString name = context.NextIndexedArg(*it);
    joined += name + u"=" + Arg(context, name.Data()) + u";";
  }
  if (it) joined += u"[" + context.NextIndexedArg(*it) + u"]";  // ended: ""
  context.SetOutput(u"result", joined);
  return 0;
}

void DescribePath(CommandRegistration& r) {
  r.AddParam(u"File", u"A file.", 1, 0, kParamIn, 0, u"", u"");
  r.AddParam(u"Other", u"Not a file.", 0, 0, kParamIn, 0, u"", u"");
}
int32_t Path(PluginInstance&, CommandContext& context) {
  context.SetOutput(u"result", Arg(context, u"file") + u"|" + Arg(context, u"other"));
  return 0;
}

// Block waits until Release lets it go (or "ms" pass), so tests can hold commands running.
// The gate outlives the exit handlers: a condition variable destroyed while a command waits
// on it would hold up a process that exits with commands still running.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  int permits = 0;
};

int32_t Block(PluginInstance&, CommandContext& context) {
  Gate& gate = Immortal<Gate>();
  std::unique_lock<std::mutex> lock(gate.mutex);
  bool released =
      gate.cv.wait_for(lock, std::chrono::milliseconds(ParseDecimal(Arg(context, u"ms"))),
                       [&] { return gate.permits > 0; });
  if (released) --gate.permits;
  context.SetOutput(u"result", Arg(context, u"tag"));
  return released ? 0 : 1;
}

int32_t Release(PluginInstance&, CommandContext& context) {
  Gate& gate = Immortal<Gate>();
  {
    std::lock_guard<std::mutex> lock(gate.mutex);
    gate.permits += ParseDecimal(Arg(context, u"count"));
  }
  gate.cv.notify_all();
  return 0;
}

// Assigns 1, 2, ... "n" to the variable named by "result", one message each, in order.
int32_t Count(PluginInstance&, CommandContext& context) {
  const int32_t n = ParseDecimal(Arg(context, u"n"));
  for (int32_t i = 1; i <= n; ++i) context.SetOutput(u"result", i);
  return 0;
}

int32_t RefuseThreads(PluginInstance&, CommandContext& context) {
  RefuseThreadStartsForTesting(ParseDecimal(Arg(context, u"count")));
  return 0;
}

// Makes the system refuse the next `count` calls that the unload queues to the pump thread.
int32_t RefuseQueuedCalls(PluginInstance&, CommandContext& context) {
  platform::RefuseQueuedCallsForTesting(ParseDecimal(Arg(context, u"count")));
  return 0;
}

// Assigns its output, then makes the next `count` assignments fail as an allocation failure
// would: with 1, the report of its own result is the one that fails.
int32_t FailAssignments(PluginInstance&, CommandContext& context) {
  context.SetOutput(u"result", u"before");
  FailAssignmentsForTesting(ParseDecimal(Arg(context, u"count")));
  return 0;
}

void DescribeEleven(CommandRegistration& r) {
  r.AddError(11, u"Eleven, first & <older>.");
}
void DescribeElevenAgain(CommandRegistration& r) {
  r.AddError(12, u"Twelve.");
  r.AddError(11, u"Eleven, later.");
}

}  // namespace

RegistrationList CreateModuleRegistrations() {
  RegistrationList list;
  AddPluginProperties(list);
  AddCommand(list, u"Echo", DescribeEcho, u"Copies a value.", Echo, 0);
  AddCommand(list, u"ReadMemory", DescribeReadMemory,
             u"Read the contents of the security devices's memory.", ReadMemory, 1);
  AddCommand(list, u"SetTwice", nullptr, u"", SetTwice, 0);
  AddCommand(list, u"ThrowInteger", nullptr, u"", ThrowInteger, 0);
  AddCommand(list, u"ThrowCom", nullptr, u"", ThrowCom, 0);
  AddCommand(list, u"Indexed", DescribeIndexed, u"", Indexed, 0);
  AddCommand(list, u"Path", DescribePath, u"", Path, 0);
  AddCommand(list, u"Block", nullptr, u"", Block, 0);
  AddCommand(list, u"Release", nullptr, u"", Release, 0);
  AddCommand(list, u"Count", nullptr, u"", Count, 0);
  AddCommand(list, u"RefuseThreads", nullptr, u"", RefuseThreads, 0);
  AddCommand(list, u"FailAssignments", nullptr, u"", FailAssignments, 0);
  AddCommand(list, u"RefuseQueuedCalls", nullptr, u"", RefuseQueuedCalls, 0);
  AddCommand(list, u"Eleven", DescribeEleven, u"", Bare, 0);
  AddCommand(list, u"ElevenAgain", DescribeElevenAgain, u"", Bare, 0);
  list.push_back(std::make_unique<HandlerRegistration>(u"Bare", Bare, 1));
  return list;
}

}  // namespace tarvimo
