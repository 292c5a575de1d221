// The terminal output primitives: marker lines, time and duration texts,
// colours by value, panels, widths, and the handling of received text.

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "cli/output.hpp"
#include "cli/panel.hpp"
#include "cli/text.hpp"
#include "commands/account.hpp"
#include "commands/servers.hpp"
#include "commands/status.hpp"

namespace qorvane::cli {
namespace {

// Each marker line is a coloured mark, a space, the message unchanged and a newline; an empty
// message still keeps the space and the newline.
TEST(MarkerLines, BytesOfEachMark) {
  EXPECT_EQ(success_line("Connected!"), "\x1b[32m✓\x1b[39m Connected!\n");
  EXPECT_EQ(error_line("Login failed"), "\x1b[31m✗\x1b[39m Login failed\n");
  EXPECT_EQ(info_line(""), "\x1b[36mℹ\x1b[39m \n");
  // A message with styled pieces is kept as it is.
  EXPECT_EQ(success_line(paint(Color::Yellow, "x")), "\x1b[32m✓\x1b[39m \x1b[33mx\x1b[39m\n");
  // The colour is nested inside the bold sequence and closed first; panel titles use this same
  // wrapping.
  EXPECT_EQ(bold_cyan(" Info "), "\x1b[1m\x1b[36m Info \x1b[39m\x1b[0m");
}

// Times are cut to the minute toward negative infinity, so -1 lands on the previous day at 23:59
// and 59 stays at 00:00. Years past 9999 carry a plus sign and years before 0001 a minus sign;
// 951782400 is 11016 whole days, the leap day of 2000. The outer rows are the last accepted
// seconds, and one second beyond gives "Invalid timestamp".
TEST(FormatTimestamp, Bounds) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {0, "1970-01-01 00:00 UTC"},
      {59, "1970-01-01 00:00 UTC"},
      {-1, "1969-12-31 23:59 UTC"},
      {951782400, "2000-02-29 00:00 UTC"},
      {1700000000, "2023-11-14 22:13 UTC"},
      {253402300799, "9999-12-31 23:59 UTC"},
      {253402300800, "+10000-01-01 00:00 UTC"},
      {-62135596800, "0001-01-01 00:00 UTC"},
      {-62135596801, "0000-12-31 23:59 UTC"},
      {-62198755200, "-0001-01-01 00:00 UTC"},
      {8210266876799, "+262142-12-31 23:59 UTC"},
      {-8334601315200, "-262144-12-31 00:00 UTC"},
      {-8334601228800, "-262143-01-01 00:00 UTC"},
      {8210266876800, "Invalid timestamp"},
      {-8334601315201, "Invalid timestamp"},
      {std::numeric_limits<std::int64_t>::max(), "Invalid timestamp"},
      {std::numeric_limits<std::int64_t>::min(), "Invalid timestamp"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(c.seconds), c.text) << c.seconds;
}

// Units run from the largest non-zero one down, with every smaller unit written even when zero.
// For the int64 maximum, 9223372036854775807 = 106751991167300 × 86400 + 55807, and 55807 seconds
// are 15h 30m 7s.
TEST(FormatDuration, Table) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } cases[] = {{0, "0s"},          {59, "59s"},           {60, "1m 0s"},          {3599, "59m 59s"},
               {3600, "1h 0m 0s"}, {86399, "23h 59m 59s"}, {86400, "1d 0h 0m 0s"}, {-61, "-1s"},
               {std::numeric_limits<std::int64_t>::max(), "106751991167300d 15h 30m 7s"}};
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.seconds), c.text) << c.seconds;
}

