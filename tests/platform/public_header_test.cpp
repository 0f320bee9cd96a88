// The public header's system strings are the module's: each side reads and frees what the
// other made (AddressSanitizer reports a block freed at the wrong address).
// The header comes first, which shows that it compiles on its own.
#include "include/tarvimo.h"
// (clang-format keeps a header above this line in its place.)
#include <gtest/gtest.h>

#include <string>

#include "platform/bstr.h"

namespace tarvimo {
namespace {

#ifndef _WIN32
TEST(PublicHeader, SystemStringsCrossBetweenHostAndModule) {
  const std::u16string text = u"caf\u00e9 \U0001F600";
  const auto length = static_cast<uint32_t>(text.size());

  TarvimoBstr host = tarvimo_bstr_alloc(text.data(), length);
  ASSERT_NE(host, nullptr);
  EXPECT_EQ(platform::SysLength(host), length);
  EXPECT_EQ(std::u16string(host, platform::SysLength(host)), text);
  EXPECT_EQ(host[length], 0) << "a null unit after the text";
  platform::SysFree(host);

  platform::Bstr module = platform::SysAlloc(text.data(), length);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(tarvimo_bstr_length(module), length);
  tarvimo_bstr_free(module);

  EXPECT_EQ(tarvimo_bstr_length(nullptr), 0u);
  tarvimo_bstr_free(nullptr);
  TarvimoBstr empty = tarvimo_bstr_alloc(nullptr, 0);
  EXPECT_EQ(platform::SysLength(empty), 0u);
  platform::SysFree(empty);
}
#endif

TEST(PublicHeader, WindowPacketFieldsAreLittleEndian) {
  unsigned char bytes[4];
  tarvimo_put_le32(bytes, 0x11223344u);
  EXPECT_EQ(bytes[0], 0x44);
  EXPECT_EQ(bytes[3], 0x11);
  EXPECT_EQ(tarvimo_get_le32(bytes), 0x11223344u);
  tarvimo_put_le32(bytes, static_cast<uint32_t>(-1));
  EXPECT_EQ(static_cast<int32_t>(tarvimo_get_le32(bytes)), -1);
}

}  // namespace
}  // namespace tarvimo
