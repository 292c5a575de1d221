// UTF-8 validation and the table of unprintable code points.

#include <gtest/gtest.h>

#include <string>

#include "hex.hpp"
#include "text.hpp"

namespace qorvane::proto::detail {
namespace {

// Valid cases sit at the lowest and highest code point of each sequence length, and invalid ones
// just outside those bounds.
TEST(Utf8, WellFormedAndMalformed) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {"61 7F", true},
      {"C2 80", true},           // U+0080
      {"DF BF", true},           // U+07FF
      {"E0 A0 80", true},        // U+0800
      {"ED 9F BF", true},        // U+D7FF
      {"EE 80 80", true},        // U+E000
      {"EF BF BF", true},        // U+FFFF
      {"F0 90 80 80", true},     // U+10000
      {"F4 8F BF BF", true},     // U+10FFFF
      {"80", false},             // lone continuation
      {"C0 80", false},          // overlong NUL
      {"C1 BF", false},          // overlong
      {"E0 9F BF", false},       // overlong
      {"F0 8F BF BF", false},    // overlong
      {"ED A0 80", false},       // surrogate U+D800
      {"ED BF BF", false},       // surrogate U+DFFF
      {"F4 90 80 80", false},    // above U+10FFFF
      {"F5 80 80 80", false},
      {"FF", false},
      {"E2 82", false},          // truncated
      {"61 E2 82 61", false},    // bad continuation
      {"F0 9F 98", false},
  };
  for (const auto& [hex, ok] : cases) {
    SCOPED_TRACE(hex);
    // from_hex throws on a non-hex character or an odd digit count, so each case string has to be
    // whole hex bytes.
    const Buffer b = testing::from_hex(hex);
    EXPECT_EQ(is_utf8(b.data(), b.size()), ok);
  }
}

// Each code point is paired with its expected is_unprintable result, mostly at the first or last
// code point of a category and its neighbour.
TEST(Unprintable, CategoriesAtTheirEdges) {
  const std::pair<char32_t, bool> cases[] = {
      {0x00, true},     {0x1F, true},    {0x20, false},    {0x21, false},   {0x7E, false},
      {0x7F, true},     {0x9F, true},    {0xA0, true},     {0xA1, false},   {0xAC, false},
      {0xAD, true},     {0xAE, false},   {0x377, false},   {0x378, true},   {0x600, true},
      {0x1680, true},   {0x2000, true},  {0x200A, true},   {0x200B, true},  {0x2010, false},
      {0x2028, true},   {0x2029, true},  {0x202F, true},   {0x3000, true},  {0x4E00, false},
      {0xD800, true},   {0xDFFF, true},  {0xE000, true},   {0xF8FF, true},  {0xF900, false},
      {0xFEFF, true},   {0xFFFD, false}, {0xFFFE, true},   {0x1F600, false}, {0xE0001, true},
      {0xF0000, true},  {0x10FFFD, true}, {0x10FFFF, true}, {0x110000, false},
  };
  for (const auto& [cp, unprintable] : cases) {
    SCOPED_TRACE(static_cast<unsigned>(cp));
    EXPECT_EQ(is_unprintable(cp), unprintable);
  }
}

TEST(Quote, MalformedBytesBecomeReplacementCharacters) {
  std::string out;
  // The literal is split after \x80 because \x80b would otherwise be read as a single hex escape.
  append_quoted(out, "a\xC0\x80" "b\xE2\x82");
  // Each byte of the malformed sequences becomes its own U+FFFD (EF BF BD): C0 and 80 give two,
  // and the truncated E2 82 gives two more. The result is wrapped in double quotes.
  EXPECT_EQ(out, "\"a\xEF\xBF\xBD\xEF\xBF\xBD" "b\xEF\xBF\xBD\xEF\xBF\xBD\"");
}

}  // namespace
}  // namespace qorvane::proto::detail