// Status names match without regard to ASCII case but otherwise exactly, so a leading space, an
// empty string or an unknown word all get the hollow marker.
TEST(ServerPieces, StatusMarkerAndCapacityColour) {
  const struct {
    const char* status;
    const char* piece;
  } statuses[] = {
      {"online", "\x1b[32m●\x1b[39m"},      {"Online", "\x1b[32m●\x1b[39m"},  {"ONLINE", "\x1b[32m●\x1b[39m"},
      {" online", "\x1b[90m○\x1b[39m"},     {"offline", "\x1b[31m●\x1b[39m"}, {"Maintenance", "\x1b[33m●\x1b[39m"},
      {"", "\x1b[90m○\x1b[39m"},            {"busy", "\x1b[90m○\x1b[39m"},
      {"\xE2\x84\xAAnown", "\x1b[90m○\x1b[39m"},
  };
  for (const auto& c : statuses) EXPECT_EQ(format_server_status(c.status), c.piece) << c.status;

  // The colour changes at 50 and at 80, and nothing clamps values above 100, so the uint32 maximum
  // is printed in full.
  const struct {
    std::uint32_t capacity;
    const char* piece;
  } capacities[] = {{0, "\x1b[32m0%\x1b[39m"},   {49, "\x1b[32m49%\x1b[39m"},   {50, "\x1b[33m50%\x1b[39m"},
                    {79, "\x1b[33m79%\x1b[39m"}, {80, "\x1b[31m80%\x1b[39m"},   {100, "\x1b[31m100%\x1b[39m"},
                    {4294967295u, "\x1b[31m4294967295%\x1b[39m"}};
  for (const auto& c : capacities) EXPECT_EQ(format_capacity(c.capacity), c.piece) << c.capacity;
}

TEST(Text, StripAnsi) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"\x1b[32m●\x1b[39m ok", "● ok"},
      {"plain", "plain"},
      {"a\x1b[1;2", "a"},            // no letter after ESC: the rest goes
      {"\x1b]0;title\x07x", "x"},    // up to the first ASCII letter ("t")... then "itle\x07x"
      {"日本\x1b[0m語", "日本語"},
  };
  EXPECT_EQ(strip_ansi(cases[0].in), cases[0].out);
  EXPECT_EQ(strip_ansi(cases[1].in), cases[1].out);
  EXPECT_EQ(strip_ansi(cases[2].in), cases[2].out);
  // An escape removes everything from ESC through the first ASCII letter, so in
  // "\x1b]0;title\x07x" the letter t ends it and "itle\x07x" remains.
  EXPECT_EQ(strip_ansi(cases[3].in), "itle\x07x");
  EXPECT_EQ(strip_ansi(cases[4].in), cases[4].out);
}

// Width counts terminal columns: CJK, Hangul, fullwidth forms and the emoji take two, halfwidth
// katakana and the marks take one, and the combining accent and zero-width space take none.
TEST(Text, DisplayWidth) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"abc", 3},         {"●○✓✗", 4},      {"日本語", 6},      {"ｱ", 1},  // halfwidth katakana
      {"Ａ", 2},          {"e\u0301", 1},   {"한국", 4},        {"", 0},
      {"\u200b", 0},      {"😀", 2},
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

// Each control character, whether C0, DEL or the two-byte C1 form, and each invalid byte becomes
// one U+FFFD, so "\r\n" gives two; printable non-ASCII text passes through.
TEST(Text, ReceivedTextLosesControlCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"gw-1", "gw-1"},
      {"\x1b[2J\x1b]0;owned\x07", "\uFFFD[2J\uFFFD]0;owned\uFFFD"},
      {"line\r\n✓ forged", "line\uFFFD\uFFFD✓ forged"},
      {std::string("a\0b", 3), "a\uFFFDb"},
      {"\x7f", "\uFFFD"},
      {"\xc2\x9b" "31m", "\uFFFD" "31m"},  // C1 CSI
      {"\xff", "\uFFFD"},
      {"日本", "日本"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize(c.in), c.out) << c.in;
}

TEST(Text, LowerCaseAndTrim) {
  EXPECT_EQ(lower_for_compare("PAST_DUE"), "past_due");
  // Only ASCII letters are lowered, so Ä keeps its case while B becomes b.
  EXPECT_EQ(lower_for_compare("ÄB"), "Äb");
  EXPECT_EQ(lower_for_compare("\xE2\x84\xAA"), "k");  // Kelvin sign
  EXPECT_EQ(trim_white_space("  name  \r\n"), "name");
  // Non-ASCII white space such as the ideographic and no-break spaces is trimmed too, and an
  // all-white-space string becomes empty.
  EXPECT_EQ(trim_white_space("\u3000x\u00a0"), "x");
  EXPECT_EQ(trim_white_space(" \t\n"), "");
}

