/*
 * Tests the log filter. Its text is a comma-separated list of items, each a global level or a
 * target prefix with a level, plus an optional message expression after a single '/'; bad items
 * become warnings and are skipped. Filter::enabled(level, target) picks the directive with the
 * longest matching prefix. Caps for rpc::http2 and rpc::conn are added after the text's directives
 * and hold those targets to warn. Further cases cover level names, reading the text from the
 * environment with a UTF-8 check, and matching an expression on a very long message.
 */
#include "qorvane/common/log_filter.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using qorvane::log::Directive;
using qorvane::log::Filter;
using qorvane::log::Level;

// Wraps from_text for cases that look only at decisions, so any warnings are thrown away.
Filter filter_of(const std::string& text) {
  std::vector<std::string> warnings;
  return Filter::from_text(text, warnings);
}

TEST(LogFilter, DecisionTable) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool written;
  };
  // Each row builds a new filter and asks whether a record is written. With
  // "warn,common=debug,common::config=error", the target common::config matches both prefixes, and
  // the longer one gives error, so a warn record is dropped. The target common::tls matches only
  // "common" and gets debug. Prefixes are compared by character, so "rpc::http2::frame" also
  // covers "rpc::http2::frames" and decides beneath the rpc::http2 cap.
  const Case cases[] = {
      // The default text: info and above, the capped layers at warn.
      {"info", Level::Info, "qorvane_clientd::daemon::app", true},
      {"info", Level::Debug, "qorvane_clientd::daemon::app", false},
      {"info", Level::Info, "rpc::http2", false},
      {"info", Level::Warn, "rpc::http2", true},
      {"info", Level::Info, "rpc::http2::session", false},
      {"info", Level::Warn, "rpc::conn::pool", true},
      {"info", Level::Info, "rpc::conn", false},
      {"info", Level::Info, "rpc::server", true},
      // Empty text: nothing but the capped layers.
      {"", Level::Error, "common::config", false},
      {"", Level::Warn, "rpc::http2", true},
      {"", Level::Error, "rpc::conn", true},
      {"", Level::Info, "rpc::conn", false},
      // A global level.
      {"debug", Level::Debug, "common::config", true},
      {"debug", Level::Trace, "common::config", false},
      {"debug", Level::Info, "rpc::http2", false},
      {"TRACE", Level::Trace, "common::config", true},
      {"Warn", Level::Info, "common::config", false},
      {"Warn", Level::Warn, "common::config", true},
      // "off" leaves the capped layers.
      {"off", Level::Error, "common::config", false},
      {"off", Level::Warn, "rpc::http2", true},
      // A cap replaces a directive for exactly its prefix ...
      {"rpc::http2=trace", Level::Trace, "rpc::http2", false},
      {"rpc::http2=trace", Level::Info, "rpc::http2", false},
      {"rpc::http2=trace", Level::Warn, "rpc::http2", true},
      // ... but a longer prefix under it still decides below it.
      {"rpc::http2::frame=trace", Level::Trace, "rpc::http2::frame", true},
      {"rpc::http2::frame=trace", Level::Trace, "rpc::http2::frames", true},
      {"rpc::http2::frame=trace", Level::Info, "rpc::http2::session", false},
      {"rpc::http2=off,rpc::http2::frame=debug", Level::Debug, "rpc::http2::frame", true},
      // Only some prefixes named: there is no global directive.
      {"common::config=debug", Level::Debug, "common::config", true},
      {"common::config=debug", Level::Debug, "common::config::env", true},
      {"common::config=debug", Level::Error, "common::tls", false},
      {"common::config=debug", Level::Warn, "rpc::http2", true},
      // A bare prefix means trace; "prefix=" too.
      {"common", Level::Trace, "common::shutdown", true},
      {"common=", Level::Trace, "common::shutdown", true},
      {"common=, info", Level::Debug, "rpc::server", false},
      // Character prefixes, no module boundary.
      {"abc=debug", Level::Debug, "abcd", true},
      {"abc=debug", Level::Debug, "ab", false},
      // The longest prefix decides, in either order of appearance.
      {"warn,common=debug,common::config=error", Level::Warn, "common::config", false},
      {"warn,common=debug,common::config=error", Level::Error, "common::config", true},
      {"warn,common=debug,common::config=error", Level::Debug, "common::tls", true},
      {"common::config=error,common=debug,warn", Level::Debug, "common::tls", true},
      {"warn,common=debug,common::config=error", Level::Info, "qorvane_clientd", false},
      // A later directive for the same prefix replaces the earlier one.
      {"common=debug,common=error", Level::Warn, "common::tls", false},
      {"debug,error", Level::Warn, "x", false},
      // Bad items are skipped; the rest applies.
      {"a=b=c,info", Level::Info, "x", true},
      {"common=loud,info", Level::Debug, "common::x", false},
      // Two slashes: nothing from the text.
      {"info/a/b", Level::Error, "x", false},
      {"info/a/b", Level::Warn, "rpc::http2", true},
      // White space around items.
      {" debug , rpc::server = trace ", Level::Debug, "x", true},
  };
  // The failure message names the text, level and target, because many rows share the same text.
  for (const auto& c : cases) {
    const Filter f = filter_of(c.text);
    EXPECT_EQ(f.enabled(c.level, c.target), c.written)
        << "text '" << c.text << "', level " << qorvane::log::level_text(c.level) << ", target " << c.target;
  }
}

