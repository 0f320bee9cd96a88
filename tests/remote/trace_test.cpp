#include "remote/trace.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/machine_folder.h"

namespace tarvimo {
namespace {

namespace fs = std::filesystem;

std::vector<std::u16string> pieces;
void Record(const char16_t* text, size_t units) {
  pieces.emplace_back(text, units);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Where the trace file lands: below the simulated machine on Linux, the system's own path
// on Windows.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pieces.clear();
#ifdef _WIN32
    file_ = fs::path(L"c:\\users\\public\\trace.txt");
    folder_exists_ = fs::exists(file_.parent_path());
#else
    machine_.emplace("tvm-trace-");
    file_ = machine_->path() / "drives/C/users/public/trace.txt";
#endif
  }
  void TearDown() override {
    SetTraceDebugSinkForTesting(nullptr);
    machine_.reset();
  }
  void MakeTraceFolder() {
    fs::create_directories(file_.parent_path());
  }

  std::optional<testing::MachineFolder> machine_;
  fs::path file_;
  bool folder_exists_ = true;
};

TEST_F(TraceTest, LongLinesGoToTheDebuggerInPiecesOf1024) {
  SetTraceDebugSinkForTesting(Record);
  std::u16string line(2500, u'x');
  Trace(u"%s", line.c_str());
  ASSERT_EQ(pieces.size(), 4u);
  EXPECT_EQ(pieces[0].size(), 1024u);
  EXPECT_EQ(pieces[1].size(), 1024u);
  EXPECT_EQ(pieces[2].size(), 452u);
  EXPECT_EQ(pieces[3], u"\r\n");
  pieces.clear();
  Trace(u"");
  EXPECT_EQ(pieces, (std::vector<std::u16string>{u"\r\n"})) << "an empty line sends no piece";
}

TEST_F(TraceTest, LinesAreAppendedWithLineEnds) {
  if (!folder_exists_) GTEST_SKIP() << "no c:\\users\\public on this system";
  MakeTraceFolder();
  std::string before = ReadFile(file_);
  Trace(u"- Leaving CRemoteHHLI::Initialize  with %d", -3);
  Trace(u"connecting to %s\n", u"\\\\.\\pipe\\x");
  std::string added = ReadFile(file_).substr(before.size());
  EXPECT_EQ(added,
            "- Leaving CRemoteHHLI::Initialize  with -3\r\nconnecting to \\\\.\\pipe\\x\r\n\r\n");
  Trace(u"second run");
  EXPECT_EQ(ReadFile(file_).size(), before.size() + added.size() + 12) << "the file only grows";
}

#ifndef _WIN32
TEST_F(TraceTest, WithoutTheFolderTheDebuggerOutputStillGetsTheLine) {
  Trace(u"connection failed %s %ld", u"SERVER", 53);
  EXPECT_FALSE(fs::exists(file_));
  EXPECT_EQ(ReadFile(machine_->path() / "debugger-output"), "connection failed SERVER 53\r\n");
}

TEST_F(TraceTest, TextOutsideTheCodePageStaysWholeInTheDebuggerOutput) {
  MakeTraceFolder();
  Trace(u"connecting to %s", u"\\\\\u00e9\u4e2d\\pipe");
  EXPECT_EQ(ReadFile(machine_->path() / "debugger-output"),
            "connecting to \\\\\xc3\xa9\xe4\xb8\xad\\pipe\r\n");
}
#endif

}  // namespace
}  // namespace tarvimo
