// Command dispatch through the exports of a module of test commands, with a real host
// window receiving the variable messages.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "platform/bstr.h"
#include "platform/tick.h"
#include "tests/module/module_fixture.h"
#include "tests/support/hang_guard.h"
#include "util/message.h"

namespace tarvimo::testing {
namespace {

using Assignments = std::vector<std::pair<std::u16string, std::u16string>>;

#ifndef _WIN32
int ProcessThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}
#endif

std::u16string Command(const std::u16string& head, std::initializer_list<WString> items) {
  return head + std::u16string(EncodeMessage(items).View());
}

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<LoadedModule>(TestModuleFileName());
    ASSERT_TRUE(module_->ok()) << module_->error();
    window_ = std::make_unique<RecordingWindow>();
    ASSERT_EQ(module_->Set(u"Plugin_Window", WString::Formatted(u"%d", window_->Handle()).Data()),
              0);
    ASSERT_EQ(module_->OnLoad(u"myAlias"), 0);
  }

  // Waits until no command runs and no message is queued (bounded: a guard against hangs).
  void Drain() {
    for (int i = 0; i < 2000; ++i) {
      if (module_->Get(u"Plugin_Commands_Pending").rc == 0 &&
          module_->Get(u"Plugin_Messages_Pending").rc == 0) {
        return;
      }
      platform::SleepMs(5);
    }
    FAIL() << "commands or messages still pending";
  }

  void TearDown() override {
    if (module_) Drain();
    module_.reset();  // unload before the window goes
  }

  std::unique_ptr<LoadedModule> module_;
  std::unique_ptr<RecordingWindow> window_;
};

TEST_F(DispatchTest, AsyncOutputsArriveBeforeTheResultCode) {
  EXPECT_EQ(module_->Dispatch(
                Command(u"myAlias.readMemory, ", {u"r", u"address", u"3", u"result", u"v"})),
            0);
  EXPECT_EQ(window_->WaitFor(2), (Assignments{{u"v", u"7"}, {u"r", u"0"}}));
}