// Only a trailing "\n" or "\r\n" is removed and spaces stay; each \x15 drops everything before it,
// so "typo\x15again\x15final" leaves "final". A line without a newline, even an empty one, is an
// end-of-file error.
TEST(PasswordLine, LineEndsAndKillCharacter) {
  const struct {
    std::string line;
    std::optional<std::string> password;  // none: "unexpected end of file"
  } cases[] = {
      {"secret\n", "secret"},
      {"secret\r\n", "secret"},
      {" two ends \n", " two ends "},
      {"\n", ""},
      {"typo\x15" "again\x15" "final\n", "final"},
      {"no end", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = password_from_line(c.line);
    if (c.password) {
      ASSERT_TRUE(got.ok()) << c.line;
      EXPECT_EQ(got.value(), *c.password);
    } else {
      ASSERT_FALSE(got.ok()) << c.line;
      EXPECT_EQ(got.error().message(), "unexpected end of file");
    }
  }
  // Invalid UTF-8 fails with its own message even when the line is complete.
  auto bad = password_from_line("\xff\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "stream did not contain valid UTF-8");
}

// The panel with its colour sequences removed.
std::string plain(const Panel& p) { return strip_ansi(render_panel_text(p)); }

// The inner width is the larger of the widest line plus two padding spaces and the spaced title
// plus four dashes. Here "abcdefghi" gives 9 + 2 = 11 and " Info " gives 6 + 4 = 10, so 11 wins
// and the top holds two dashes, the title and three fill dashes.
TEST(PanelRender, Geometry) {
  Panel worked;
  worked.title("Info").line("abcdefghi").section("More").line("xy");
  EXPECT_EQ(plain(worked),
            "╭── Info ───╮\n"
            "│ abcdefghi │\n"
            "├── More ───┤\n"
            "│ xy        │\n"
            "╰───────────╯\n");

  // With no title and no lines only the bottom border is drawn, its width of 2 coming from the
  // padding alone.
  EXPECT_EQ(plain(Panel{}), "╰──╯\n");

  Panel only_title;
  only_title.title("X");
  EXPECT_EQ(plain(only_title), "╭── X ──╮\n╰───────╯\n");

  Panel wide;
  wide.title("T").line("日本語").line("e\u0301").separator();
  // 日本語 is 6 columns, so the inner width is 8, and e with its combining accent counts as one
  // column and gets six fill spaces.
  EXPECT_EQ(plain(wide),
            "╭── T ───╮\n"
            "│ 日本語 │\n"
            "│ e\u0301      │\n"
            "├────────┤\n"
            "╰────────╯\n");

  Panel coloured;
  coloured.title("S").line(paint(Color::Green, "●") + " ok").line("abcdef");
  // Colour sequences inside a line do not count, so "● ok" measures 4 and the six-letter line sets
  // the width.
  EXPECT_EQ(plain(coloured),
            "╭── S ───╮\n"
            "│ ● ok   │\n"
            "│ abcdef │\n"
            "╰────────╯\n");
}

TEST(PanelRender, ColourPieces) {
  Panel p;
  p.title("Info").line("abcdefghi");
  // Each border piece gets its own colour wrapping, the title uses the bold_cyan form, and line
  // text carries no sequence of its own.
  EXPECT_EQ(render_panel_text(p),
            "\x1b[90m╭\x1b[39m\x1b[90m──\x1b[39m\x1b[1m\x1b[36m Info \x1b[39m\x1b[0m\x1b[90m───\x1b[39m"
            "\x1b[90m╮\x1b[39m\n"
            "\x1b[90m│\x1b[39m abcdefghi \x1b[90m│\x1b[39m\n"
            "\x1b[90m╰\x1b[39m\x1b[90m───────────\x1b[39m\x1b[90m╯\x1b[39m\n");
}

}  // namespace
}  // namespace qorvane::cli
