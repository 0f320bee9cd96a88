#include "util/control_text.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvimo {
namespace {

TEST(ControlText, ATextGoesAfterItsLengthAndALineFeed) {
  EXPECT_EQ(FrameControlText("status json"), "11\nstatus json");
  EXPECT_EQ(FrameControlText(""), "0\n");
  const std::string binary("a\n\0b", 4);
  std::string text;
  ASSERT_TRUE(TakeControlText(FrameControlText(binary), text));
  EXPECT_EQ(text, binary) << "line feeds and nulls inside the text are its own";
}

// What a reader makes of the bytes received so far.
TEST(ControlText, OnlyAWholeFramedTextIsTaken) {
  const struct {
    const char* received;
    bool whole;
    const char* text;
  } cases[] = {
      {"5\nhello", true, "hello"},
      {"5\nhello, and more", true, "hello"},  // what follows the text is not read
      {"0\n", true, ""},
      {"5\nhell", false, ""},  // cut short
      {"5", false, ""},        // the length not ended yet
      {"", false, ""},
      {"\nhello", false, ""},   // no length
      {"x\nhello", false, ""},  // no number
      {"-1\n", false, ""},
      {"123456789\n", false, ""},  // more than 8 digits
      {"67108865\n", false, ""},   // longer than the longest text
      {"00000005\nhello", true, "hello"},
  };
  for (const auto& c : cases) {
    std::string text = "unchanged";
    EXPECT_EQ(IsWholeControlText(c.received), c.whole) << c.received;
    EXPECT_EQ(TakeControlText(c.received, text), c.whole) << c.received;
    EXPECT_EQ(text, c.whole ? c.text : "unchanged") << c.received;
  }
}

}  // namespace
}  // namespace tarvimo