TEST_F(DispatchTest, SyncCollectsOutputsIntoTheResultText) {
  auto [code, text] =
      module_->DispatchSync(Command(u"myAlias.echo,", {u"r", u"value", u"7", u"result", u"v"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text,
            u"0000000002"
            u"0000000001v"
            u"00000000017");

  std::tie(code, text) =
      module_->DispatchSync(Command(u"myalias.SetTwice,", {u"r", u"first", u"a", u"second", u"b"}));
  EXPECT_EQ(code, 0);
  EXPECT_EQ(text, std::u16string(EncodeMessage({u"a", u"three", u"b", u"two"}).View()))
      << "one pair per variable, last value, most recently assigned first";

  std::tie(code, text) = module_->DispatchSync(Command(u"myAlias.Bare,", {u"r"}));
  EXPECT_EQ(code, -5);
  EXPECT_TRUE(window_->Received().empty()) << "a synchronous call sends nothing to the window";
}

TEST_F(DispatchTest, FrameworkCodesThroughBothExports) {
  struct Case {
    std::u16string head;
    int32_t code;
  } cases[] = {
      {u"other.echo,", -2},
      {u"myAlias.nothing,", -3},
      {u"myAlias.ReadMemory,", -5},
      {u"myAlias.ThrowInteger,", -1},
      {u"myAlias.ThrowCom,", -4},
      {u" myalias . echo ,", 0},
      {u"\v\fmyalias\f\v.\v\fecho\f\v,", 0},
      {u"myAlias.Bare,", -5},
      {u"myAlias.Eleven,", 5},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(module_->DispatchSync(Command(c.head, {u"r"})).first, c.code)
        << WString(c.head).Narrow();
  }
  Assignments expected;
  for (const Case& c : cases) {
    if (c.code == -5) continue;  // async-only commands run through Dispatch
    EXPECT_EQ(module_->Dispatch(Command(c.head, {u"r"})), 0);
    expected.emplace_back(u"r", std::u16string(WString::Formatted(u"%d", c.code).View()));
  }
  Assignments got = window_->WaitFor(expected.size());
  // Calls run on threads of their own: their results arrive in any order.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST_F(DispatchTest, RefusedSyncCallsLeaveTheResultAlone) {
  for (const char16_t* head : {u"nobody.echo,", u"myAlias.missing,", u"myAlias.readMemory,"}) {
    std::u16string text = Command(head, {u"r"});
    auto* command = reinterpret_cast<TarvimoBstr>(
        platform::SysAlloc(text.data(), static_cast<uint32_t>(text.size())));
    auto* result = reinterpret_cast<TarvimoBstr>(platform::SysAlloc(u"keep", 4));
    TarvimoBstr before = result;
    EXPECT_LT(module_->dispatch_sync(command, &result), 0);
    EXPECT_EQ(result, before);
    platform::SysFree(reinterpret_cast<platform::Bstr>(result));
    platform::SysFree(reinterpret_cast<platform::Bstr>(command));
  }
}

TEST_F(DispatchTest, ArgumentsDefaultsAndMissingFlags) {
  auto run = [&](std::initializer_list<WString> items) {
    return WString(module_->DispatchSync(Command(u"myAlias.echo,", items)).second);
  };
  WString text = run({u"r", u"result", u"v", u"missing", u"m"});
  EXPECT_EQ(GetMessageValue(text, u"v", u"?"), WString(u"fallback")) << "IN default";
  EXPECT_EQ(GetMessageValue(text, u"m", u"?"), WString(u"1")) << "required and absent";
  text = run({u"r", u" RESULT ", u"v", u"\v\frequired\f\v", u"", u"missing", u"m", u"value", u"1",
              u"\f\vvalue\v\f", u"2"});
  EXPECT_EQ(GetMessageValue(text, u"v", u"?"), WString(u"2"))
      << "a name given twice keeps the later";
  EXPECT_EQ(GetMessageValue(text, u"m", u"?"), WString(u"0"));
  text = run({u"r", u"result", u""});
  EXPECT_EQ(text, WString(u"0000000000")) << "an output without a variable is dropped";
}

TEST_F(DispatchTest, MalformedCommandTexts) {
  // A count of 5 over the 3 items r, a, 1: argument A is "1" and an empty one follows.
  std::u16string truncated =
      u"myAlias.echo,0000000005"
      u"0000000001r"
      u"0000000006result"
      u"0000000001x";
  EXPECT_EQ(module_->DispatchSync(truncated).second,
            u"0000000002"
            u"0000000001x"
            u"0000000008fallback");
  const char16_t* bad[] = {
      u"",
      u"myAlias",
      u"myAlias.echo",
      u"myAlias.echo,",
      u"myAlias.echo,   ",
      u"myAlias.echo,00000000",
      u"myAlias.echo,-000000003",
      u"myAlias.echo,+000000001000000001r",
      u"myAlias.echo,9999999999"
      u"9999999999x",
      u"myAlias.echo,0000000003"
      u"0000000001r"
      u"-000000005xx",
      u"myAlias.echo,00000000 1"
      u"0000000001r",
      u"myAlias.echo,000000000x",
      u"myAlias..echo,0000000001"
      u"0000000001r",
  };
  for (const char16_t* text : bad) {
    auto [code, result] = module_->DispatchSync(text);
    EXPECT_TRUE(code == 0 || code == -2 || code == -3) << WString(text).Narrow() << " -> " << code;
  }
  std::u16string with_null(
      u"myAlias.echo,0000000001"
      u"0000000001r");
  with_null.insert(5, 1, u'\0');
  EXPECT_EQ(module_->DispatchSync(with_null).first, -2) << "an embedded null stays in the alias";
  // A null command does nothing through either export, and *result keeps what it held.
  EXPECT_EQ(module_->dispatch(nullptr), 0);
  TarvimoBstr kept = reinterpret_cast<TarvimoBstr>(platform::SysAlloc(u"keep", 4));
  TarvimoBstr result = kept;
  EXPECT_EQ(module_->dispatch_sync(nullptr, &result), 0);
  EXPECT_EQ(result, kept);
  EXPECT_EQ(std::u16string(reinterpret_cast<platform::Bstr>(result)), u"keep");
  platform::SysFree(reinterpret_cast<platform::Bstr>(result));
  Drain();
  EXPECT_TRUE(window_->Received().empty());
}

TEST_F(DispatchTest, AliasWithoutDotIsTheWholeText) {
  EXPECT_EQ(module_->OnLoad(u"WHOLE"), 0);
  EXPECT_EQ(module_->DispatchSync(u"whole").first, -3) << "alias found, empty command";
}

TEST_F(DispatchTest, IndexedArgumentsWalkInTableOrder) {
  WString text(
      module_
          ->DispatchSync(Command(u"myAlias.indexed,", {u"r", u"item_2", u"b", u"item_1", u"a",
                                                       u"item_x", u"c", u"result", u"v"}))
          .second);
  WString joined = GetMessageValue(text, u"v", u"");
  // Every item_<digits> argument, each once, and "" from the ended iterator.
  EXPECT_NE(joined.Find(u"ITEM_1=a;"), -1) << joined.Narrow();
  EXPECT_NE(joined.Find(u"ITEM_2=b;"), -1) << joined.Narrow();
  EXPECT_EQ(joined.Find(u"ITEM_X"), -1);
  EXPECT_EQ(joined.Right(2), WString(u"[]"));
}

TEST_F(DispatchTest, PathMonikersExpandFileArgumentsWithOneBackslash) {
  ASSERT_EQ(module_->Set(u"Plugin_Moniker",
                         std::u16string(EncodeMessage({u"%docs%", u"c:\\docs", u"%slash%",
                                                       u"d:\\data\\", u"", u"ignored", u"%last%"})
                                            .View())),
            0);
  struct Case {
    const char16_t* value;
    const char16_t* expanded;
  } cases[] = {
      {u"%docs%file.txt", u"c:\\docs\\file.txt"},
      {u"%DOCS%\\file.txt", u"c:\\docs\\file.txt"},
      {u"%slash%file.txt", u"d:\\data\\file.txt"},
      {u"%slash%\\file.txt", u"d:\\data\\file.txt"},
      {u"%docs%", u"c:\\docs"},
      {u"x%docs%", u"x%docs%"},
      {u"%last%a", u"\\a"},
      {u"%doc", u"%doc"},
  };
  for (const Case& c : cases) {
    WString text(module_
                     ->DispatchSync(Command(u"myAlias.path,", {u"r", u"file", c.value, u"other",
                                                               c.value, u"result", u"v"}))
                     .second);
    EXPECT_EQ(GetMessageValue(text, u"v", u""), WString(c.expanded) + u"|" + c.value)
        << WString(c.value).Narrow();
  }
  EXPECT_EQ(module_->Get(u"Plugin_Moniker").rc, 1);
}

TEST_F(DispatchTest, PendingCountersFollowRunningCommands) {
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(module_->Dispatch(Command(u"myAlias.block,", {u"r", u"ms", u"20000"})), 0);
  }
  GetResult pending = module_->Get(u"Plugin_Commands_Pending");
  EXPECT_EQ(pending.rc, 2);
  EXPECT_EQ(pending.text, u"2");
  EXPECT_EQ(module_->DispatchSync(Command(u"myAlias.release,", {u"r", u"count", u"2"})).first, 0);
  EXPECT_EQ(window_->WaitFor(2), (Assignments{{u"r", u"0"}, {u"r", u"0"}}));
  Drain();
}

TEST_F(DispatchTest, EmptyResultVariableSendsOnlyOutputs) {
  EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"", u"result", u"v", u"value", u"x"})),
            0);
  EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"done"})), 0);
  Assignments got = window_->WaitFor(2);
  std::sort(got.begin(), got.end());  // two calls: either may finish first
  EXPECT_EQ(got, (Assignments{{u"done", u"0"}, {u"v", u"x"}}));
}

