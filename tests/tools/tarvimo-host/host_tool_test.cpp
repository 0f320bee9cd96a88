// tarvimo-host run as a process: a script against the module of test commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <thread>
#include <vector>

#include "platform/library.h"
#include "tests/support/child_process.h"
#include "tests/module/module_fixture.h"
#include "tests/support/temp_folder.h"

namespace tarvimo::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string output;
};

// Runs a program with its output to `output`; a child that has not ended after `seconds` is
// killed (a guard against hangs, not a measure of speed) and gives -1.
int RunWithTimeLimit(const std::vector<std::string>& args, const fs::path& output, int seconds) {
#ifdef _WIN32
  EndChildrenWithThisProcess();
  std::wstring line;
  for (const std::string& arg : args) line += L"\"" + fs::u8path(arg).wstring() + L"\" ";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW(output.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = startup.hStdError = out;
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &process);
  CloseHandle(out);
  if (!started) return -2;
  DWORD code = static_cast<DWORD>(-1);
  if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(seconds) * 1000) == WAIT_OBJECT_0) {
    GetExitCodeProcess(process.hProcess, &code);
  } else {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return static_cast<int>(code);
#else
  const pid_t child = StartChild(args, output);
  if (child < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  int status = 0;
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = UniqueTempFolder("tvm-host-"); }
  void TearDown() override { fs::remove_all(folder_); }

  // Runs the host with the test module, or with `module` when given.
  Outcome Run(const std::string& arguments, const std::string& module = TestModuleFileName()) {
    fs::path bin = fs::u8path(platform::ExecutableDir());
    fs::path output = folder_ / "output.txt";
    std::string command = "\"" + (bin / "tarvimo-host").string() + "\" --module \"" +
                          (bin / module).string() + "\" " + arguments;
#ifdef _WIN32
    EndChildrenWithThisProcess();
    // cmd strips the outer quotes
    const int status =
        std::system(("\"" + command + " > \"" + output.string() + "\" 2>&1\"").c_str());
#else
    // The shell becomes the host, which thus ends with the test process.
    const int status = RunWithTimeLimit({"/bin/sh", "-c", "exec " + command}, output, 60);
#endif
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return {status, text.str()};
  }

  // Runs the host with the test module and `args`, under a time limit.
  Outcome RunLimited(std::vector<std::string> args) {
    fs::path bin = fs::u8path(platform::ExecutableDir());
    fs::path output = folder_ / "output.txt";
#ifdef _WIN32
    const char* host = "tarvimo-host.exe";
#else
    const char* host = "tarvimo-host";
#endif
    args.insert(args.begin(),
                {(bin / host).u8string(), "--module", (bin / TestModuleFileName()).u8string()});
    int status = RunWithTimeLimit(args, output, 20);
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    return {status, text.str()};
  }

  std::string Script(const std::string& text) {
    fs::path file = folder_ / "script.txt";
    std::ofstream(file, std::ios::binary) << text;  // byte for byte, also on Windows
    return "--script \"" + file.string() + "\"";
  }

  fs::path folder_;
};

