#include "qorvane/common/text.hpp"

#include <gtest/gtest.h>

namespace {

using namespace qorvane::common::text;

TEST(Text, Utf8Validity) {
  struct Case {
    std::string_view bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xEF\xBB\xBF" "after a byte-order mark", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xF4\x8F\xBF\xBF", true},
      {"\xC0\xAF", false},          // overlong
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x82", false},          // cut off
      {"\x80", false},              // stray continuation
      {"\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << ::testing::PrintToString(c.bytes);
}

TEST(Text, SequenceLengthAndCodePoint) {
  char32_t cp = 0;
  EXPECT_EQ(utf8_sequence("a\xE2\x82\xAC", 1, cp), 3u);
  EXPECT_EQ(cp, U'\u20AC');
  EXPECT_EQ(utf8_sequence("a\xE2\x82", 1, cp), 0u);
}

TEST(Text, AsciiCaseAndTrim) {
  EXPECT_EQ(ascii_lower("MiXeD \xC3\x89"), "mixed \xC3\x89");  // only ASCII letters change
  EXPECT_EQ(ascii_upper("abc1"), "ABC1");
  EXPECT_TRUE(iequals_ascii("Info", "INFO"));
  EXPECT_FALSE(iequals_ascii("info", "infos"));
  EXPECT_EQ(trim(" \t\r\n value \v\f"), "value");
  EXPECT_EQ(trim("   "), "");
}

}  // namespace