// Ten attempts at a worker thread: nine refused starts still run the command, ten give -6.
TEST_F(DispatchTest, NoWorkerThreadAfterTenAttemptsGivesMinusSix) {
  auto refuse = [&](const char16_t* count) {
    ASSERT_EQ(
        module_->DispatchSync(Command(u"myAlias.RefuseThreads,", {u"r", u"count", count})).first,
        0);
  };
  refuse(u"9");
  EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"r", u"value", u"x", u"result", u"v"})),
            0);
  EXPECT_EQ(window_->WaitFor(2), (Assignments{{u"v", u"x"}, {u"r", u"0"}}));
  refuse(u"9");
  EXPECT_EQ(
      module_->DispatchSync(Command(u"myAlias.echo,", {u"r", u"value", u"x", u"result", u"v"})),
      std::make_pair(0, std::u16string(EncodeMessage({u"v", u"x"}).View())));

  refuse(u"10");
  EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"r", u"result", u"v"})), -6);
  EXPECT_EQ(window_->WaitFor(3), (Assignments{{u"v", u"x"}, {u"r", u"0"}, {u"r", u"-6"}}));
  refuse(u"10");
  auto [code, text] = module_->DispatchSync(Command(u"myAlias.echo,", {u"r", u"result", u"v"}));
  EXPECT_EQ(code, -6);
  EXPECT_EQ(text, u"0000000000");
  EXPECT_EQ(module_->DispatchSync(Command(u"myAlias.echo,", {u"r"})).first, 0) << "recovers";
}

