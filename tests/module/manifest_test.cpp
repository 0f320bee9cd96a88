// The command list and the XML manifest, character for character, through Get.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/module/module_fixture.h"

namespace tarvimo::testing {
namespace {

// Reads the manifest and the command list of a module built from test commands and compares them
// with literal text. The fixture loads the module anew for each test, reads the manifest once and
// splits it into lines, and the tests then pick out command elements, the errors block or the
// command names from those lines. Indentation, attribute order and percent escapes such as %2e for
// a full stop all count, so a change to the manifest's format must be repeated in these literals.
// The table below holds the error lines expected after the codes that commands declare.
const char16_t* const kFrameworkErrors[] = {
    u"      <error code=\"-1\" description=\"The plugin raised an unknown exception%2e\"/>",
    u"      <error code=\"-2\" description=\"The plugin alias name specified does not exist%2e\"/>",
    u"      <error code=\"-3\" description=\"The command specified does not exist%2e\"/>",
    u"      <error code=\"-4\" description=\"The plugin raised a %27COM%27 exception%2e\"/>",
    u"      <error code=\"-5\" description=\"The command can only be called asynchronously%2e\"/>",
    u"      <error code=\"-6\" description=\"The command failed to execute due to a temporary "
    u"system resource error%2e\"/>",
};

// Each test gets its own loaded module and its own copy of the manifest, so no test sees state
// left by another.
class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = std::make_unique<LoadedModule>(TestModuleFileName());
    // A fatal failure here makes GoogleTest skip the test body, so no test calls into a module
    // that did not load.
    ASSERT_TRUE(module_->ok()) << module_->error();
    manifest_ = module_->Get(u"Plugin_Manifest").text;
    lines_ = Lines(manifest_);
  }
  // The lines of one command element, from its opening tag to its closing one.
  std::vector<std::u16string> Element(const std::u16string& name) {
    // The closing quote is part of the prefix, so a search for "eleven" does not stop at
    // "elevenAgain".
    std::u16string open = u"      <command name=\"" + name + u"\"";
    for (size_t i = 0; i < lines_.size(); ++i) {
      if (lines_[i].compare(0, open.size(), open) != 0) continue;
      // An element ending in "/>" has no closing tag of its own; without this check the scan would
      // run on into the next command. The size test comes first because size() - 2 would wrap
      // around on a shorter line.
      bool short_form = lines_[i].size() >= 2 && lines_[i].substr(lines_[i].size() - 2) == u"/>";
      size_t end = i;
      while (!short_form && end < lines_.size() && lines_[end] != u"      </command>") ++end;
      // The end is exclusive, hence the + 1: for readMemory the closing tag is at i + 3, which
      // gives four lines. If no closing tag is found, end equals lines_.size(), and the minimum
      // keeps the range inside the vector.
      return {lines_.begin() + i, lines_.begin() + std::min(end + 1, lines_.size())};
    }
    // A command that is absent gives an empty vector, which fails a comparison with a whole
    // element.
    return {};
  }
  std::unique_ptr<LoadedModule> module_;
  std::u16string manifest_;
  std::vector<std::u16string> lines_;
};

