#include "util/json_text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

namespace tarvimo {
namespace {

struct Case {
  const char* what;
  std::string text;
  std::string json;
};

TEST(JsonTextTest, EscapesWhatJsonAsksAndPassesTheRest) {
  const Case cases[] = {
      {"plain", "C:\\logs \"a\"", R"("C:\\logs \"a\"")"},
      {"control characters", std::string("a\n\x01", 3) + std::string(1, '\0'),
       R"("a\u000a\u0001\u0000")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.what;
}

#ifdef _WIN32
// The ANSI code page of the tests' Windows (1252) is converted, so the result is UTF-8.
TEST(JsonTextTest, ConvertsTheAnsiCodePageToUtf8) {
  if (GetACP() != 1252) GTEST_SKIP() << "the ANSI code page here is " << GetACP();
  EXPECT_EQ(JsonString("M\xE4rz \x80"), "\"M\xC3\xA4rz \xE2\x82\xAC\"");
}
#else
// Valid UTF-8 passes unchanged; every byte that is not part of it becomes \u00XX.
TEST(JsonTextTest, KeepsValidUtf8AndEscapesEveryOtherByte) {
  const Case cases[] = {
      {"two, three and four bytes", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"a Latin-1 byte", "M\xE4rz", R"("M\u00e4rz")"},
      {"a sequence cut short at the end", "a\xE2\x82", R"("a\u00e2\u0082")"},
      {"a stray continuation byte",
       "\x80"
       "b",
       R"("\u0080b")"},
      {"an overlong form", "\xC0\xAF", R"("\u00c0\u00af")"},
      {"a surrogate", "\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\u00f4\u0090\u0080\u0080")"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonString(c.text), c.json) << c.what;
}
#endif

}  // namespace
}  // namespace tarvimo