// Reporting the result allocates; when that fails the result is dropped, the worker still
// cleans up, and the process and the pump go on.
TEST_F(DispatchTest, AResultThatCannotBeReportedIsDropped) {
  EXPECT_EQ(module_->Dispatch(
                Command(u"myAlias.FailAssignments,", {u"r", u"count", u"1", u"result", u"v"})),
            0);
  Drain();
  EXPECT_EQ(window_->Received(), (Assignments{{u"v", u"before"}}));
  EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"after"})), 0);
  EXPECT_EQ(window_->WaitFor(2), (Assignments{{u"v", u"before"}, {u"after", u"0"}}));
}

TEST_F(DispatchTest, ManyAsyncCommandsKeepQueueOrderAndExactCounts) {
  constexpr int kCalls = 60;
  std::vector<std::thread> hosts;
  for (int t = 0; t < 3; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < kCalls / 3; ++i) {
        WString tag = WString::Formatted(u"%d-%d", t, i);
        EXPECT_EQ(module_->Dispatch(Command(u"myAlias.echo,",
                                            {u"r" + tag, u"result", u"v" + tag, u"value", tag})),
                  0);
      }
    });
  }
  for (auto& h : hosts) h.join();
  Assignments got = window_->WaitFor(2 * kCalls);
  ASSERT_EQ(got.size(), 2u * kCalls);
  for (int t = 0; t < 3; ++t) {
    for (int i = 0; i < kCalls / 3; ++i) {
      std::u16string tag(WString::Formatted(u"%d-%d", t, i).View());
      auto output = std::find(got.begin(), got.end(), std::make_pair(u"v" + tag, tag));
      auto result =
          std::find(got.begin(), got.end(), std::make_pair(u"r" + tag, std::u16string(u"0")));
      ASSERT_NE(output, got.end());
      ASSERT_NE(result, got.end());
      EXPECT_LT(output, result) << "a call's output comes before its result";
    }
  }
  Drain();
}

// A host that waits until nothing is pending must find every message already received,
// including one the pump is still handing over.
TEST_F(DispatchTest, NothingPendingMeansEveryMessageArrived) {
  for (int round = 1; round <= 30; ++round) {
    ASSERT_EQ(module_->Dispatch(Command(u"myAlias.echo,", {u"r"})), 0);
    // Polled without pauses, to catch the moment the last message is in the pump's hands.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (module_->Get(u"Plugin_Commands_Pending").rc != 0 ||
           module_->Get(u"Plugin_Messages_Pending").rc != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still pending";
    }
    ASSERT_EQ(window_->Received().size(), static_cast<size_t>(round));
  }
}

