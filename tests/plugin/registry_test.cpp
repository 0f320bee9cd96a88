#include "plugin/registry.h"

#include <gtest/gtest.h>

#include "plugin/module.h"

namespace tarvimo {
namespace {

int32_t Handler(PluginInstance&, CommandContext&) {
  return 0;
}

void DescribeRead(CommandRegistration& r) {
  r.AddParam(u"Address", u"Address to read from.", 0, 0, kParamIn, 0, u"", u"0 or greater");
  r.AddParam(u"item_", u"Items.", 0, 1, kParamIn, 0, u"", u"");
  r.AddParam(u"File", u"A path.", 1, 0, kParamIn, 1, u"c:\\x", u"");
  r.AddError(11, u"first message");
}

void DescribeOther(CommandRegistration& r) {
  r.AddError(11, u"later message");
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AddCommand(list_, u"ReadMemory", DescribeRead, u"Read.", Handler, 1);
    AddCommand(list_, u"Other", DescribeOther, u"", Handler, 0);
  }
  RegistrationList list_;
};

TEST_F(RegistryTest, HandlersAreFoundTrimmedAndCaseFolded) {
  auto entry = FindHandler(u"  readmemory ");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, WString(u"readMemory"));
  EXPECT_EQ(entry->asyncOnly, 1);
  EXPECT_FALSE(FindHandler(u"read memory"));
}

TEST_F(RegistryTest, ParametersMatchByNameOrIndexedPrefix) {
  const CommandDescriptor* d = FindDescriptor(u"READMEMORY");
  ASSERT_NE(d, nullptr);
  const ParamDescriptor* address = FindParam(*d, u"ADDRESS");
  ASSERT_NE(address, nullptr);
  EXPECT_EQ(address->name, WString(u"address"));
  for (const char16_t* name : {u"ITEM_3", u"item_12"}) {
    const ParamDescriptor* p = FindParam(*d, name);
    ASSERT_NE(p, nullptr) << WString(name).Narrow();
    EXPECT_EQ(p->name, WString(u"item_"));
  }
  for (const char16_t* name : {u"item_", u"item_x", u"item_3a"}) {
    EXPECT_EQ(FindParam(*d, name), nullptr) << WString(name).Narrow();
  }
  EXPECT_EQ(IsFilespecArg(*d, u"FILE"), 1);
  EXPECT_EQ(IsFilespecArg(*d, u"ITEM_1"), 0) << "indexed names are not matched here";
}

TEST_F(RegistryTest, LaterCommandWinsTheErrorTableButEachKeepsItsOwn) {
  EXPECT_EQ(*Registry().errors.Find(11), WString(u"later message"));
  EXPECT_EQ(FindDescriptor(u"readmemory")->errors.at(0).message, WString(u"first message"));
  EXPECT_EQ(FindDescriptor(u"other")->errors.at(0).message, WString(u"later message"));
}

TEST_F(RegistryTest, RegistriesGoWithTheLastRegistration) {
  EXPECT_TRUE(RegistriesAlive());
  while (!list_.empty()) list_.pop_back();
  EXPECT_FALSE(RegistriesAlive());
}

}  // namespace
}  // namespace tarvimo
