// Reader of INI configuration files.
//
//   socket_path = /run/qorvane.sock      ; keys before any section go to the root
//   [gateway]                            ; a section becomes a table of the root
//   address = "gw.example.net:443"       ; quotes keep a value as text
//
// Lines are `key = value` or `key: value`; whole-line comments start with `;` or
// `#`. Every value is text, as written (a pair of surrounding quotes is
// dropped): `0123` stays "0123". The records turn text into booleans and
// numbers where a setting wants one. A later key or section of the same name
// adds to or replaces the earlier one.

#include "config_text_cursor.hpp"
#include "qorvane/common/config_formats.hpp"
#include "qorvane/common/text.hpp"

namespace qorvane::common::config {

namespace {

using text::trim;

Value ini_value(std::string_view raw) {
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
    return Value::text(std::string(raw.substr(1, raw.size() - 2)));
  }
  return Value::text(std::string(raw));
}

}  // namespace

Result<Value> parse_ini(std::string_view text) {
  detail::TextCursor pos(text);
  Table root;
  Table* section = &root;
  std::size_t line_start = 0;
  while (line_start <= text.size()) {
    std::size_t nl = text.find('\n', line_start);
    std::size_t line_end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view raw_line = text.substr(line_start, line_end - line_start);
    std::string_view line = trim(raw_line);
    std::size_t line_offset = line_start + static_cast<std::size_t>(line.data() - raw_line.data());

    if (line.empty() || line.front() == ';' || line.front() == '#') {
      // blank or comment
    } else if (line.front() == '[') {
      std::size_t close = line.find(']');
      if (close == std::string_view::npos) return pos.error_at(line_offset, "expected `]` to close the section name");
      std::string_view after = trim(line.substr(close + 1));
      if (!after.empty() && after.front() != ';' && after.front() != '#') {
        return pos.error_at(line_offset + close + 1, "unexpected text after the section name");
      }
      std::string_view name = trim(line.substr(1, close - 1));
      if (name.empty()) return pos.error_at(line_offset, "empty section name");
      Value* existing = root.find(name);
      if (existing == nullptr || !existing->is_table()) existing = &root.set(std::string(name), Value::table());
      section = &existing->as_table();
    } else {
      std::size_t sep = line.find_first_of("=:");
      if (sep == std::string_view::npos) return pos.error_at(line_offset, "expected `key = value`");
      std::string_view key = trim(line.substr(0, sep));
      if (key.empty()) return pos.error_at(line_offset, "missing key before `=`");
      section->set(std::string(key), ini_value(trim(line.substr(sep + 1))));
    }
    if (nl == std::string_view::npos) break;
    line_start = nl + 1;
  }
  return Value::table(std::move(root));
}

}  // namespace qorvane::common::config