// The window holds the pump in its first send until the unload is under way, so that the
// rest is still queued when the pump stops: all of it must arrive, in order.
TEST(DispatchUnload, UnloadingWithCommandsRunningAndMessagesQueued) {
  constexpr int kOutputs = 20;
  constexpr int kBlocks = 4;
#ifdef _WIN32
  const WString block_ms = u"60000";  // never released: the unload terminates them
#else
  // Linux cannot end a thread: the unload waits for these, which end well within its
  // patience and report after everything queued before.
  const WString block_ms = u"1000";
#endif
  RecordingWindow window;
  window.HoldNext();
  std::thread let_go;
  {
    LoadedModule module(TestModuleFileName());
    ASSERT_TRUE(module.ok()) << module.error();
    module.Set(u"Plugin_Window", WString::Formatted(u"%d", window.Handle()).Data());
    module.OnLoad(u"a");
    module.Dispatch(
        Command(u"a.count,", {u"q", u"n", WString::Formatted(u"%d", kOutputs), u"result", u"v"}));
    window.WaitFor(1);
    // The count has reported before any block starts, so that no block's result can get in
    // between: the window holds the first output, and the rest waits in the queue.
    for (int i = 0; i < 2000 && module.Get(u"Plugin_Commands_Pending").rc != 0; ++i) {
      platform::SleepMs(5);
    }
    ASSERT_EQ(module.Get(u"Plugin_Commands_Pending").rc, 0);
    ASSERT_EQ(module.Get(u"Plugin_Messages_Pending").rc, kOutputs + 1);
    for (int i = 0; i < kBlocks; ++i) {
      module.Dispatch(Command(u"a.block,", {u"r", u"ms", block_ms, u"result", u"out"}));
    }
    // Started and running before the unload: on Windows a thread that starts during the
    // unload waits for the loader until the unload is over.
    std::atomic<bool> running{false};
    let_go = std::thread([&] {
      running = true;
      platform::SleepMs(1500);  // the unload has ended the commands and is stopping the pump
      window.Let();
    });
    while (!running) platform::SleepMs(1);
  }  // unload: running commands end, queued messages are still delivered
  let_go.join();
  Assignments expected;
  for (int i = 1; i <= kOutputs; ++i) {
    expected.emplace_back(u"v", std::u16string(WString::Formatted(u"%d", i).View()));
  }
  expected.emplace_back(u"q", u"0");
  Assignments got = window.Received();
  ASSERT_GE(got.size(), expected.size());
  EXPECT_EQ(Assignments(got.begin(), got.begin() + expected.size()), expected);
  Assignments after(got.begin() + expected.size(), got.end());
#ifdef _WIN32
  EXPECT_EQ(after, Assignments()) << "commands terminated at unload report nothing";
#else
  // Each block ended by its time-out: its output, then its code 1; blocks may interleave.
  std::sort(after.begin(), after.end());
  Assignments blocks(kBlocks, {u"out", u""});
  blocks.insert(blocks.end(), kBlocks, {u"r", u"1"});
  EXPECT_EQ(after, blocks) << "commands that end while the unload waits report in full";
#endif
}

#ifdef _WIN32
// The usual host: one thread owns the window and unloads the module. An unload while the pump
// is inside a send to that window must let the message through and return.
LRESULT CALLBACK RecordOnThisThread(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* got = reinterpret_cast<Assignments*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message != WM_COPYDATA || got == nullptr)
    return DefWindowProcW(hwnd, message, wparam, lparam);
  const auto* data = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
  WString text(std::u16string(static_cast<const char16_t*>(data->lpData), data->cbData / 2));
  WString items = text.Mid(32);
  got->emplace_back(std::u16string(GetMessageItem(items, 0).View()),
                    std::u16string(GetMessageItem(items, 1).View()));
  return 1;
}

TEST(DispatchUnload, UnloadingFromTheWindowThreadWhileAMessageIsSent) {
  WNDCLASSW window_class{};
  window_class.lpfnWndProc = RecordOnThisThread;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"TarvimoTestThisThreadWindow";
  RegisterClassW(&window_class);
  HWND hwnd = CreateWindowExW(0, window_class.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                              nullptr, window_class.hInstance, nullptr);
  ASSERT_NE(hwnd, nullptr);
  Assignments got;
  SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&got));

  auto module = std::make_unique<LoadedModule>(TestModuleFileName());
  ASSERT_TRUE(module->ok()) << module->error();
  module->Set(
      u"Plugin_Window",
      WString::Formatted(u"%d", static_cast<int32_t>(reinterpret_cast<intptr_t>(hwnd))).Data());
  module->OnLoad(u"a");
  ASSERT_EQ(module->Dispatch(Command(u"a.count,", {u"r", u"n", u"5", u"result", u"v"})), 0);
  // The pump is inside its send to this thread's window, and the rest is queued behind it.
  for (int i = 0; i < 4000 && (module->Get(u"Plugin_Commands_Pending").rc != 0 ||
                               !(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE));
       ++i) {
    platform::SleepMs(5);
  }
  ASSERT_TRUE(HIWORD(GetQueueStatus(QS_SENDMESSAGE)) & QS_SENDMESSAGE);
  ASSERT_TRUE(got.empty());

  {
    // A deadlocked unload would never return: end the test instead.
    BackgroundThread guard = HangGuard("the unload from the window's thread did not return", 20);
    module.reset();
  }
  DestroyWindow(hwnd);
  EXPECT_EQ(
      got,
      (Assignments{
          {u"v", u"1"}, {u"v", u"2"}, {u"v", u"3"}, {u"v", u"4"}, {u"v", u"5"}, {u"r", u"0"}}));
}
#endif

