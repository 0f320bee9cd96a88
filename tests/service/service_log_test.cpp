#include "tools/tarvimo-service/service_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "tests/support/service_process.h"
#include "tests/support/temp_folder.h"

namespace tarvimo::service {
namespace {

namespace fs = std::filesystem;

using testing::ReadText;

// A full log whose older file cannot be replaced (a folder holds its name, as a reader holding
// the file open would on Windows): the log keeps its bound, starts anew saying that the full
// file's lines are lost, and goes on; what held the older file's name is left as it was.
TEST(ServiceLogTest, AFullLogWhoseOlderFileCannotBeReplacedKeepsItsBound) {
  const fs::path folder = testing::UniqueTempFolder("tvm-log-");
  const fs::path file = folder / "service.log";
  fs::create_directories(folder / "service.log.1");
  std::ofstream(folder / "service.log.1" / "kept") << "kept";
  {
    ServiceLog log;
    std::string why;
    ASSERT_TRUE(log.ToFile(file, 1024, why)) << why;
    for (int i = 0; i < 40; ++i) log.Info("request " + std::to_string(i));
  }
  const std::string text = ReadText(file);
  EXPECT_LE(text.size(), 1024u);
  EXPECT_NE(text.find("WARN  the full log could not become " + (folder / "service.log.1").string()),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  request 39"), std::string::npos) << text;
  EXPECT_EQ(ReadText(folder / "service.log.1" / "kept"), "kept");
  fs::remove_all(folder);
}

std::string FirstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// A full log starts its new file with where the log goes, as the first line of a log does.
TEST(ServiceLogTest, ANewFileAfterARotationSaysFirstWhereTheLogGoes) {
  const fs::path folder = testing::UniqueTempFolder("tvm-log-");
  const fs::path file = folder / "service.log";
  {
    ServiceLog log;
    std::string why;
    ASSERT_TRUE(log.ToFile(file, 1024, why)) << why;
    for (int i = 0; i < 40; ++i) log.Info("request " + std::to_string(i));
  }
  const std::string line = FirstLine(ReadText(file));
  EXPECT_NE(line.find(" INFO  log: " + file.string() + " (at most 1 KiB, the older lines in " +
                      file.string() + ".1)"),
            std::string::npos)
      << line;
  EXPECT_NE(ReadText(file).find("request 39"), std::string::npos);
  fs::remove_all(folder);
}

#ifndef _WIN32
// (Windows keeps the folder of an open file from being removed.)
// The log's folder removed while it runs: the next line opens the file anew where it must be,
// which says so first; while it cannot be (a file holds the folder's name) the lines go to
// standard error and Where says so, and once the way is clear again the file takes them.
TEST(ServiceLogTest, ALogFileWhoseFolderIsRemovedIsOpenedAnewWhereItMustBe) {
  const fs::path folder = testing::UniqueTempFolder("tvm-log-");
  const fs::path file = folder / "logs" / "service.log";
  ServiceLog log;
  std::string why;
  ASSERT_TRUE(log.ToFile(file, 1 << 20, why)) << why;
  log.Info("before");
  fs::remove_all(folder / "logs");
  log.Info("after the removal");
  EXPECT_EQ(log.Where(), file.string());
  std::string text = ReadText(file);
  EXPECT_NE(FirstLine(text).find(" WARN  the log file " + file.string() +
                                 " disappeared (its folder removed?); opened it anew: log: " +
                                 file.string() + " (at most 1024 KiB"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  after the removal"), std::string::npos) << text;
  EXPECT_EQ(text.find("before"), std::string::npos) << text;

  fs::remove_all(folder / "logs");
  std::ofstream(folder / "logs") << "in the way";
  log.Info("while blocked");
  EXPECT_EQ(log.Where(), "standard error (" + file.string() + " cannot be written)");
  fs::remove(folder / "logs");
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // it tries once a second
  log.Info("once clear");
  EXPECT_EQ(log.Where(), file.string());
  text = ReadText(file);
  EXPECT_NE(FirstLine(text).find("could not be written; opened it anew"), std::string::npos)
      << text;
  EXPECT_NE(text.find("INFO  once clear"), std::string::npos) << text;
  EXPECT_EQ(text.find("while blocked"), std::string::npos) << text;
  fs::remove_all(folder);
}
#endif

}  // namespace
}  // namespace tarvimo::service
