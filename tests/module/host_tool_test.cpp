// tarvimo-host run as a process: a script against the module of test commands.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/library.h"
#include "tests/module/module_fixture.h"
#include "tests/temp_folder.h"

namespace tarvimo::testing {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_code;
  std::string output;
};

class HostToolTest : public ::testing::Test {
 protected:
  void SetUp() override { folder_ = UniqueTempFolder("tvm-host-"); }
  void TearDown() override { fs::remove_all(folder_); }

  Outcome Run(const std::string& arguments) {
    fs::path bin = fs::u8path(platform::ExecutableDir());
    fs::path output = folder_ / "output.txt";
    std::string command = "\"" + (bin / "tarvimo-host").string() + "\" --module \"" +
                          (bin / TestModuleFileName()).string() + "\" " + arguments + " > \"" +
                          output.string() + "\" 2>&1";
#ifdef _WIN32
    command = "\"" + command + "\"";  // cmd strips the outer quotes
#endif
    int status = std::system(command.c_str());
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
#ifndef _WIN32
    status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return {status, text.str()};
  }

  std::string Script(const std::string& text) {
    fs::path file = folder_ / "script.txt";
    std::ofstream(file) << text;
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
                 "unload myAlias\n"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  for (const char* line :
       {"load myAlias -> 0\n", "result v = \"two words\"\ncall myAlias.echo -> 0\n",
        "run myAlias.readMemory -> 0\n", "assign v = \"7\"\nassign r = \"0\"\n",
        "get Plugin_Aliases = \"MYALIAS\" -> 0\n", "call other.echo -> -2\n",
        "unload myAlias -> 0\n"}) {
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

TEST_F(HostToolTest, BadScriptsAndOptionsAreRefused) {
  EXPECT_EQ(Run(Script("load a\nfrobnicate\n")).exit_code, 2);
  EXPECT_EQ(Run(Script("run noDot\n")).exit_code, 2);
  EXPECT_EQ(Run(Script("call a.echo value=\"open\n")).exit_code, 2);
  EXPECT_EQ(Run("--script \"" + (folder_ / "missing").string() + "\"").exit_code, 2);
  EXPECT_EQ(Run("--bogus").exit_code, 2);
  Outcome help = Run("--help");
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.output.find("usage: tarvimo-host"), std::string::npos);
}

}  // namespace
}  // namespace tarvimo::testing