// parse_filter_text keeps directives in the order they first appear. A later directive for the
// same prefix replaces the earlier one in place: b stays first but takes error. A bare prefix
// means trace, and an empty prefix before '=' means global. A bad level is quoted alone ('loud'),
// but an item with two '=' is quoted whole. More than one '/' gives no directives and a single
// warning.
TEST(LogFilter, DirectivesAndWarnings) {
  struct Case {
    const char* text;
    std::vector<Directive> directives;
    std::optional<std::string> pattern;
    std::vector<std::string> warnings;
  };
  // A global directive has no prefix.
  const Directive global_info{std::nullopt, Level::Info};
  const Case cases[] = {
      {"info", {global_info}, std::nullopt, {}},
      {"", {}, std::nullopt, {}},
      {" , ,", {}, std::nullopt, {}},
      {"a=b=c,info", {global_info}, std::nullopt, {"invalid logging spec 'a=b=c'"}},
      {"x=loud,y=debug", {{"y", Level::Debug}}, std::nullopt, {"invalid logging spec 'loud'"}},
      {"x= nope ,y=b=c", {}, std::nullopt, {"invalid logging spec 'nope'", "invalid logging spec 'y=b=c'"}},
      {"a/b/c", {}, std::nullopt, {"invalid logging spec 'a/b/c' (too many '/'s)"}},
      {"info/conn.*ok", {global_info}, "conn.*ok", {}},
      {"/x", {}, "x", {}},
      {"b=warn,a,b=error,DEBUG",
       {{"b", Level::Error}, {"a", Level::Trace}, {std::nullopt, Level::Debug}},
       std::nullopt,
       {}},
      {"=debug", {{std::nullopt, Level::Debug}}, std::nullopt, {}},
      {"x=OFF", {{"x", Level::Off}}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    const auto parsed = qorvane::log::parse_filter_text(c.text);
    EXPECT_EQ(parsed.directives, c.directives) << c.text;
    EXPECT_EQ(parsed.message_pattern, c.pattern) << c.text;
    EXPECT_EQ(parsed.warnings, c.warnings) << c.text;
  }
}

// The text's own rpc::http2 entry is replaced in place by the warn cap, and the rpc::conn cap is
// added at the end. max_level is the most verbose level any directive allows, so an empty or "off"
// text still gives warn from the caps alone.
TEST(LogFilter, CapsAreEnteredAfterTheTextAndSetTheMaximumLevel) {
  std::vector<std::string> warnings;
  const Filter f = Filter::from_text("rpc::http2=trace,debug", warnings);
  const std::vector<Directive> expected = {
      {"rpc::http2", Level::Warn}, {std::nullopt, Level::Debug}, {"rpc::conn", Level::Warn}};
  EXPECT_EQ(f.directives(), expected);
  EXPECT_EQ(f.max_level(), Level::Debug);
  EXPECT_TRUE(warnings.empty());

  EXPECT_EQ(filter_of("").max_level(), Level::Warn);
  EXPECT_EQ(filter_of("off").max_level(), Level::Warn);
  EXPECT_EQ(filter_of("x=trace").max_level(), Level::Trace);
}

// warning_line gives the form printed to standard error. An expression that does not compile adds
// a warning made of a fixed prefix and the regex library's message. The filter then has no
// pattern, and the level directives from the same text still apply.
TEST(LogFilter, WarningLinesAndBadRegex) {
  EXPECT_EQ(qorvane::log::warning_line("invalid logging spec 'a=b=c'"),
            "warning: invalid logging spec 'a=b=c', ignoring it\n");

  std::vector<std::string> warnings;
  const Filter f = Filter::from_text("a=b=c,info/([", warnings);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "invalid logging spec 'a=b=c'");
  EXPECT_EQ(warnings[1].rfind("invalid regex filter - ", 0), 0u) << warnings[1];
  EXPECT_GT(warnings[1].size(), std::string("invalid regex filter - ").size());
  EXPECT_FALSE(f.has_message_pattern());
  EXPECT_TRUE(f.enabled(Level::Info, "x"));
}