// The host may unload the moment results are in, while command threads are still finishing:
// no thread may be left running code of an unmapped module, and the next load must still be
// a fresh module. Several callers at once make it likely that a finishing thread is
// preempted just after its result is out.
TEST(DispatchUnload, UnloadingAsSoonAsResultsArrive) {
  constexpr int kCallers = 6;
#ifndef _WIN32
  std::thread([] {}).join();  // a sanitizer starts a thread of its own with the first thread
  const int threads_before = ProcessThreadCount();
#endif
  for (int round = 0; round < 60; ++round) {
    {
      LoadedModule module(TestModuleFileName());
      ASSERT_TRUE(module.ok()) << module.error();
      ASSERT_EQ(module.Get(u"Plugin_Aliases").text, u"") << "round " << round;
      module.OnLoad(u"a");
      std::vector<std::thread> callers;
      for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] { module.DispatchSync(Command(u"a.echo,", {u"r"})); });
      }
      for (auto& caller : callers) caller.join();
    }
#ifndef _WIN32
    // On Linux the unload itself waits for every thread the module started.
    ASSERT_EQ(ProcessThreadCount(), threads_before) << "round " << round;
#endif
  }
}

// A host that unloads the moment a result is in, again and again, while threads of its own
// start and end. The unload must not end the command thread that is still finishing, nor
// the message pump as it leaves, inside a lock of the system (the loader's, the heap's,
// that of fiber-local storage): the lock would stay held, and the next thread to start or
// end would wait for it for ever.
TEST(DispatchUnload, UnloadingTheMomentAResultArrivesLeavesNoLockHeld) {
  RecordingWindow window;
  BackgroundThread guard = HangGuard("a thread of the host did not end after an unload", 120);
  BackgroundThread churn([](const std::atomic<bool>& done) {  // threads start and end all along
    while (!done) std::thread([] {}).join();
  });
  size_t arrived = 0;
  for (int round = 0; round < 300; ++round) {
    {
      LoadedModule module(TestModuleFileName());
      ASSERT_TRUE(module.ok()) << module.error();
      module.Set(u"Plugin_Window", WString::Formatted(u"%d", window.Handle()).Data());
      module.OnLoad(u"a");
      ASSERT_EQ(module.Dispatch(Command(u"a.echo,", {u"r"})), 0);
      ASSERT_EQ(window.WaitFor(++arrived).size(), arrived) << "round " << round;
    }
    std::thread([] {}).join();
  }
}

// When the system refuses the calls that end the pump thread at unload, the unload still
// delivers every queued message in order and returns, and nothing the pump thread held stays
// held: threads still start and end, and the next load is a fresh module.
TEST(DispatchUnload, UnloadingWhenThePumpCannotBeToldToEndStillDeliversAll) {
  BackgroundThread guard = HangGuard("an unload whose pump could not be told to end hung", 60);
  RecordingWindow window;
  window.HoldNext();
  std::thread let_go;
  {
    LoadedModule module(TestModuleFileName());
    ASSERT_TRUE(module.ok()) << module.error();
    module.Set(u"Plugin_Window", WString::Formatted(u"%d", window.Handle()).Data());
    module.OnLoad(u"a");
    // Every attempt at both calls, retries included.
    ASSERT_EQ(module.DispatchSync(Command(u"a.RefuseQueuedCalls,", {u"r", u"count", u"100"})).first,
              0);
    module.Dispatch(Command(u"a.count,", {u"q", u"n", u"5", u"result", u"v"}));
    window.WaitFor(1);  // the pump is held in its first send, the rest is queued
    for (int i = 0; i < 2000 && module.Get(u"Plugin_Commands_Pending").rc != 0; ++i) {
      platform::SleepMs(5);
    }
    std::atomic<bool> running{false};
    let_go = std::thread([&] {
      running = true;
      platform::SleepMs(500);
      window.Let();
    });
    while (!running) platform::SleepMs(1);
  }
  let_go.join();
  EXPECT_EQ(
      window.Received(),
      (Assignments{
          {u"v", u"1"}, {u"v", u"2"}, {u"v", u"3"}, {u"v", u"4"}, {u"v", u"5"}, {u"q", u"0"}}));
  std::thread([] {}).join();
  LoadedModule again(TestModuleFileName());
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(again.Get(u"Plugin_Aliases").text, u"");
  EXPECT_EQ(again.DispatchSync(Command(u"x.echo,", {u"r"})).first, -2);
}

