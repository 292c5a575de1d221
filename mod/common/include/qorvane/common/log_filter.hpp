#pragma once
// The log filter: which records the process logger writes.
//
// The filter text comes from the environment variable QORVANE_LOG:
//
//   directive[,directive...][/message-expression]
//
// where a directive is a level name (the global threshold), a target prefix
// (that prefix at trace), or "prefix=level". The longest prefix that begins a
// record's target decides; with no matching directive the record is dropped.
// Our HTTP/2 layer and connection utility layer are capped at warn whatever the
// text says for exactly their prefixes.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

#include "qorvane/common/log.hpp"

namespace qorvane::log {

// The environment variable that holds the filter text.
inline constexpr const char* kFilterEnvVar = "QORVANE_LOG";

// The target prefixes held at warn, entered after the variable's directives.
inline constexpr std::array<std::string_view, 2> kCappedTargets = {"rpc::http2", "rpc::conn"};

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE" ("OFF" for Off).
std::string_view level_text(Level level) noexcept;

// A level name: off, error, warn, info, debug, trace in any letter case.
std::optional<Level> parse_level(std::string_view text) noexcept;

struct Directive {
  std::optional<std::string> prefix;  // nullopt: the global directive
  Level threshold = Level::Off;

  bool operator==(const Directive&) const = default;
};

// A filter text read into its parts, before the caps are entered.
struct ParsedFilter {
  std::vector<Directive> directives;            // in order, one per distinct prefix
  std::optional<std::string> message_pattern;   // the text after "/", if any
  std::vector<std::string> warnings;            // one per problem, in the order found
};

// Reads a filter text. Never fails: every problem becomes a warning and the
// offending part is ignored.
ParsedFilter parse_filter_text(std::string_view text);

// Enters a directive: replaces the one with the same prefix text (or the global
// one) in place, else appends it.
void enter_directive(std::vector<Directive>& directives, Directive directive);

// The decision on directives alone: the directive with the longest prefix that
// begins `target` (character by character; the global one counts as length 0)
// decides, and the record passes when its level is at least as severe as that
// threshold. No matching directive: dropped.
bool directives_allow(std::span<const Directive> directives, Level level, std::string_view target) noexcept;

// The most verbose threshold among `directives` (Off when there are none).
Level max_threshold(std::span<const Directive> directives) noexcept;

// The warning line printed to standard error for one filter problem.
std::string warning_line(std::string_view warning);

// The complete filter: directives with the caps, and the compiled message expression.
class Filter {
 public:
  // Builds the filter from a filter text; problems are appended to `warnings`
  // (plain texts, see `warning_line`).
  static Filter from_text(std::string_view text, std::vector<std::string>& warnings);

  // The filter text of the environment: QORVANE_LOG's value when it is set and
  // valid UTF-8 (also when empty), else "info".
  static std::string text_from_environment();

  // The decision on level and target, taken before the message is formatted.
  bool enabled(Level level, std::string_view target) const noexcept {
    return directives_allow(directives_, level, target);
  }
  bool has_message_pattern() const noexcept { return pattern_ != nullptr; }
  // True when there is no message expression or the message contains a match.
  // Matching takes time linear in the message and never fails.
  bool message_matches(std::string_view message) const;

  Level max_level() const noexcept { return max_level_; }
  const std::vector<Directive>& directives() const noexcept { return directives_; }

 private:
  std::vector<Directive> directives_;
  // Shared by copies; matching does not change it.
  std::shared_ptr<const re2::RE2> pattern_;
  Level max_level_ = Level::Off;
};

// True when `bytes` is well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace qorvane::log