// Matching searches anywhere in the message, so "conn.*ok" is found inside a longer sentence. A
// filter with no pattern accepts every message.
TEST(LogFilter, MessageExpressionNeedsAMatchInTheMessage) {
  const Filter f = filter_of("info/conn.*ok");
  ASSERT_TRUE(f.has_message_pattern());
  EXPECT_TRUE(f.message_matches("the connection is ok now"));
  EXPECT_FALSE(f.message_matches("the connection failed"));
  EXPECT_TRUE(filter_of("info").message_matches("anything"));
}

// Each expression runs on two million 'a's followed by one 'b'. Nested or alternating quantifiers
// like these can drive a backtracking matcher into deep recursion or exponential time. Here each
// case must return a plain answer: no 'c' means no match, while "(a+)+b" and "a*b$" find the final
// 'b'.
TEST(LogFilter, QuantifiedExpressionOnALongMessageNeitherCrashesNorRunsAway) {
  const std::string long_message = std::string(2'000'000, 'a') + "b";
  struct Case {
    const char* filter;
    bool matches;
  };
  const Case cases[] = {
      {"info/(a|b)*c", false},
      {"info/(a+)+b", true},
      {"info/a*b$", true},
      {"info/(a|aa)*c", false},
  };
  for (const Case& c : cases) {
    const Filter f = filter_of(c.filter);
    ASSERT_TRUE(f.has_message_pattern()) << c.filter;
    EXPECT_EQ(f.message_matches(long_message), c.matches) << c.filter;
  }
}

// Level names are matched without regard to case and must be exact, so "warning", digits and the
// empty text all give nullopt.
TEST(LogFilter, LevelNames) {
  EXPECT_EQ(qorvane::log::parse_level("oFf"), Level::Off);
  EXPECT_EQ(qorvane::log::parse_level("ERROR"), Level::Error);
  EXPECT_EQ(qorvane::log::parse_level("trace"), Level::Trace);
  EXPECT_EQ(qorvane::log::parse_level("warning"), std::nullopt);
  EXPECT_EQ(qorvane::log::parse_level("3"), std::nullopt);
  EXPECT_EQ(qorvane::log::parse_level(""), std::nullopt);
}

// An unset variable gives the default "info", and an empty one gives the empty text, which writes
// only the capped layers. A value that is not valid UTF-8 also falls back to "info".
TEST(LogFilter, FilterTextFromTheEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    const char* text;
  };
  const Case cases[] = {
      {nullptr, "info"},
      {"", ""},
      {"debug,rpc=trace", "debug,rpc=trace"},
      {"caf\xc3\xa9=debug", "caf\xc3\xa9=debug"},
      {"\xff" "debug", "info"},
      {"a\xc3", "info"},
  };
  // The variable is saved and restored afterwards, so later tests in this process see the value
  // they started with.
  const char* saved = std::getenv(qorvane::log::kFilterEnvVar);
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  for (const auto& c : cases) {
    if (c.value) {
      ::setenv(qorvane::log::kFilterEnvVar, c.value, 1);
    } else {
      ::unsetenv(qorvane::log::kFilterEnvVar);
    }
    EXPECT_EQ(Filter::text_from_environment(), c.text);
  }
  if (restore) {
    ::setenv(qorvane::log::kFilterEnvVar, restore->c_str(), 1);
  } else {
    ::unsetenv(qorvane::log::kFilterEnvVar);
  }
}

// Only well-formed UTF-8 passes. Each lead byte needs the right number of continuation bytes, the
// shortest encoding, and a scalar value that is in range and not a surrogate.
TEST(LogFilter, Utf8Validation) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa9", true},
      {"\xe2\x82\xac", true},
      {"\xf0\x9f\x98\x80", true},
      {"\xf4\x8f\xbf\xbf", true},
      {"\xc0\xaf", false},              // overlong
      {"\xe0\x80\xaf", false},          // overlong
      {"\xed\xa0\x80", false},          // surrogate
      {"\xf4\x90\x80\x80", false},      // past U+10FFFF
      {"\x80", false},                  // stray continuation
      {"\xe2\x82", false},              // cut short
      {"\xc3\x28", false},              // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(qorvane::log::is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