// A host may unload the module the moment it has loaded it, before the message pump thread
// has even started (on Windows it waits for the loader's lock until the load is over).
TEST(DispatchUnload, UnloadingRightAfterLoadingReturns) {
  BackgroundThread guard = HangGuard("an unload right after the load did not return", 60);
  for (int round = 0; round < 50; ++round) {
    LoadedModule module(TestModuleFileName());
    ASSERT_TRUE(module.ok()) << module.error();
  }
  std::thread([] {}).join();  // threads still start and end
}

#ifdef _WIN32
// What the process holds: committed address space (a walk of its regions), handles, and the
// thread-local and fiber-local storage indexes still free. Counted while no module is loaded
// and no other thread of the test takes an index.
struct ProcessFootprint {
  int64_t committed = 0;
  int64_t handles = 0;
  int free_tls = 0;
  int free_fls = 0;
};

// Takes every free index of one kind, then gives them all back.
template <typename Index>
int CountFreeIndexes(Index (*take)(), BOOL(WINAPI* give)(DWORD), Index none) {
  std::vector<DWORD> taken;
  for (Index index; (index = take()) != none;) taken.push_back(index);
  for (DWORD index : taken) give(index);
  return static_cast<int>(taken.size());
}

DWORD TakeFls() {
  return FlsAlloc(nullptr);
}
DWORD TakeTls() {
  return TlsAlloc();
}

ProcessFootprint Footprint() {
  ProcessFootprint footprint;
  MEMORY_BASIC_INFORMATION region;
  for (const char* at = nullptr; VirtualQuery(at, &region, sizeof region) == sizeof region;
       at = static_cast<const char*>(region.BaseAddress) + region.RegionSize) {
    if (region.State == MEM_COMMIT) footprint.committed += static_cast<int64_t>(region.RegionSize);
  }
  // Counted one by one: Wine answers GetProcessHandleCount with 0.
  DWORD flags = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++footprint.handles;
  }
  footprint.free_tls = CountFreeIndexes<DWORD>(TakeTls, TlsFree, TLS_OUT_OF_INDEXES);
  footprint.free_fls = CountFreeIndexes<DWORD>(TakeFls, FlsFree, FLS_OUT_OF_INDEXES);
  return footprint;
}

void PrintFootprint(int cycles, const ProcessFootprint& now, const ProcessFootprint& first) {
  std::printf(
      "after %d cycles: %lld bytes committed (%+lld), %lld handles (%+lld), %d TLS and %d FLS "
      "indexes free (%+d, %+d)\n",
      cycles, static_cast<long long>(now.committed),
      static_cast<long long>(now.committed - first.committed), static_cast<long long>(now.handles),
      static_cast<long long>(now.handles - first.handles), now.free_tls, now.free_fls,
      now.free_tls - first.free_tls, now.free_fls - first.free_fls);
}

// A host that loads and unloads the module again and again, one command each time.
class LoadCycles {
 public:
  LoadCycles()
      : window_(platform::HostWindow::Create([this](const std::u16string&) {
          ++arrived_;
          return 1;
        })) {}

  // Loads the module, runs one command, waits for its result, unloads.
  void Cycle(int number) {
    ASSERT_TRUE(window_);
    const int expected = arrived_ + 1;
    LoadedModule module(TestModuleFileName());
    ASSERT_TRUE(module.ok()) << module.error();
    module.Set(u"Plugin_Window", WString::Formatted(u"%d", window_->Handle()).Data());
    ASSERT_EQ(module.OnLoad(u"a"), 0);
    ASSERT_EQ(module.Dispatch(Command(u"a.echo,", {u"r"})), 0);
    for (int i = 0; i < 4000 && arrived_ < expected; ++i) platform::SleepMs(1);
    ASSERT_EQ(arrived_, expected) << "cycle " << number;
    ASSERT_EQ(module.OnUnload(u"a"), 0);
  }

