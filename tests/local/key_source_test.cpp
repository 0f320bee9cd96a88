#include "local/key_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/store_fixture.h"
#include "tests/support/temp_folder.h"

namespace tarvimo {
namespace {

constexpr char kKeyLine[] = "cipher-key = 00112233445566778899AABBCCDDEEFF   # 16 bytes\n";
constexpr char kCheckLine[] = "check-text = 0123456789012345678901234567890123456789\n";

std::shared_ptr<const KeySource> Parse(const std::string& text, std::string* why = nullptr) {
  std::string reason;
  auto keys = KeySource::FromProfileText(text, reason);
  if (why != nullptr) *why = reason;
  return keys;
}

TEST(KeyProfile, AcceptsCommentsBlankLinesCrLfAndSpecialsInsideTheCheckText) {
  // Blanks after the equals sign are skipped, so A is character 0. The inner # signs and the long
  // run of spaces count toward the 40 characters, while the blanks and note after xyz are dropped.
  const std::string check = "check-text =  A#b;c d#e=f                          xyz  # note\r\n";
  auto keys = Parse("# profile\r\n\r\n   \n" + std::string(kKeyLine) + check);
  ASSERT_NE(keys, nullptr);
  EXPECT_EQ(keys->CheckText().size(), 40u);
  EXPECT_EQ(keys->CheckText()[1], u'#');
  EXPECT_EQ(keys->CheckText()[39], u'z');
}

TEST(KeyProfile, RejectsBadProfilesWithoutQuotingValues) {
  const std::string key = kKeyLine;
  const std::string check = kCheckLine;
  // The two lengths are exact limits: 114 hex digits make 57 key bytes, one too many, and the
  // check text must have 40 characters, so 41 fail and a tab can not stand in for the fortieth. An
  // odd digit count, a repeated name, an unknown name and a line without an equals sign also fail.
  const std::string cases[] = {
      "",
      key,
      check,
      "cipher-key = 0G11\n" + check,
      "cipher-key = 001\n" + check,
      "cipher-key = " + std::string(114, 'A') + "\n" + check,
      key + "check-text = too short\n",
      key + "check-text = 0123456789012345678901234567890123456789x\n",
      key + "check-text = 012345678901234567890123456789012345678\t\n",
      key + check + key,
      key + check + "colour = blue\n",
      key + check + "just words\n",
  };
  for (const std::string& text : cases) {
    std::string why;
    EXPECT_EQ(Parse(text, &why), nullptr) << text;
    EXPECT_FALSE(why.empty());
    // The reason must not contain the start of either the check text or the key.
    EXPECT_EQ(why.find("0123456789"), std::string::npos) << why;
    EXPECT_EQ(why.find("00112233"), std::string::npos) << why;
  }
}

// A profile saved with a UTF-8 byte-order mark reads as the same profile.
TEST(KeyProfile, AByteOrderMarkIsSkipped) {
  auto marked = Parse("\xEF\xBB\xBF" + std::string(kKeyLine) + kCheckLine);
  ASSERT_NE(marked, nullptr);
  EXPECT_EQ(marked->Fingerprint(), Parse(std::string(kKeyLine) + kCheckLine)->Fingerprint());
  std::string why;
  // On the second line the mark becomes part of the name, which is then unknown.
  EXPECT_EQ(Parse(std::string(kKeyLine) + "\xEF\xBB\xBF" + kCheckLine, &why), nullptr);
  EXPECT_EQ(why.rfind("line 2: unknown name", 0), 0u) << "only a leading mark is skipped";
}

TEST(KeyProfile, KeysOfOneToFiftySixBytesAreAccepted) {
  EXPECT_NE(Parse("cipher-key = 7f\n" + std::string(kCheckLine)), nullptr);
  // Two hex digits make a byte, so 112 digits are the 56-byte upper limit.
  EXPECT_NE(Parse("cipher-key = " + std::string(112, 'a') + "\n" + kCheckLine), nullptr);
}

TEST(KeySource, DerivesStableUpperCaseNamesFromTheIdentityOnly) {
  auto keys = Parse(std::string(kKeyLine) + kCheckLine);
  const DeviceInfo device = testing::TestDevice('E');
  const WString name = keys->StoreFileName(device);
  ASSERT_EQ(name.Length(), 80);
  for (int32_t i = 0; i < name.Length(); ++i) {
    const char16_t c = name.GetAt(i);
    EXPECT_TRUE((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')) << i;
  }
  const Units trailer = keys->TrailerText(device);
  EXPECT_EQ(trailer.size(), 40u);
  EXPECT_EQ(name, Parse(std::string(kKeyLine) + kCheckLine)->StoreFileName(device));

  DeviceInfo moved = testing::TestDevice('G', "0123456789ab");  // other drive, serial case
  moved.Manufacturer = u"Maker";
  EXPECT_EQ(keys->StoreFileName(moved), name);
  EXPECT_EQ(keys->TrailerText(moved), trailer);

  DeviceInfo other = device;
  other.ProductID ^= 1;
  EXPECT_NE(keys->StoreFileName(other), name);
  EXPECT_NE(keys->StoreFileName(testing::TestDevice('E', "0123456789AC")), name);
  auto otherProfile = Parse("cipher-key = 01\n" + std::string(kCheckLine));
  EXPECT_NE(otherProfile->StoreFileName(device), name);
  auto otherCheck = Parse(std::string(kKeyLine) + "check-text = " + std::string(40, '#') + "\n");
  EXPECT_NE(otherCheck->StoreFileName(device), name);
}

#ifndef _WIN32
// The configure step compiles the build's profile in with CMake's reader
// (cmake/KeyProfileRead.cmake); the module reads a run-time profile with KeySource. Both must
// take the same values from every form they accept and refuse every other with the same reason.
struct ReaderCase {
  std::string text;
  std::string why;         // empty for a profile
  std::string key = "";    // the cipher key's digits, upper-case, of a profile
  std::string check = "";  // its check text
};

std::vector<ReaderCase> ReaderCases() {
  const std::string key = "00112233445566778899AABBCCDDEEFF";
  const std::string check = "0123456789012345678901234567890123456789";
  const std::string keyLine = "cipher-key = " + key + "\n";
  const std::string checkLine = "check-text = " + check + "\n";
  const std::string specials = "A#b;c d#e=f[ ]\\ x$y{z}\"q'";
  const std::string specialCheck = specials + std::string(40 - specials.size(), '.');
  const std::string notText = "check-text must be exactly 40 printable ASCII characters";
  return {
      {keyLine + checkLine, "", key, check},
      {"# profile\r\n\r\n \t \n\tcipher-key=00112233445566778899aabbccddeeff   # 16\r\n"
       "check-text\t=  " +
           check + "\t# note\r\n",
       "", key, check},
      {"\xEF\xBB\xBF" + keyLine + "check-text = " + check, "", key, check},
      // Brackets, backslashes and semicolons in a value, and a backslash ending it.
      {"check-text = " + specialCheck + "\n# ] \\\ncipher-key = 7f\n", "", "7F", specialCheck},
      {"check-text = " + check.substr(1) + "\\\ncipher-key = " + std::string(112, 'a') + "\n", "",
       std::string(112, 'A'), check.substr(1) + "\\"},
      {"", "needs both cipher-key and check-text"},
      {keyLine, "needs both cipher-key and check-text"},
      {checkLine + "# cipher-key = " + key + "\n", "needs both cipher-key and check-text"},
      {"cipher-key = 0G11\n" + checkLine, "cipher-key is not hexadecimal"},
      {"cipher-key = 0011#x\n" + checkLine, "cipher-key is not hexadecimal"},
      {"cipher-key = 00 11\n" + checkLine, "cipher-key is not hexadecimal"},
      {"cipher-key =\n" + checkLine, "cipher-key is not hexadecimal"},
      {"cipher-key = 001\n" + checkLine, "cipher-key must be 1 to 56 whole bytes"},
      {"cipher-key = " + std::string(114, 'A') + "\n" + checkLine,
       "cipher-key must be 1 to 56 whole bytes"},
      {keyLine + "check-text = too short\n", notText},
      {keyLine + "check-text = " + check + "x\n", notText},
      {keyLine + "check-text = " + check + "#x\n", notText},
      {keyLine + "check-text = " + check.substr(1) + "\t\n", notText},
      {keyLine + "check-text = 0123\r" + check.substr(5) + "\n", notText},
      {keyLine + "check-text = 0123\x1A" + check.substr(5) + "\n", notText},
      {keyLine + "check-text = \xC3\xA9" + check.substr(1) + "\n", notText},
      {keyLine + checkLine + keyLine, "cipher-key given twice"},
      {checkLine + keyLine + checkLine, "check-text given twice"},
      {keyLine + checkLine + "\ncolour = blue\n", "line 4: unknown name 'colour'"},
      {"Cipher-Key = " + key + "\n", "line 1: unknown name 'Cipher-Key'"},
      {keyLine + "cip her = 1\n", "line 2: unknown name 'cip her'"},
      {keyLine + "key2=1\n", "line 2: unknown name 'key2'"},
      {keyLine + " = 1\n", "line 2: unknown name ''"},
      {keyLine + "\xEF\xBB\xBF" + checkLine,
       "line 2: unknown name '\xEF\xBB\xBF"
       "check-text'"},
      {keyLine + checkLine + "just words\n", "line 3 is not 'name = value'"},
  };
}

// The lines that cmake/KeyProfileValues.cmake writes for a profile of `text`.
std::vector<std::string> ReadWithCMake(const testing::fs::path& folder, const std::string& text) {
  const testing::fs::path profile = folder / "profile.txt";
  const testing::fs::path output = folder / "values.txt";
  std::ofstream(profile, std::ios::binary) << text;
  testing::fs::remove(output);
  const std::string command = "\"" TARVIMO_CMAKE_COMMAND "\" -DPROFILE=\"" + profile.string() +
                              "\" -DOUTPUT=\"" + output.string() +
                              "\" -P \"" TARVIMO_KEY_PROFILE_VALUES "\"";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::vector<std::string> lines;
  std::ifstream in(output, std::ios::binary);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::vector<std::uint8_t> HexBytes(const std::string& digits) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    bytes.push_back(static_cast<std::uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(KeyProfileReaders, TheConfigureStepReadsEveryProfileAsTheModuleDoes) {
  const testing::fs::path folder = testing::UniqueTempFolder("tvm-profile-");
  const std::vector<ReaderCase> cases = ReaderCases();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const ReaderCase& c = cases[i];
    std::string why;
    const auto keys = KeySource::FromProfileText(c.text, why);
    const std::vector<std::string> cmake = ReadWithCMake(folder, c.text);
    if (!c.why.empty()) {
      EXPECT_EQ(keys, nullptr) << "case " << i;
      EXPECT_EQ(why, c.why) << "case " << i;
      EXPECT_EQ(cmake, std::vector<std::string>{"invalid " + c.why}) << "case " << i;
      continue;
    }
    if (keys == nullptr) {
      ADD_FAILURE() << "case " << i << ": " << why;
      continue;
    }
    const KeySource expected(HexBytes(c.key), Units(c.check.begin(), c.check.end()));
    EXPECT_EQ(keys->Fingerprint(), expected.Fingerprint()) << "case " << i;
    EXPECT_EQ(keys->CheckText(), expected.CheckText()) << "case " << i;
    if (cmake.size() != 3) {
      ADD_FAILURE() << "case " << i << ": " << (cmake.empty() ? "no output" : cmake[0]);
      continue;
    }
    EXPECT_EQ(cmake[0], "valid") << "case " << i;
    EXPECT_EQ(cmake[1], c.key) << "case " << i;
    EXPECT_EQ(cmake[2], c.check) << "case " << i;
  }
  testing::fs::remove_all(folder);
}

class RunTimeProfile : public testing::StoreMachine {};

TEST_F(RunTimeProfile, EnvironmentProfileReplacesTheBuildProfile) {
  const auto path = root_ / "profile.txt";
  // The temporary stream closes at the end of the statement, so the file is fully written before
  // Active reads it.
  std::ofstream(path) << kKeyLine << kCheckLine;
  setenv("TARVIMO_KEY_PROFILE", path.c_str(), 1);
  std::string why;
  auto keys = KeySource::Active(why);
  ASSERT_NE(keys, nullptr) << why;
  const DeviceInfo device = testing::TestDevice('E');
  EXPECT_EQ(keys->StoreFileName(device),
            Parse(std::string(kKeyLine) + kCheckLine)->StoreFileName(device));
  // The build profile must give another name, or the match above would not show which profile was
  // used.
  EXPECT_NE(keys->StoreFileName(device), KeySource::FromBuild()->StoreFileName(device));

  // Saved with a byte-order mark, the file names the same keys.
  std::ofstream(path, std::ios::binary) << "\xEF\xBB\xBF" << kKeyLine << kCheckLine;
  ASSERT_NE(KeySource::Active(why), nullptr) << why;
  EXPECT_EQ(KeySource::Active(why)->StoreFileName(device), keys->StoreFileName(device));

  // Reopening truncates the file to the key line alone. A named profile that is incomplete or
  // absent gives null with no fallback; the build profile serves only once the variable is unset.
  std::ofstream(path) << kKeyLine;
  EXPECT_EQ(KeySource::Active(why), nullptr);
  EXPECT_EQ(why, path.string() +
                     ": needs both cipher-key and check-text (the key profile that "
                     "TARVIMO_KEY_PROFILE names)");
  setenv("TARVIMO_KEY_PROFILE", (root_ / "missing.txt").c_str(), 1);
  EXPECT_EQ(KeySource::Active(why), nullptr);
  unsetenv("TARVIMO_KEY_PROFILE");
  ASSERT_NE(KeySource::Active(why), nullptr);
  EXPECT_EQ(KeySource::Active(why)->StoreFileName(device),
            KeySource::FromBuild()->StoreFileName(device));
}
#endif

}  // namespace
}  // namespace tarvimo
