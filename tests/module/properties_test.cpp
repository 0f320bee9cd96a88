// Properties and aliases through the exports of the loaded module.
#include <gtest/gtest.h>

#include "platform/bstr.h"
#include "tests/module/module_fixture.h"

namespace tarvimo::testing {
namespace {

using PropertiesTest = ModuleTest;

// Calls the property and alias exports of a freshly loaded module and checks both the return code
// and the text that comes back. Most tests go through the fixture's wrappers, which manage the
// BSTRs, while those about ownership and null pointers call the exports directly and free the
// strings themselves. The window handle and the alias table live in the module, so the order of
// calls within a test matters. This first test shows that property names ignore case but not
// surrounding spaces, and that a failed read gives code 1 with empty text.
TEST_F(PropertiesTest, FixedPropertiesAndNameRules) {
  struct Case {
    std::u16string name;
    int32_t rc;
    std::u16string text;
  } cases[] = {
      {u"plugin_name", 0, u"Tarvimo"},
      {u"PLUGIN_VERSION", 0, u"10"},
      {u"Plugin_Author", 0, u"Quillonet"},
      {u"min_studio_ver", 0, u"03.01.0000"},
      {u" Plugin_Name", 1, u""},
      {u"Plugin_Name ", 1, u""},
      {u"Plugin_Moniker", 1, u""},
      {u"no such property", 1, u""},
      {u"", 1, u""},
      {u"Plugin_Aliases", 0, u""},
      {u"Plugin_Commands_Pending", 0, u"0"},
      {u"Plugin_Messages_Pending", 0, u"0"},
  };
  for (const Case& c : cases) {
    GetResult got = module_->Get(c.name);
    EXPECT_EQ(got.rc, c.rc) << WString(c.name).Narrow();
    EXPECT_EQ(got.text, c.text) << WString(c.name).Narrow();
  }
  GetResult description = module_->Get(u"Plugin_Description");
  EXPECT_EQ(description.rc, 0);
  EXPECT_FALSE(description.text.empty());
  EXPECT_EQ(description.text.find(u'\n'), std::u16string::npos) << "one line";
}

TEST_F(PropertiesTest, WindowHandleIsReadAsDecimal) {
  EXPECT_EQ(module_->Get(u"Plugin_Window").rc, 0);
  EXPECT_EQ(module_->Get(u"Plugin_Window").text, u"0");
  EXPECT_EQ(module_->Set(u"plugin_window", u"1234"), 0);
  GetResult got = module_->Get(u"Plugin_Window");
  // For this property the return code is the handle itself, so a nonzero code does not mean
  // failure here.
  EXPECT_EQ(got.rc, 1234);
  EXPECT_EQ(got.text, u"1234");
  // Leading spaces are skipped, the sign is kept and reading stops at the first character that is
  // not a digit, which gives -42. A text without digits, as in the next case, gives 0.
  EXPECT_EQ(module_->Set(u"Plugin_Window", u"  -42xyz"), 0);
  EXPECT_EQ(module_->Get(u"Plugin_Window").text, u"-42");
  EXPECT_EQ(module_->Set(u"Plugin_Window", u"none"), 0);
  EXPECT_EQ(module_->Get(u"Plugin_Window").rc, 0);
}

TEST_F(PropertiesTest, ReadOnlyPropertiesRefuseSet) {
  // An unknown name is refused with the same code as a read-only one, so a caller cannot tell them
  // apart by the code.
  for (const char16_t* name :
       {u"Plugin_Version", u"Plugin_Name", u"Plugin_Commands", u"Plugin_Aliases", u"Min_Studio_Ver",
        u"Plugin_Commands_Pending", u"Unknown"}) {
    EXPECT_EQ(module_->Set(name, u"11"), 1) << WString(name).Narrow();
  }
  EXPECT_EQ(module_->Get(u"Plugin_Version").text, u"10");
}

// Aliases are trimmed and put in upper case on loading and on unloading, so different spellings
// reach the same entry.
TEST_F(PropertiesTest, AliasesAreNormalisedAndReloaded) {
  EXPECT_EQ(module_->OnLoad(u" myAlias "), 0);
  EXPECT_EQ(module_->Get(u"Plugin_Aliases").text, u"MYALIAS");
  EXPECT_EQ(module_->OnLoad(u"MyAlias"), 0);
  EXPECT_EQ(module_->Get(u"Plugin_Aliases").text, u"MYALIAS") << "reload keeps one entry";
  // Trimming covers tabs, vertical tabs, form feeds and line ends as well as spaces.
  EXPECT_EQ(module_->OnLoad(u"\t\v second\f\r\n"), 0);
  GetResult both = module_->Get(u"Plugin_Aliases");
  // Either order is accepted, because the list follows the table's buckets and not the order of
  // loading.
  EXPECT_TRUE(both.text == u"MYALIAS,SECOND" || both.text == u"SECOND,MYALIAS")
      << WString(both.text).Narrow();
  EXPECT_EQ(module_->OnUnload(u"other"), 1);
  EXPECT_EQ(module_->OnUnload(u"myalias  "), 0);
  EXPECT_EQ(module_->OnUnload(u"\fsecond\v"), 0);
  // The entry went with the unload just above, so a second one finds nothing and returns 1.
  EXPECT_EQ(module_->OnUnload(u"second"), 1);
  EXPECT_EQ(module_->Get(u"Plugin_Aliases").text, u"");
  EXPECT_EQ(module_->OnLoad(u"again"), 0) << "the emptied table works again";
  EXPECT_EQ(module_->Get(u"Plugin_Aliases").text, u"AGAIN");
}

TEST_F(PropertiesTest, AliasListFollowsTableOrder) {
  // "B" (bucket 66 % 17 = 15) is walked after "A" (bucket 65 % 17 = 14), "Q" (81 % 17 = 13)
  // before both.
  for (const char16_t* alias : {u"b", u"a", u"q"}) EXPECT_EQ(module_->OnLoad(alias), 0);
  // The aliases were loaded as b, a, q, so a list kept in order of loading would read "B,A,Q".
  EXPECT_EQ(module_->Get(u"Plugin_Aliases").text, u"Q,A,B");
}

// Passes its own BSTR to the export, because the Get wrapper always starts with a null one.
TEST_F(PropertiesTest, GetFreesTheOldValueAndAcceptsNull) {
  TarvimoBstr value = reinterpret_cast<TarvimoBstr>(platform::SysAlloc(u"stale", 5));
  EXPECT_EQ(module_->get(Host(u"Plugin_Name"), &value), 0);  // the old string is freed
  // "Tarvimo" has 7 UTF-16 units; the stale text had 5, so the length also shows that the value
  // was replaced.
  EXPECT_EQ(platform::SysLength(reinterpret_cast<platform::Bstr>(value)), 7u);
  platform::SysFree(reinterpret_cast<platform::Bstr>(value));
  value = nullptr;
  EXPECT_EQ(module_->get(Host(u"unknown"), &value), 1);
  ASSERT_NE(value, nullptr) << "always an allocated string";
  EXPECT_EQ(platform::SysLength(reinterpret_cast<platform::Bstr>(value)), 0u);
  platform::SysFree(reinterpret_cast<platform::Bstr>(value));
}

TEST_F(PropertiesTest, NullPointersFromTheHostGiveDefinedResults) {
  EXPECT_EQ(module_->get(nullptr, nullptr), 1);
  TarvimoBstr value = nullptr;
  EXPECT_EQ(module_->get(nullptr, &value), 1);
  // Even a failed read may hand over a string, and the caller has to free it.
  platform::SysFree(reinterpret_cast<platform::Bstr>(value));
  EXPECT_EQ(module_->set(Host(u"Plugin_Window"), nullptr), 0) << "a null BSTR reads as empty";
  EXPECT_EQ(module_->Get(u"Plugin_Window").text, u"0");
  EXPECT_EQ(module_->set(nullptr, nullptr), 1);
  EXPECT_EQ(module_->on_load(nullptr), 0) << "a null alias is the empty alias";
  // The empty alias is a real entry: the first unload removes it and returns 0, the second finds
  // none and returns 1.
  EXPECT_EQ(module_->on_unload(nullptr), 0);
  EXPECT_EQ(module_->on_unload(nullptr), 1);
}

// The inner scope ends the first module's life before the second is loaded. With both alive, the
// system loader would return the library already in memory, with its state, and nothing would be
// reset.
TEST(ModuleLifetime, UnloadingResetsTheModule) {
  {
    LoadedModule first;
    ASSERT_TRUE(first.ok()) << first.error();
    first.Set(u"Plugin_Window", u"77");
    first.OnLoad(u"kept");
  }
  LoadedModule second;
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(second.Get(u"Plugin_Window").text, u"0");
  EXPECT_EQ(second.Get(u"Plugin_Aliases").text, u"");
}

}  // namespace
}  // namespace tarvimo::testing
