#include "tools/tarvimo-service/service_log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tests/service/service_process.h"
#include "tests/temp_folder.h"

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

}  // namespace
}  // namespace tarvimo::service
