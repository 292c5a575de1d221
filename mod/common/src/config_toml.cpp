// Reader of TOML configuration files (toml++). Dates and times read as their
// TOML text.

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

// Renders a toml++ date or time through its stream operator, which writes it in TOML form.
template <class T>
std::string streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

// The same limit serves the bracket count and the dot count below, and the depth check in
// from_toml.
constexpr int kMaxTomlDepth = 128;

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Index just past the string that starts at `i` (a quote), or the end.
std::size_t skip_string(std::string_view t, std::size_t i) {
  // q is the quote at i. Basic strings use double quotes and a backslash skips the next character;
  // literal strings use single quotes and have no escapes.
  const char q = t[i];
  const bool basic = q == '"';
  if (t.substr(i, 3) == std::string_view(basic ? "\"\"\"" : "'''")) {
    const std::string_view close = basic ? "\"\"\"" : "'''";
    for (i += 3; i < t.size(); ++i) {
      if (basic && t[i] == '\\') {
        ++i;
      } else if (t.substr(i, 3) == close) {
        // Up to two more quotes may belong to the content.
        i += 3;
        while (i < t.size() && t[i] == q) ++i;
        return i;
      }
    }
    return t.size();
  }
  // A single-line string that reaches a line break before its closing quote ends there, and the
  // scan resumes on the next line.
  for (++i; i < t.size() && t[i] != '\n'; ++i) {
    if (basic && t[i] == '\\') {
      ++i;
    } else if (t[i] == q) {
      return i + 1;
    }
  }
  return i;
}

// The library's parser and its tables recurse once per level of dotted keys
// and brackets: text that nests deeper than the limit never reaches it.
bool nesting_within_limit(std::string_view t) {
  // Brackets from arrays, table headers and inline tables are counted anywhere in the text, and
  // dots are counted within one dot-joined run.
  int brackets = 0;
  int dots = 0;  // dots of the dotted key being read
  bool after_component = false;
  bool after_dot = false;
  std::size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
      continue;
    }
    // Quoted and bare parts both count as components, and values such as 1.5 are scanned the same
    // way.
    if (c == '"' || c == '\'' || is_bare_key_char(c)) {
      if (c == '"' || c == '\'') {
        i = skip_string(t, i);
      } else {
        while (i < t.size() && is_bare_key_char(t[i])) ++i;
      }
      // A component not preceded by a dot starts a new run. `a.b.c` reaches dots 2, and a
      // following `x` resets it.
      if (!after_dot) dots = 0;
      after_dot = false;
      after_component = true;
      continue;
    }
    if (c == '.' && after_component) {
      if (++dots >= kMaxTomlDepth) return false;
      after_dot = true;
      after_component = false;
      ++i;
      continue;
    }
    if (c == '[' || c == '{') {
      // Example: 129 nested `[` make the text refused. A stray `]` with none open is ignored, so
      // the count never goes negative.
      if (++brackets > kMaxTomlDepth) return false;
    } else if ((c == ']' || c == '}') && brackets > 0) {
      --brackets;
    }
    // Any other character, such as `=` or a line break, ends the dotted run.
    dots = 0;
    after_component = false;
    after_dot = false;
    ++i;
  }
  return true;
}

Result<Value> from_toml(const toml::node& node, int depth) {
  // depth grows by one per table or array, and it is checked against the same limit as the scan.
  if (depth > kMaxTomlDepth) return Error("nesting too deep");
  switch (node.type()) {
    case toml::node_type::table: {
      Table table;
      for (auto&& [key, child] : *node.as_table()) {
        Result<Value> v = from_toml(child, depth + 1);
        if (!v) return v;
        table.set(std::string(key.str()), std::move(v).value());
      }
      return Value::table(std::move(table));
    }
    case toml::node_type::array: {
      Value::List items;
      for (const toml::node& child : *node.as_array()) {
        Result<Value> v = from_toml(child, depth + 1);
        if (!v) return v;
        items.push_back(std::move(v).value());
      }
      return Value::list(std::move(items));
    }
    case toml::node_type::string: return Value::text(node.as_string()->get());
    // toml++ integers are 64-bit signed, so they go to Value::integer.
    case toml::node_type::integer: return Value::integer(node.as_integer()->get());
    case toml::node_type::floating_point: return Value::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value::boolean(node.as_boolean()->get());
    case toml::node_type::date: return Value::text(streamed(node.as_date()->get()));
    case toml::node_type::time: return Value::text(streamed(node.as_time()->get()));
    case toml::node_type::date_time: return Value::text(streamed(node.as_date_time()->get()));
    // none, and any type not listed, becomes null.
    case toml::node_type::none: break;
  }
  return Value::null();
}

}  // namespace

Result<Value> parse_toml(std::string_view text) {
  // The scan runs first so that text nested too deeply never reaches the recursive parser.
  if (!nesting_within_limit(text)) return Error("nesting too deep");
  try {
    // toml::parse reports invalid text by throwing parse_error. The catch turns it into an Error
    // carrying the library's line and column.
    toml::table table = toml::parse(text);
    return from_toml(table, 0);
  } catch (const toml::parse_error& err) {
    return Error(fmt::format("{} at line {}, column {}", err.description(), err.source().begin.line,
                             err.source().begin.column));
  }
}

}  // namespace qorvane::common::config