TEST_F(ManifestTest, CommandElementsAreExact) {
  // The command is registered as "ReadMemory", but the manifest writes it with a small first
  // letter. The apostrophe in its description appears as %27, and its last registration argument,
  // 1, appears as async="TRUE".
  EXPECT_EQ(Element(u"readMemory"),
            (std::vector<std::u16string>{
                u"      <command name=\"readMemory\" description=\"Read the contents of the "
                u"security devices%27s memory%2e\" async=\"TRUE\">",
                u"        <parameter name=\"address\" description=\"Address to read from%2e\" "
                u"type=\"IN\" required=\"TRUE\" values=\"0 or greater\"/>",
                u"        <parameter name=\"result\" description=\"The value of the specified "
                u"memory address%2e\" type=\"OUT\" required=\"TRUE\"/>",
                u"      </command>"}));
  // Parameters keep their registration order. One registered with a default shows default= and no
  // required=, even when that default is "0"; the others show required="TRUE".
  EXPECT_EQ(Element(u"echo"),
            (std::vector<std::u16string>{
                u"      <command name=\"echo\" description=\"Copies a value%2e\">",
                u"        <parameter name=\"value\" description=\"Text to copy%2e\" type=\"IN\" "
                u"default=\"fallback\"/>",
                u"        <parameter name=\"code\" description=\"Code to return%2e\" type=\"IN\" "
                u"default=\"0\"/>",
                u"        <parameter name=\"result\" description=\"The copied text%2e\" "
                u"type=\"OUT\" required=\"TRUE\"/>",
                u"        <parameter name=\"required\" description=\"Has no default%2e\" "
                u"type=\"IN\" required=\"TRUE\"/>",
                u"      </command>"}));
  // Index 0 is the opening tag, so 1 is the first parameter. It is registered as "item_", and the
  // manifest adds the asterisk because it is indexed.
  EXPECT_EQ(Element(u"indexed")[1],
            u"        <parameter name=\"item_*\" description=\"Items%2e\" type=\"IN\" "
            u"indexed=\"TRUE\" required=\"TRUE\"/>");
  EXPECT_EQ(Element(u"path")[1],
            u"        <parameter name=\"file\" description=\"A file%2e\" type=\"IN\" "
            u"filespec=\"TRUE\" required=\"TRUE\"/>");
  EXPECT_EQ(Element(u"bare"),
            (std::vector<std::u16string>{u"      <command name=\"bare\" async=\"TRUE\"/>"}))
      << "a handler without a description";
  // Both commands that declare code 11 list it.
  EXPECT_EQ(Element(u"eleven")[0], u"      <command name=\"eleven\" errors=\"11\">");
  // This command declares 12 before 11, yet its attribute lists 11 first.
  EXPECT_EQ(Element(u"elevenAgain")[0], u"      <command name=\"elevenAgain\" errors=\"11,12\">");
  // An empty description leaves the attribute out. Unlike "bare", this command still has a
  // separate closing tag although it has no parameters.
  EXPECT_EQ(Element(u"setTwice")[0], u"      <command name=\"setTwice\">");
}

TEST_F(ManifestTest, ErrorsBlockListsEachCodeOnceThenTheFrameworkCodes) {
  auto begin = std::find(lines_.begin(), lines_.end(), u"    <errors>");
  auto end = std::find(lines_.begin(), lines_.end(), u"    </errors>");
  ASSERT_NE(begin, lines_.end());
  // Starting at begin + 1 leaves out the opening tag, and the exclusive end leaves out the closing
  // one.
  std::vector<std::u16string> errors(begin + 1, end);
  // Codes 11 and 12 share bucket 0 (11 / 16 = 12 / 16 = 0); 12 was added last, so it leads.
  std::vector<std::u16string> expected = {
      u"      <error code=\"12\" description=\"Twelve%2e\"/>",
      u"      <error code=\"11\" description=\"Eleven%2c later%2e\"/>"};
  // Code 11 is declared twice with different texts, and only the later one, "Eleven, later.", is
  // expected. The framework's codes follow in the order -1 to -6.
  expected.insert(expected.end(), std::begin(kFrameworkErrors), std::end(kFrameworkErrors));
  EXPECT_EQ(errors, expected);
}

TEST_F(ManifestTest, CommandListFollowsTheHandlerTable) {
  GetResult list = module_->Get(u"PLUGIN_COMMANDS");
  EXPECT_EQ(list.rc, 0);
  std::u16string from_manifest;
  for (const std::u16string& line : lines_) {
    std::u16string open = u"      <command name=\"";
    if (line.compare(0, open.size(), open) != 0) continue;
    // The search starts just past the prefix, at the first letter of the name. For echo the prefix
    // has 21 characters and the closing quote is at 25, so the name is the 4 characters from 21.
    size_t end = line.find(u'"', open.size());
    if (!from_manifest.empty()) from_manifest += u',';
    from_manifest += line.substr(open.size(), end - open.size());
  }
  // Comparing against names taken from the manifest checks that both texts list the same commands
  // in the same order, without a second list to maintain here.
  EXPECT_EQ(list.text, from_manifest);
  EXPECT_EQ(list.text.find(u' '), std::u16string::npos);
  EXPECT_EQ(module_->Get(u"Plugin_Manifest").text, manifest_) << "equal on every read";
}

}  // namespace
}  // namespace tarvimo::testing
