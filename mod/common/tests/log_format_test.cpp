/*
 * Tests the line format and the Logger built on it. format_log_line writes a bracketed head, then
 * the message unchanged and a newline. The head holds a UTC millisecond time stamp, the coloured
 * level, the grey program name and the grey target. Logger checks its Filter before formatting the
 * arguments with fmt. It then applies the message expression to the result and passes each whole
 * line to a sink. Captured keeps those lines in memory for comparison.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "counted_format.hpp"
#include "qorvane/common/logger.hpp"

namespace {

using qorvane::log::Clock;
using qorvane::log::Filter;
using qorvane::log::Level;
using qorvane::log::Logger;
using namespace std::chrono;

// 2026-04-13T08:05:09Z
Clock::time_point at(long long millis_after = 0) {
  // Fixed time points make the expected stamps exact; duration_cast converts the seconds plus
  // milliseconds into the clock's own tick.
  return Clock::time_point(duration_cast<Clock::duration>(seconds(1776067509) + milliseconds(millis_after)));
}

// The 42 milliseconds passed to at() appear padded to three digits as ".042".
TEST(LogFormat, WarnLineByteForByte) {
  const std::string line =
      qorvane::log::format_log_line("clientd", Level::Warn, "common::shutdown", "hello world", at(42));
  const std::string expected =
      "[2026-04-13T08:05:09.042Z \x1b[33mWARN\x1b[39m \x1b[90mclientd\x1b[39m \x1b[90mcommon::shutdown\x1b[39m] "
      "hello world\n";
  EXPECT_EQ(line, expected);
}

// Each level name sits between its own colour escape and a reset, and names are not padded to a
// common width.
TEST(LogFormat, LevelColoursAndWidths) {
  struct Case {
    Level level;
    const char* coloured;
  };
  const Case cases[] = {
      {Level::Error, "\x1b[31mERROR\x1b[39m"}, {Level::Warn, "\x1b[33mWARN\x1b[39m"},
      {Level::Info, "\x1b[32mINFO\x1b[39m"},   {Level::Debug, "\x1b[34mDEBUG\x1b[39m"},
      {Level::Trace, "\x1b[35mTRACE\x1b[39m"},
  };
  for (const auto& c : cases) {
    const std::string line = qorvane::log::format_log_line("client-gui", c.level, "t", "m", at());
    EXPECT_EQ(line, std::string("[2026-04-13T08:05:09.000Z ") + c.coloured +
                        " \x1b[90mclient-gui\x1b[39m \x1b[90mt\x1b[39m] m\n");
  }
}

// Milliseconds are truncated, so 999 ms plus 999 µs prints ".999" with no carry into the next
// second. Times before the epoch count backwards, so -1 ms prints the last millisecond of the
// previous day. The last two rows return to a second seen earlier, which catches a formatter that
// reuses the previous second's text.
TEST(LogFormat, TimeStamps) {
  struct Case {
    Clock::time_point time;
    const char* text;
  };
  const Case cases[] = {
      {at(), "2026-04-13T08:05:09.000Z"},
      {at(999) + microseconds(999), "2026-04-13T08:05:09.999Z"},  // cut, not rounded
      {at(1), "2026-04-13T08:05:09.001Z"},
      {Clock::time_point(), "1970-01-01T00:00:00.000Z"},
      {Clock::time_point(duration_cast<Clock::duration>(seconds(951782400))), "2000-02-29T00:00:00.000Z"},
      {Clock::time_point(duration_cast<Clock::duration>(milliseconds(-1))), "1969-12-31T23:59:59.999Z"},
      // Back to a second seen before: not the text of the last one.
      {at(5), "2026-04-13T08:05:09.005Z"},
      {at(1005), "2026-04-13T08:05:10.005Z"},
  };
  for (const auto& c : cases) {
    fmt::memory_buffer out;
    qorvane::log::format_timestamp_to(out, c.time);
    EXPECT_EQ(std::string(out.data(), out.size()), c.text);
  }
}

// Braces and percent signs in the message are not treated as format syntax, and newlines inside it
// are kept.
TEST(LogFormat, MessageIsWrittenUnchanged) {
  const std::string line = qorvane::log::format_log_line("c", Level::Info, "t", "two\nlines {} %s", at());
  EXPECT_TRUE(line.ends_with("] two\nlines {} %s\n")) << line;
}

using qorvane::test::Counted;

struct Captured {
  std::vector<std::string> lines;
  // The sink captures this, so a Captured must outlive every Logger given its sink.
  Logger::Sink sink() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
};

// Warnings are discarded. "clientd" is the program name that appears in every line.
Logger make_logger(const std::string& text, Captured& captured) {
  std::vector<std::string> warnings;
  return Logger("clientd", Filter::from_text(text, warnings), captured.sink());
}

// Counted raises its count each time it is formatted. A count of zero after three calls shows that
// each dropped record was rejected before its arguments were formatted. The one written record
// formats once and prints 1.
TEST(Logger, DisabledRecordsAreNeverFormatted) {
  Captured captured;
  const Logger logger = make_logger("common::config=debug", captured);
  int count = 0;

  logger.log(Level::Trace, "common::config", "{}", Counted{&count});  // above the maximum level
  logger.log(Level::Debug, "common::tls", "{}", Counted{&count});     // no directive for the target
  logger.log(Level::Info, "rpc::http2", "{}", Counted{&count});       // capped
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(captured.lines.empty());

  logger.log(Level::Debug, "common::config", "{}", Counted{&count});
  EXPECT_EQ(count, 1);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_TRUE(captured.lines[0].ends_with("\x1b[90mcommon::config\x1b[39m] 1\n")) << captured.lines[0];
}

// The pattern is tested against the formatted message, so id=42 passes and id=52 fails. The debug
// record never gets that far, because info is the level limit.
TEST(Logger, MessageExpressionFiltersFormattedMessages) {
  Captured captured;
  const Logger logger = make_logger("info/id=4[0-9]", captured);
  logger.log(Level::Info, "x", "request id={}", 42);
  logger.log(Level::Info, "x", "request id={}", 52);
  logger.log(Level::Debug, "x", "request id={}", 43);
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_TRUE(captured.lines[0].ends_with("] request id=42\n"));
}

// With the live clock only positions are fixed: '[' at 0, 'T' at 11 and 'Z' at 24. Everything from
// index 25 on is exact.
TEST(Logger, LineShapeWithTheCurrentTime) {
  Captured captured;
  const Logger logger = make_logger("info", captured);
  logger.log(Level::Error, "common::tls", "failed: {}", "bad file");
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::string& line = captured.lines[0];
  // "[" + 24 characters of time stamp + " "
  ASSERT_GT(line.size(), 26u);
  EXPECT_EQ(line[0], '[');
  EXPECT_EQ(line[11], 'T');
  EXPECT_EQ(line[24], 'Z');
  EXPECT_EQ(line.substr(25),
            " \x1b[31mERROR\x1b[39m \x1b[90mclientd\x1b[39m \x1b[90mcommon::tls\x1b[39m] failed: bad file\n");
}

// write() takes finished text and applies the same target and message checks as log() without
// formatting it, so "{}" and "%s" pass through unchanged. Comparing from index 25 skips the time
// stamp, which differs between the live clock and at().
TEST(Logger, AMadeTextIsWrittenAsItIsUnderTheSameRules) {
  Captured captured;
  const Logger logger = make_logger("common::config=trace/keep", captured);
  logger.write(Level::Info, "common::tls", "keep");    // no directive for the target
  logger.write(Level::Info, "common::config", "drop");  // not matched by the message expression
  EXPECT_TRUE(captured.lines.empty());
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    captured.lines.clear();
    logger.write(level, "common::config", "keep {} %s");
    ASSERT_EQ(captured.lines.size(), 1u);
    // The same line as a formatted record, after the time stamp.
    const std::string expected = qorvane::log::format_log_line("clientd", level, "common::config", "keep {} %s", at());
    EXPECT_EQ(captured.lines[0].substr(25), expected.substr(25));
  }
}

// A value whose formatting logs through the same logger on the same thread.
struct Nested {
  // The logger that the formatter below logs through, so formatting one record starts another.
  const Logger* logger;
};

}  // namespace

template <>
struct fmt::formatter<Nested> : fmt::formatter<std::string_view> {
  // The inner record is formatted and sunk while the outer one is still being formatted. Both
  // lines must still reach the sink whole and separately.
  auto format(const Nested& n, fmt::format_context& ctx) const {
    n.logger->log(Level::Info, "inner", "inner line");
    return fmt::formatter<std::string_view>::format("outer value", ctx);
  }
};

namespace {

// The inner line arrives first because it is written while the outer message is being formatted.
TEST(Logger, FormatterThatLogsKeepsBothLinesWhole) {
  Captured captured;
  const Logger logger = make_logger("info", captured);
  logger.log(Level::Info, "outer", "{}", Nested{&logger});
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_TRUE(captured.lines[0].ends_with("\x1b[90minner\x1b[39m] inner line\n")) << captured.lines[0];
  EXPECT_TRUE(captured.lines[1].ends_with("\x1b[90mouter\x1b[39m] outer value\n")) << captured.lines[1];
}

// "{:d}" applied to a string makes fmt throw a format error at run time. Only that record is lost,
// and the next record is written as usual.
TEST(Logger, AFailingFormatterDropsTheRecordOnly) {
  Captured captured;
  const Logger logger = make_logger("info", captured);
  logger.vlog(Level::Info, "x", "{:d}", fmt::make_format_args("not a number"));
  logger.log(Level::Info, "x", "after");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_TRUE(captured.lines[0].ends_with("] after\n"));
}

}  // namespace