TEST_F(HostToolTest, RunsAScriptSynchronouslyAndAsynchronously) {
  Outcome out =
      Run(Script("# load, call, run, wait\n"
                 "load myAlias\n"
                 "call myAlias.echo value=\"two words\" result=v\n"
                 "run myAlias.readMemory address=3 result=v -> r\n"
                 "wait\n"
                 "get Plugin_Aliases\n"
                 "call other.echo\n"
                 "  echo the \"end\" -> 0\n"
                 "unload myAlias\n"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  for (const char* line :
       {"load myAlias -> 0\n",
        "result v = \"two words\"\ncall myAlias.echo value=\"two words\" result=v -> 0\n",
        "run myAlias.readMemory address=3 result=v -> 0   (result code to r)\n",
        "assign v = \"7\"\nassign r = \"0\"\n", "get Plugin_Aliases = \"MYALIAS\" -> 0\n",
        "call other.echo -> -2 (The plugin alias name specified does not exist.)\n",
        "\nthe \"end\" -> 0\nunload myAlias -> 0\n"}) {
    EXPECT_NE(out.output.find(line), std::string::npos) << line << "in:\n" << out.output;
  }
  EXPECT_LT(out.output.find("assign r"), out.output.find("get Plugin_Aliases"))
      << "wait lets every message arrive first";
}

TEST_F(HostToolTest, WaitsAtTheEndForPendingCommands) {
  Outcome out = Run("--load a --run \"a.block ms=300 tag=late result=t\"");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_NE(out.output.find("assign t = \"late\"\nassign rc = \"1\"\n"), std::string::npos)
      << out.output;
}

// A host that exits with the module loaded, commands still running and messages still
// queued: the process ends, and every queued message still reaches the window, in order.
TEST_F(HostToolTest, ExitingWithTheModuleLoaded) {
  // Enough messages that the window cannot have them all before the host exits, even when the
  // host's own thread is held up on a loaded machine.
  constexpr int kCount = 10000;
  Outcome out =
      RunLimited({"--load", "a", "--run", "a.count n=" + std::to_string(kCount) + " result=v",
                  "--wait-commands", "--run", "a.block ms=60000 result=t", "--exit"});
  ASSERT_EQ(out.exit_code, 0) << "a hang or a crash at exit\n" << out.output.substr(0, 2000);
  EXPECT_NE(out.output.find("exit\n"), std::string::npos);
  std::string expected;
  for (int i = 1; i <= kCount; ++i) expected += "assign v = \"" + std::to_string(i) + "\"\n";
  expected += "assign rc = \"0\"\n";
  std::string assigned;
  for (size_t at = 0; (at = out.output.find("assign ", at)) != std::string::npos;) {
    size_t end = out.output.find('\n', at) + 1;
    assigned += out.output.substr(at, end - at);
    at = end;
  }
#ifdef _WIN32
  // The window's own thread has already ended when the module hears of the exit: what was
  // still queued is lost, and only what arrived before is checked.
  EXPECT_EQ(expected.compare(0, assigned.size(), assigned), 0) << assigned.substr(0, 2000);
#else
  EXPECT_EQ(assigned, expected) << "the block command's result never comes";
  EXPECT_LT(out.output.find("exit\n"), out.output.rfind("assign")) << "some came at exit";
#endif
}

// The real module: each code other than 0 comes with its meaning from the manifest, and
// --strict fails a script in which any command failed. A byte-order mark is skipped.
TEST_F(HostToolTest, ResultCodesCarryTheirMeaningAndStrictFailsTheScript) {
  const std::string script = Script(
      "\xEF\xBB\xBFload a\n"
      "call a.readMemory address=0\n"
      "run a.frobnicate\n"
      "call b.readMemory address=0\n"
      "run a.readMemory address=0 -> r\n"
      "wait\n");
  for (bool strict : {false, true}) {
    const Outcome out = Run((strict ? "--strict " : "") + script, platform::ModuleFileName());
    EXPECT_EQ(out.exit_code, strict ? 1 : 0) << out.output;
    for (const char* line : {
             "load a -> 0\n",
             "call a.readMemory address=0 -> -5 (The command can only be called asynchronously.)\n",
             "assign rc = \"-3\" (The command specified does not exist.)\n",
             "call b.readMemory address=0 -> -2 (The plugin alias name specified does not "
             "exist.)\n",
             "assign r = \"5\" (Could not read from the security device.)\n",
         }) {
      EXPECT_NE(out.output.find(line), std::string::npos) << line << "in:\n" << out.output;
    }
  }
  // A failure that only the asynchronous result tells fails the script too.
  const Outcome async =
      Run("--strict --load a --run \"a.readMemory address=0\"", platform::ModuleFileName());
  EXPECT_EQ(async.exit_code, 1) << async.output;
  const Outcome passing =
      Run("--strict " + Script("load myAlias\ncall myAlias.echo value=x result=v required=1\n"
                               "run myAlias.readMemory address=3 result=v\n"));
  EXPECT_EQ(passing.exit_code, 0) << passing.output;
  EXPECT_EQ(passing.output.find("warning:"), std::string::npos) << passing.output;
}

// Each mistake the manifest shows is named before anything runs; the script still runs, and
// --strict turns any warning into exit code 1.
TEST_F(HostToolTest, ArgumentsAreCheckedAgainstTheManifest) {
  struct Case {
    const char* line;
    const char* warning;
  };
  const Case cases[] = {
      {"run a.readMemory address=3 reslt=v",
       "warning: a.readMemory: 'reslt' is not an argument of readMemory (it takes address, "
       "result); the module ignores it\n"},
      {"run a.readMemory address=3",
       "warning: a.readMemory: no 'result=VARIABLE' given: the command's result is assigned to "
       "no variable\n"},
      {"run a.writeMemory address=1 valeu=9",
       "warning: a.writeMemory: no 'value' given, which writeMemory needs\n"},
      {"run a.writeMemory address=1 value=2 Address=3",
       "warning: a.writeMemory: 'Address' is given more than once; the module uses the last "
       "value, '3'\n"},
      {"run a.getMemorySize result=n size=2",
       "warning: a.getMemorySize: 'size' is not an argument of getMemorySize (it takes "
       "result); the module ignores it\n"},
  };
  std::string script = "echo first\nload a\n";
  for (const Case& c : cases) script += c.line + std::string("\n");
  for (bool strict : {false, true}) {
    const Outcome out =
        Run((strict ? "--strict " : "") + Script(script), platform::ModuleFileName());
    EXPECT_EQ(out.exit_code, strict ? 1 : 0) << out.output;
    for (const Case& c : cases) {
      const size_t warning = out.output.find(c.warning);
      EXPECT_NE(warning, std::string::npos) << c.warning << "in:\n" << out.output;
      EXPECT_LT(warning, out.output.find("first\n")) << "named before anything runs";
    }
    EXPECT_NE(out.output.find("run a.getMemorySize result=n size=2 -> 0"), std::string::npos)
        << "the script still runs\n"
        << out.output;
  }
  // Names are compared as the module compares them; a well-formed script warns of nothing.
  const Outcome clean =
      Run("--strict --load a --run \"a.writeUserMemory ADDRESS=1 value=2\" "
          "--run \" a.getMemorySize  result=n\"",
          platform::ModuleFileName());
  EXPECT_EQ(clean.output.find("warning:"), std::string::npos) << clean.output;
}

// A 1 from Get, Set, OnLoad or OnUnload is printed with what it means and fails --strict; the
// number a counter or the window answers with is no failure.
TEST_F(HostToolTest, RefusalsOfTheOtherExportsAreExplained) {
  const std::string script = Script(
      "get Plugin_Window\nget Plugin_Commands_Pending\nget Plugin_Nmae\nset Plugin_Name=x\n"
      "unload never\n");
  for (bool strict : {false, true}) {
    const Outcome out = Run((strict ? "--strict " : "") + script);
    EXPECT_EQ(out.exit_code, strict ? 1 : 0) << out.output;
    for (const char* line : {
             "get Plugin_Nmae = \"\" -> 1 (no property of that name)\n",
             "set Plugin_Name -> 1 (the property cannot be set, or there is none of that name)\n",
             "unload never -> 1 (the alias is not loaded)\n",
             "get Plugin_Commands_Pending = \"0\" -> 0\n",
         }) {
      EXPECT_NE(out.output.find(line), std::string::npos) << line << "in:\n" << out.output;
    }
    EXPECT_EQ(out.output.find("-> 4 ("), std::string::npos) << out.output;
  }
  const Outcome numbers = Run("--strict --get Plugin_Window --get Plugin_Messages_Pending");
  EXPECT_EQ(numbers.exit_code, 0) << numbers.output;
}

// A script line's mistake is named with its line, and nothing runs: exit code 2.
TEST_F(HostToolTest, MistakesAroundTheArrowAreNamed) {
  struct Case {
    const char* line;
    const char* error;
  };
  const Case cases[] = {
      {"run a.readMemory address=1 ->", "script.txt:2: '->' has no variable name after it\n"},
      {"run a.readMemory address=1 -> r -> s",
       "script.txt:2: '->' is given twice: a command has one result variable\n"},
      {"run a.readMemory -> r address=1",
       "script.txt:2: '-> r' must end the line, found 'address=1' after it\n"},
      {"run a.readMemory ->r", "'->r': put a blank between '->' and the variable name\n"},
      {"call a.echo -> r", "'->' belongs to run only: call prints its result code itself\n"},
      {"run a.readMemory -> result=v", "'->' is followed by 'result=v', not by a variable name"},
      {"run a.readMemory address=1 # -> r", nullptr},  // a comment: no mistake
  };
  for (const Case& c : cases) {
    const Outcome out = Run(Script(std::string("load a\n") + c.line + "\n"));
    if (c.error == nullptr) {
      EXPECT_EQ(out.exit_code, 0) << out.output;
      EXPECT_NE(out.output.find("(result code to rc)"), std::string::npos) << out.output;
      continue;
    }
    EXPECT_EQ(out.exit_code, 2) << c.line << "\n" << out.output;
    EXPECT_NE(out.output.find(c.error), std::string::npos) << c.error << "in:\n" << out.output;
    EXPECT_EQ(out.output.find("load a"), std::string::npos) << "nothing runs";
  }
}

// Trailing comments end a line; a UTF-16 script with a byte-order mark reads as the same
// script, one without a mark is named as such.
TEST_F(HostToolTest, ReadsCommentsAndUtf16Scripts) {
  const std::string text =
      "load a   # the alias\r\ncall a.echo value=\"x # y\" result=v  # quoted '#' stays\r\n";
  const Outcome utf8 = Run(Script(text));
  EXPECT_EQ(utf8.exit_code, 0) << utf8.output;
  EXPECT_NE(utf8.output.find("result v = \"x # y\"\n"), std::string::npos) << utf8.output;
  for (bool big_endian : {false, true}) {
    std::string bytes = big_endian ? "\xFE\xFF" : "\xFF\xFE";
    for (char c : text) bytes += big_endian ? std::string{'\0', c} : std::string{c, '\0'};
    const Outcome utf16 = Run(Script(bytes));
    EXPECT_EQ(utf16.exit_code, 0) << utf16.output;
    EXPECT_EQ(utf16.output, utf8.output);
  }
  std::string unmarked;
  for (char c : text) unmarked += std::string{c, '\0'};
  const Outcome out = Run(Script(unmarked));
  EXPECT_EQ(out.exit_code, 2) << out.output;
  EXPECT_NE(out.output.find("script.txt is not a text script: it holds NUL bytes, as UTF-16 "
                            "without a byte-order mark does; save it as UTF-8\n"),
            std::string::npos)
      << out.output;
  EXPECT_EQ(out.output.find("load a"), std::string::npos) << out.output;
}

// Numbers the module reads in its own way are passed on as they are, with a warning.
TEST_F(HostToolTest, WarnsOfNumbersThatAreNotDecimal) {
  const Outcome out =
      Run("--load a --run \"a.writeMemory address=one value=12abc -> w\" "
          "--run \"a.readMemory address=\\\" 7\\\"\" --wait --set Plugin_Window=0x4",
          platform::ModuleFileName());
  EXPECT_EQ(out.exit_code, 0) << out.output;
  for (const char* line : {
           "warning: a.writeMemory address 'one' is not a decimal number; it is read as 0\n",
           "warning: a.writeMemory value '12abc' is not a decimal number; it is read as 12\n",
           "warning: Plugin_Window '0x4' is not a decimal number; it is read as 0\n",
           "assign w = \"6\" (Could not write to the security device.)\n",
       }) {
    EXPECT_NE(out.output.find(line), std::string::npos) << line << "in:\n" << out.output;
  }
  EXPECT_EQ(out.output.find("address ' 7'"), std::string::npos) << out.output;
}

TEST_F(HostToolTest, BadScriptsAndOptionsAreRefused) {
  EXPECT_EQ(Run(Script("load a\nfrobnicate\n")).exit_code, 2);
  EXPECT_EQ(Run(Script("run noDot\n")).exit_code, 2);
  EXPECT_EQ(Run(Script("call a.echo value=\"open\n")).exit_code, 2);
  EXPECT_EQ(Run("--script \"" + (folder_ / "missing").string() + "\"").exit_code, 2);
  EXPECT_EQ(Run("--bogus").exit_code, 2);
  // Nothing to do is a mistake of usage too: the usage is shown.
  for (const char* options : {"", "--strict"}) {
    const Outcome none = Run(options);
    EXPECT_EQ(none.exit_code, 2) << none.output;
    EXPECT_NE(none.output.find("tarvimo-host: no action given\nusage: tarvimo-host"),
              std::string::npos)
        << none.output;
  }
  Outcome help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: tarvimo-host"), std::string::npos);
}

// A --timeout that is not whole seconds within bounds ends the host before anything runs.
TEST_F(HostToolTest, BadTimeoutIsRefused) {
  for (const char* timeout : {"abc", "0", "12abc", "-5", "\" 7\"", "86401", "123456789"}) {
    const Outcome out = Run(std::string("--timeout ") + timeout + " --load a --get Plugin_Name");
    EXPECT_EQ(out.exit_code, 2) << timeout << ": " << out.output;
    EXPECT_NE(out.output.find("tarvimo-host: --timeout takes whole seconds, 1 to 86400"),
              std::string::npos)
        << out.output;
    EXPECT_EQ(out.output.find("load a ->"), std::string::npos) << out.output;
  }
  const Outcome most = Run("--timeout 86400 --load a");
  EXPECT_EQ(most.exit_code, 0) << most.output;
}

// An expect line names the code of the next run or call; --strict then fails a code other
// than the one expected, and the last line counts what the checks found.
TEST_F(HostToolTest, ExpectedCodesDecideStrict) {
  struct Case {
    const char* script;
    int exit_code;
    const char* lines[2];
  };
  const Case cases[] = {
      {"expect -5\ncall a.readMemory address=0 result=v\n"
       "echo between\nexpect 6\nrun a.writeMemory address=0 value=1 -> w\nwait\n",
       0,
       {"results: 2 command(s), 2 refused as expected, 0 not as expected\n", "between\n"}},
      {"expect 7\nrun a.writeMemory address=0 value=1 -> w\nwait\n",
       1,
       {"tarvimo-host: run a.writeMemory address=0 value=1 gave 6, not the 7 expected\n",
        "results: 1 command(s), 0 refused as expected, 1 not as expected\n"}},
      {"expect 6\nrun a.writeMemory address=0 value=1 -> w\nwait\n"
       "run a.writeMemory address=0 value=1 -> w\nwait\n",
       1,
       {"results: 2 command(s), 1 refused as expected, 1 not as expected\n",
        "--strict: 0 warning(s), 1 code(s) not as expected\n"}},
      {"expect 0\ncall a.readMemory address=0 result=v\n",
       1,
       {"call a.readMemory address=0 result=v gave -5, not the 0 expected\n", "results: 1"}},
  };
  for (const Case& c : cases) {
    const Outcome out =
        Run("--strict " + Script(std::string("load a\n") + c.script), platform::ModuleFileName());
    EXPECT_EQ(out.exit_code, c.exit_code) << c.script << "\n" << out.output;
    for (const char* line : c.lines)
      EXPECT_NE(out.output.find(line), std::string::npos) << line << "in:\n" << out.output;
  }
  // The same checks from the command line.
  const Outcome options =
      Run("--strict --load a --expect 6 --run \"a.writeMemory address=0 value=1\"",
          platform::ModuleFileName());
  EXPECT_EQ(options.exit_code, 0) << options.output;
  for (const char* script :
       {"load a\nexpect 6\n", "load a\nexpect six\nrun a.x\n", "expect 1\nexpect 2\nrun a.x\n"}) {
    const Outcome bad = Run(Script(script));
    EXPECT_EQ(bad.exit_code, 2) << script << "\n" << bad.output;
    EXPECT_EQ(bad.output.find("load a ->"), std::string::npos) << bad.output;
  }
}

}  // namespace
}  // namespace tarvimo::testing
