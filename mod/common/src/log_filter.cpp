/*
 * Parses a log filter spec of the form "items[/regex]". Each comma-separated item is a bare level
 * (global), a bare target prefix (Trace), or prefix=level. A later directive for the same prefix
 * replaces the earlier one. `Filter::from_text` compiles the optional regex with RE2, caps
 * `kCappedTargets` at Warn after the user's directives, and caches the highest threshold.
 * `directives_allow` decides each record by the longest matching prefix.
 */
#include "qorvane/common/log_filter.hpp"

#include "qorvane/common/text.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <re2/re2.h>

namespace qorvane::log {

namespace {

// A directive for `name` at `level`; the empty name is the global directive.
Directive make_directive(std::string_view name, Level level) {
  // An empty name leaves `prefix` unset, which makes the directive global.
  Directive d;
  if (!name.empty()) d.prefix = std::string(name);
  d.threshold = level;
  return d;
}

// Without '=', "debug" sets the global level while "net" enables that prefix at Trace. An item
// with two '=' is skipped with a warning, and an empty level after '=' means Trace.
void read_item(std::string_view item, ParsedFilter& parsed) {
  const auto eq = item.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(item)) {
      enter_directive(parsed.directives, Directive{std::nullopt, *level});
    } else {
      enter_directive(parsed.directives, make_directive(item, Level::Trace));
    }
    return;
  }
  if (item.find('=', eq + 1) != std::string_view::npos) {
    parsed.warnings.push_back(fmt::format("invalid logging spec '{}'", item));
    return;
  }
  const std::string_view name = item.substr(0, eq);
  const std::string_view level_part = common::text::trim(item.substr(eq + 1));
  if (level_part.empty()) {
    enter_directive(parsed.directives, make_directive(name, Level::Trace));
  } else if (auto level = parse_level(level_part)) {
    enter_directive(parsed.directives, make_directive(name, *level));
  } else {
    parsed.warnings.push_back(fmt::format("invalid logging spec '{}'", level_part));
  }
}

}  // namespace

// Off, and any value outside the named cases, reads "OFF".
std::string_view level_text(Level level) noexcept {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
    case Level::Off: break;
  }
  return "OFF";
}

// Matches the six names case-insensitively over ASCII, with no trimming.
std::optional<Level> parse_level(std::string_view text) noexcept {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"off", Level::Off},     {"error", Level::Error}, {"warn", Level::Warn},
      {"info", Level::Info},   {"debug", Level::Debug}, {"trace", Level::Trace},
  };
  for (const auto& [name, level] : kNames) {
    if (common::text::iequals_ascii(text, name)) return level;
  }
  return std::nullopt;
}

// At most one '/' is allowed; a second one drops the whole spec with a warning and no directives.
// The text after the slash becomes the pattern untrimmed, and empty items such as those in "a,,b"
// are skipped.
ParsedFilter parse_filter_text(std::string_view text) {
  ParsedFilter parsed;
  std::string_view list = text;
  const auto slash = text.find('/');
  if (slash != std::string_view::npos) {
    if (text.find('/', slash + 1) != std::string_view::npos) {
      parsed.warnings.push_back(fmt::format("invalid logging spec '{}' (too many '/'s)", text));
      return parsed;
    }
    list = text.substr(0, slash);
    parsed.message_pattern = std::string(text.substr(slash + 1));
  }
  while (true) {
    const auto comma = list.find(',');
    const std::string_view item = common::text::trim(list.substr(0, comma));
    if (!item.empty()) read_item(item, parsed);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return parsed;
}

// Keeps one directive per prefix: the newer directive takes the place of the old one and keeps its
// position.
void enter_directive(std::vector<Directive>& directives, Directive directive) {
  auto same = std::find_if(directives.begin(), directives.end(),
                           [&](const Directive& d) { return d.prefix == directive.prefix; });
  if (same != directives.end()) {
    *same = std::move(directive);
  } else {
    directives.push_back(std::move(directive));
  }
}

// Picks the longest matching prefix, with the global directive (length 0) matching every target
// and ties keeping the earlier directive. The match is a raw `starts_with`, so "net" also matches
// "network". When no directive matches, or the level is Off, the record is refused. Otherwise a
// level passes if its numeric value is at most the chosen threshold's.
bool directives_allow(std::span<const Directive> directives, Level level, std::string_view target) noexcept {
  const Directive* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& d : directives) {
    const std::size_t len = d.prefix ? d.prefix->size() : 0;
    if (d.prefix && !target.starts_with(*d.prefix)) continue;
    if (best == nullptr || len > best_len) {
      best = &d;
      best_len = len;
    }
  }
  if (best == nullptr || level == Level::Off) return false;
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(best->threshold);
}

// Starts at Off and keeps the highest numeric threshold among the directives.
Level max_threshold(std::span<const Directive> directives) noexcept {
  Level max = Level::Off;
  for (const auto& d : directives) {
    if (static_cast<std::uint8_t>(d.threshold) > static_cast<std::uint8_t>(max)) max = d.threshold;
  }
  return max;
}

std::string warning_line(std::string_view warning) { return fmt::format("warning: {}, ignoring it\n", warning); }

Filter Filter::from_text(std::string_view text, std::vector<std::string>& warnings) {
  ParsedFilter parsed = parse_filter_text(text);
  Filter filter;
  filter.directives_ = std::move(parsed.directives);
  warnings.insert(warnings.end(), parsed.warnings.begin(), parsed.warnings.end());
  if (parsed.message_pattern) {
    // A linear-time engine: no expression and no message can make the
    // match recurse or run away, so logging never fails its caller.
    re2::RE2::Options options;
    options.set_log_errors(false);
    auto pattern = std::make_shared<const re2::RE2>(*parsed.message_pattern, options);
    if (pattern->ok()) {
      filter.pattern_ = std::move(pattern);
    } else {
      warnings.push_back(fmt::format("invalid regex filter - {}", pattern->error()));
    }
  }
  // The caps go in after the user's directives, so they replace a user directive with exactly the
  // same prefix. A user directive with a longer prefix still wins in `directives_allow`.
  for (std::string_view capped : kCappedTargets) {
    enter_directive(filter.directives_, Directive{std::string(capped), Level::Warn});
  }
  // Computed after the caps are added, so their thresholds count too.
  filter.max_level_ = max_threshold(filter.directives_);
  return filter;
}

// An unset variable, or one that is not valid UTF-8, falls back to "info".
std::string Filter::text_from_environment() {
  const char* value = std::getenv(kFilterEnvVar);
  if (value == nullptr) return "info";
  std::string_view text(value);
  if (!is_valid_utf8(text)) return "info";
  return std::string(text);
}

bool Filter::message_matches(std::string_view message) const {
  // With no pattern every message passes. `PartialMatch` lets the regex match anywhere in the
  // message.
  if (!pattern_) return true;
  return re2::RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), *pattern_);
}

bool is_valid_utf8(std::string_view bytes) noexcept { return common::text::is_valid_utf8(bytes); }

}  // namespace qorvane::log