  // The footprint once the last pump thread has finished its exit.
  ProcessFootprint Settled() {
    platform::SleepMs(200);
    return Footprint();
  }

 private:
  std::atomic<int> arrived_{0};
  std::unique_ptr<platform::HostWindow> window_;
};

// Each load must give back at unload what it took of the process: the thread library linked
// into the module takes a thread-local storage index at its first use, and a process has about
// 1,088 of them, so a host that kept one per load would die at its 1,085th load. The first
// cycle loads the system libraries that the module uses, which stay.
TEST(DispatchUnload, HundredCyclesKeepStorageIndexesHandlesAndMemory) {
  LoadCycles host;
  BackgroundThread guard = HangGuard("a load and unload cycle did not end", 120);
  ASSERT_NO_FATAL_FAILURE(host.Cycle(0));
  const ProcessFootprint first = host.Settled();
  for (int cycle = 1; cycle <= 100; ++cycle) ASSERT_NO_FATAL_FAILURE(host.Cycle(cycle));
  const ProcessFootprint last = host.Settled();
  PrintFootprint(101, last, first);
  EXPECT_EQ(last.free_tls, first.free_tls) << "thread-local storage indexes kept";
  EXPECT_EQ(last.free_fls, first.free_fls) << "fiber-local storage indexes kept";
  EXPECT_EQ(last.handles, first.handles) << "handles kept";
  // These first cycles still fill the caches of the system and the C library (a few KB a
  // cycle, in 64 KB steps); what stays for good is the static C++ runtime's own, about 700
  // bytes a load (see below). A pump thread kept costs 72 KB and more each.
  EXPECT_LE(last.committed - first.committed, 8 * 64 * 1024) << "bytes kept over 100 cycles";
}

// The same over 5,000 cycles in one process, far beyond the process's storage indexes: an
// unload must give back what the load and the command took (the message pump's thread with
// its stacks, its semaphores and mutexes, the thread library's index), or a 32-bit host runs
// out of address space after a few hundred cycles and any host out of indexes after about a
// thousand. The first hundred cycles fill the caches of the system and the C library.
TEST(DispatchUnload, LoadAndUnloadCyclesKeepNoMemoryNorHandles) {
  constexpr int kHundreds = 50;
  LoadCycles host;
  BackgroundThread guard = HangGuard("a load and unload cycle did not end", 880);
  ProcessFootprint first;
  for (int hundred = 0; hundred < kHundreds; ++hundred) {
    for (int cycle = 0; cycle < 100; ++cycle)
      ASSERT_NO_FATAL_FAILURE(host.Cycle(hundred * 100 + cycle));
    const ProcessFootprint now = host.Settled();
    if (hundred == 0) first = now;
    if (hundred % 10 == 0 || hundred == kHundreds - 1)
      PrintFootprint((hundred + 1) * 100, now, first);
    ASSERT_EQ(now.free_tls, first.free_tls) << "thread-local storage indexes kept";
  }
  const ProcessFootprint last = host.Settled();
  const int64_t hundreds = kHundreds - 1;
  EXPECT_EQ(last.free_fls, first.free_fls) << "fiber-local storage indexes kept";
  // A pump thread kept costs at least its committed stack and state (72 KB and more). What
  // stays is the static C++ runtime's own: its thread-safe initialisation of static objects
  // keeps a little at every load (a DLL of a few lines with one such static, linked alike, keeps
  // about 870 bytes a load under 64-bit Wine, and nothing when built without thread-safe
  // statics; the module keeps about 700). Committed memory grows in 64 KB steps, so that shows
  // as one step, sometimes two, per hundred cycles.
  EXPECT_LE((last.committed - first.committed) / (hundreds * 100), 2 * 1024)
      << "bytes kept per cycle";
  EXPECT_LT(last.handles - first.handles, hundreds)
      << "handles kept (fewer than one per hundred cycles)";
}
#endif

}  // namespace
}  // namespace tarvimo::testing
