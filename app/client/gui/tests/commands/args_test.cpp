// The text helpers of the argument reader: the White_Space trim and the
// secret holder that leaves nothing behind.

#include <gtest/gtest.h>

#include "commands/args.hpp"

namespace qorvane::gui {
namespace {

std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Trim, EveryWhiteSpaceCodePointAtEitherEnd) {
  std::vector<char32_t> white{0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2028,
                              0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c = 0x2000; c <= 0x200A; ++c) white.push_back(c);
  ASSERT_EQ(white.size(), 25u);
  for (char32_t c : white) {
    const std::string w = utf8(c);
    EXPECT_EQ(trim_white_space(w + w + "eu west" + w), "eu west") << std::hex << static_cast<unsigned>(c);
    EXPECT_EQ(trim_white_space(w + w), "") << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space and the byte-order mark are not White_Space: they stay.
  for (char32_t c : {char32_t{0x200B}, char32_t{0xFEFF}, char32_t{0x180E}}) {
    const std::string w = utf8(c);
    EXPECT_EQ(trim_white_space(" " + w + "x" + w + " "), w + "x" + w);
  }
  EXPECT_EQ(trim_white_space("  Nl-AMS 1\t"), "Nl-AMS 1");
  EXPECT_EQ(trim_white_space(""), "");
  // A neighbour of a white space character in UTF-8 is left alone.
  EXPECT_EQ(trim_white_space(utf8(0x3001)), utf8(0x3001));
  EXPECT_EQ(trim_white_space("\xE3\x80x"), "\xE3\x80x");
}

TEST(Secret, MovedFromAndDestroyedCopiesAreOverwritten) {
  for (std::string text : {std::string("short-pw"), std::string(100, 'p')}) {
    std::optional<Secret> first(std::in_place, text);
    const char* inline_buffer = first->view().data();
    const bool is_inline = text.size() < 16;
    Secret second(std::move(*first));
    EXPECT_EQ(second.view(), text);
    EXPECT_EQ(first->view(), "");
    if (is_inline) {
      // The moved-from object's own buffer no longer holds the text.
      EXPECT_EQ(std::string(inline_buffer, text.size()), std::string(text.size(), '\0'));
    }
    Secret third;
    third = std::move(second);
    EXPECT_EQ(third.view(), text);
    EXPECT_EQ(second.view(), "");
  }
}

TEST(ArgReader, PayloadsThatHoldNoObject) {
  // Text that is not a JSON object has no keys; a raw body fails every key.
  for (const char* text : {"[]", "null", "\"x\"", "{", ""}) {
    ArgReader args("connect", Payload{text, false});
    auto id = args.optional_string("serverId");
    ASSERT_TRUE(id.ok()) << text;
    EXPECT_FALSE(id.value()) << text;
    auto flag = args.required_bool("enabled");
    ASSERT_FALSE(flag.ok());
    EXPECT_EQ(flag.error(), "invalid args `enabled` for command `connect`: command connect missing required key enabled");
  }
  ArgReader raw("connect", Payload{R"({"serverId":"x"})", true});
  auto id = raw.optional_string("serverId");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error(),
            "invalid args `serverId` for command `connect`: command connect expected a value for key serverId but the "
            "IPC call used a bytes payload");
}

}  // namespace
}  // namespace qorvane::gui
