#include "util/wstring.h"

#include <gtest/gtest.h>

#include <string>

namespace tarvimo {
namespace {

std::u16string U(const WString& s) {
  return std::u16string(s.View());
}

TEST(WString, ConstructionAndOwnership) {
  EXPECT_EQ(WString().Length(), 0);
  EXPECT_NE(WString().Data(), nullptr);
  EXPECT_EQ(U(WString(static_cast<const char16_t*>(nullptr))), u"");
  EXPECT_EQ(U(WString(u"abcdef", 3)), u"abc");
  EXPECT_EQ(U(WString(static_cast<const char*>(nullptr))), u"");
  WString accented(u"caf\u00e9");
  EXPECT_EQ(WString(accented.Narrow()), accented) << "round trip through the ANSI code page";
  EXPECT_EQ(U(WString(u'x')), u"x");

  WString a(u"text");
  WString b(a);
  b.SetAt(0, u'n');
  EXPECT_EQ(U(a), u"text") << "copies do not share";

  platform::Bstr raw = a.Detach();
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(platform::SysLength(raw), 4u);
  WString c;
  c.Attach(raw);
  EXPECT_EQ(U(c), u"text");
  platform::Bstr copy = c.Copy();
  EXPECT_NE(copy, c.Data());
  platform::SysFree(copy);
}

// An empty text may hold no system string: every reading of it still sees an empty,
// null-terminated text, and what leaves it is a real system string.
TEST(WString, EmptyTextsReadAndLeaveAsEmptySystemStrings) {
  WString moved(u"abc");
  WString taker(std::move(moved));
  WString trimmed(u"  ");
  trimmed.Trim();
  WString detached(u"x");
  platform::SysFree(detached.Detach());
  for (WString* empty : {&moved, &trimmed, &detached}) {
    EXPECT_EQ(empty->Length(), 0);
    ASSERT_NE(empty->Data(), nullptr);
    EXPECT_EQ(empty->Data()[0], u'\0');
    EXPECT_STREQ(empty->Narrow(), "");
    EXPECT_EQ(*empty, WString(u""));
    platform::Bstr copy = empty->Copy();
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(platform::SysLength(copy), 0u);
    platform::SysFree(copy);
    platform::Bstr given = empty->Detach();
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(platform::SysLength(given), 0u);
    platform::SysFree(given);
  }
  moved += u"de";
  moved.SetAt(2, u'f');
  EXPECT_EQ(U(moved), u"def") << "an emptied text fills again";
  EXPECT_EQ(U(taker), u"abc");
}

TEST(WString, EmbeddedNullsKeepLengthButEndScans) {
  WString s(u"ab\0cd", 5);
  EXPECT_EQ(s.Length(), 5);
  EXPECT_STREQ(s.Narrow(), "ab");
  WString t(u"x");
  t.Append(s.Data());  // a null-terminated append stops at the null unit
  EXPECT_EQ(U(t), u"xab");
}

TEST(WString, ReadingEdges) {
  WString s(u"abcdef");
  EXPECT_EQ(s.GetAt(6), 0);
  EXPECT_EQ(s.GetAt(-1), 0);
  EXPECT_EQ(U(s.Mid(2, 100)), u"cdef");
  EXPECT_EQ(U(s.Mid(10, 1)), u"");
  EXPECT_EQ(U(s.Mid(-3, 2)), u"ab");
  EXPECT_EQ(U(s.Mid(1, -5)), u"");
  EXPECT_EQ(U(s.Left(-1)), u"");
  EXPECT_EQ(U(s.Left(99)), u"abcdef");
  EXPECT_EQ(U(s.Right(3)), u"def");
  EXPECT_EQ(U(s.Right(0)), u"");
  EXPECT_EQ(WString(u"abc").Find(u'z'), -1);
  EXPECT_EQ(WString(u"abcb").ReverseFind(u'b'), 3);
  EXPECT_EQ(s.Find(u"cd", 0), 2);
  EXPECT_EQ(s.Find(u"cd", 3), -1);
  EXPECT_EQ(s.Find(u"", 7), -1) << "start beyond the length";
  // Searches end at the first null unit, as the narrow copy does.
  const WString held(u"ab\0cb", 5);
  ASSERT_EQ(held.Length(), 5);
  EXPECT_EQ(held.Find(u'b'), 1);
  EXPECT_EQ(held.Find(u'c'), -1);
  EXPECT_EQ(held.Find(u'\0'), -1);
  EXPECT_EQ(held.ReverseFind(u'b'), 1);
  EXPECT_EQ(held.Find(u"cb", 0), -1);
  EXPECT_EQ(held.Find(u"b", 3), -1);
  EXPECT_EQ(held.Find(u"ab", 0), 0);
}

TEST(WString, Comparisons) {
  WString s(u"Abc");
  EXPECT_EQ(s.Compare(u"Abc"), 0);
  EXPECT_EQ(s.Compare(u"Abd"), -1);
  EXPECT_EQ(s.Compare(u"Ab"), 1);
  EXPECT_EQ(WString().Compare(static_cast<const char16_t*>(nullptr)), 0);
  EXPECT_EQ(s.Compare(static_cast<const char16_t*>(nullptr)), 1);
  EXPECT_EQ(s.CompareNoCase(u"aBC"), 0);
  EXPECT_LT(s.CompareNoCase(u"abd"), 0);
  EXPECT_TRUE(s.Equals("Abc"));
  EXPECT_TRUE(s.AtMost("Abd"));
  EXPECT_TRUE(s.AtLeast("Abb"));
}

TEST(WString, SetAtGrowsWithNullUnits) {
  WString s(u"ab");
  s.SetAt(8, u'x');
  EXPECT_EQ(U(s), std::u16string(u"ab\0\0\0\0\0\0x", 9));
  s.SetAt(-1, u'y');
  EXPECT_EQ(s.Length(), 9);
}

TEST(WString, NarrowCopyFollowsChanges) {
  WString s(u"abc");
  EXPECT_STREQ(s.Narrow(), "abc");
  s.SetAt(1, u'X');
  EXPECT_STREQ(s.Narrow(), "aXc");
  s.Append(u"d");
  EXPECT_STREQ(s.Narrow(), "aXcd");
  s.MakeLower();
  EXPECT_STREQ(s.Narrow(), "axcd");
  EXPECT_EQ(s.NarrowLength(), 4);
}

TEST(WString, CaseTrimAndBackslash) {
  WString s(u" \ta b\r\n");
  s.Trim();
  EXPECT_EQ(U(s), u"a b");
  WString mixed(u"aZ\u00e9");
  mixed.MakeUpper();
  EXPECT_EQ(U(mixed), u"AZ\u00e9") << "only ASCII letters change case";
  EXPECT_EQ(U(WString(u"C:\\").StripTrailingBackslash()), u"C:");
  EXPECT_EQ(U(WString(u"").StripTrailingBackslash()), u"");
  WString swapped(u"\u0102");
  swapped.SwapUnitBytes();
  EXPECT_EQ(swapped.GetAt(0), 0x0201);
}

TEST(WString, AppendIgnoresNullAndConcatenates) {
  WString s(u"a");
  s.Append(static_cast<const char16_t*>(nullptr));
  s.Append(u"");
  s.Append("b");
  s += u'c';
  EXPECT_EQ(U(s + u"d" + WString(u"e")), u"abcde");
  EXPECT_EQ(U(u"<" + s), u"<abc");
}

TEST(WString, Format) {
  EXPECT_EQ(U(WString::Formatted(u"%010d", 7)), u"0000000007");
  EXPECT_EQ(U(WString::Formatted(u"%04X", 0xAB)), u"00AB");
  EXPECT_EQ(U(WString::Formatted(u"%d|%ld|%s", -5, 12L, u"x\u00e9")), u"-5|12|x\u00e9");
  EXPECT_EQ(U(WString::Formatted(u"%5s|%-3d|%%", u"ab", 1)), u"   ab|1  |%");
  EXPECT_EQ(U(WString::Formatted(u"%x", -1)), u"ffffffff");
  EXPECT_EQ(U(WString::Formatted(u"%hs", "narrow")), u"narrow");
  std::u16string long_text(250, u'q');
  EXPECT_EQ(U(WString::Formatted(u"%s", long_text.c_str())), long_text);
  WString none;
  none.Format(nullptr);
  EXPECT_TRUE(none.IsEmpty());
}

TEST(WString, ParseDecimal) {
  struct Case {
    std::u16string_view text;
    int32_t value;
  } cases[] = {{u"42", 42},
               {u"  -17x", -17},
               {u"+8", 8},
               {u"", 0},
               {u"abc", 0},
               {u"- 5", 0},
               {u"\t\n12", 12},
               {u"99999999999", INT32_MAX},
               {u"-99999999999", INT32_MIN},
               {u"0000000010", 10},
               {std::u16string_view(u"12345", 3), 123},
               {std::u16string_view(u"7\0"
                                    u"8",
                                    3),
                7}};
  for (const Case& c : cases) {
    EXPECT_EQ(ParseDecimal(c.text), c.value) << std::string(WString(c.text).Narrow());
    EXPECT_EQ(ParseDecimal(WString(c.text)), c.value) << std::string(WString(c.text).Narrow());
  }
}

TEST(DecimalTextTest, WritesWhatPercentDWrites) {
  for (std::int32_t value : {0, 7, -3, 12345, INT32_MAX, INT32_MIN}) {
    EXPECT_EQ(DecimalText(value), WString::Formatted(u"%d", value)) << value;
  }
}

TEST(WStringList, FirstInFirstOut) {
  WStringList list;
  EXPECT_TRUE(list.TakeFirst().IsEmpty());
  list.Append(u"one");
  list.Append(u"two");
  EXPECT_EQ(list.Count(), 2u);
  EXPECT_EQ(U(list.TakeFirst()), u"one");
  EXPECT_EQ(U(list.TakeFirst()), u"two");
  EXPECT_EQ(list.Count(), 0u);
}

TEST(Encoders, PercentEncode) {
  EXPECT_EQ(U(PercentEncode(u"Read the contents of the security devices's memory.")),
            u"Read the contents of the security devices%27s memory%2e");
  EXPECT_EQ(U(PercentEncode(u"\u00e9")), u"%c3%a9");
  EXPECT_EQ(U(PercentEncode(u"%_")), u"%25%5f");
  EXPECT_EQ(U(PercentEncode(u"\u20ac")), u"%e2%82%ac");
}

TEST(Encoders, XmlEscapeAndUtf8Units) {
  EXPECT_EQ(U(XmlEscape(u"a<b")), u"a&lt;b");
  EXPECT_EQ(U(XmlEscape(u"\"&'>")), u"&quot;&amp;&apos;&gt;");
  EXPECT_EQ(U(XmlEscape(u"\u00e9")), std::u16string({0xC3, 0xA9}));
  EXPECT_EQ(U(ToUtf8Units(0xD800)), std::u16string({0xED, 0xA0, 0x80})) << "surrogate half alone";
  EXPECT_EQ(U(ToUtf8Units(0x7F)), std::u16string({0x7F}));
}

TEST(Encoders, CEscape) {
  EXPECT_EQ(U(CEscape(u"\a\b\t\n\v\f\r")), u"\\a\\b\\t\\n\\v\\f\\r");
  EXPECT_EQ(U(CEscape(u"a\\b")), u"a\\b");
  EXPECT_EQ(U(PercentEncode(CEscape(u"\t"))), u"%5ct");
  EXPECT_EQ(U(PercentEncode(CEscape(u"0-40"))), u"0%2d40");
}

}  // namespace
}  // namespace tarvimo
