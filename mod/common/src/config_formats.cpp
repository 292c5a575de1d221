// Choosing a reader by extension, and the text clean-up every file gets first.

#include "qorvane/common/config_formats.hpp"

#include <fmt/format.h>

namespace qorvane::common::config {

std::optional<FileFormat> format_for_extension(std::string_view extension) {
  // Matching is exact and case-sensitive on an extension given without a dot, so "TOML" or ".toml"
  // gives nullopt.
  if (extension == "toml") return FileFormat::Toml;
  if (extension == "json") return FileFormat::Json;
  if (extension == "yaml" || extension == "yml") return FileFormat::Yaml;
  if (extension == "ini") return FileFormat::Ini;
  if (extension == "ron") return FileFormat::Ron;
  if (extension == "json5") return FileFormat::Json5;
  return std::nullopt;
}

namespace {

// Gives the article-prefixed kind names used in error messages; all integer widths read "an
// integer".
std::string_view kind_name(Kind k) {
  switch (k) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Int:
    case Kind::Int128:
    case Kind::UInt:
    case Kind::UInt128: return "an integer";
    case Kind::Float: return "a float";
    case Kind::String: return "a string";
    case Kind::List: return "a list";
    case Kind::Table: return "a table";
  }
  // Reached only for a Kind value outside the listed enumerators.
  return "a value";
}

}  // namespace

Result<Value> parse_config_text(FileFormat format, std::string_view text) {
  Result<Value> parsed = [&]() -> Result<Value> {
    switch (format) {
      case FileFormat::Toml: return parse_toml(text);
      case FileFormat::Json: return parse_json(text);
      case FileFormat::Yaml: return parse_yaml(text);
      case FileFormat::Ini: return parse_ini(text);
      case FileFormat::Ron: return parse_ron(text);
      case FileFormat::Json5: return parse_json5(text);
    }
    return Error("unknown configuration format");
  }();
  // Parser errors are returned unchanged.
  if (!parsed) return parsed;
  // An empty document (YAML `~`, JSON `null`) configures nothing; any other
  // non-table top level cannot hold configuration keys.
  if (parsed.value().is_null()) return Value::table();
  // For example, a JSON file holding only "[1, 2]" gives "expected a table at the top level, found
  // a list".
  if (!parsed.value().is_table()) {
    return Error(fmt::format("expected a table at the top level, found {}", kind_name(parsed.value().kind())));
  }
  return parsed;
}

std::string sanitize_utf8(std::string_view bytes) {
  // A UTF-8 byte order mark is removed once, at the start only.
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const std::size_t n = bytes.size();
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  while (i < n) {
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    std::size_t need = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    // Lead bytes C0, C1 and F5–FF never start a valid sequence, so they fall to the replacement
    // branch below.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 1;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 2;
      // A narrower second-byte range rejects overlong forms: E0 needs A0 or above, and F0 needs 90
      // or above. F4 is capped at 8F to stay within U+10FFFF.
      if (b0 == 0xE0) lo = 0xA0;
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 3;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;
    } else {
      out += kReplacement;  // a stray continuation byte or a byte never used
      ++i;
      continue;
    }
    // Take the longest valid prefix; an incomplete sequence is one replacement.
    std::size_t k = 1;
    while (k <= need && i + k < n) {
      unsigned char b = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80;
      unsigned char max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) break;
      ++k;
    }
    // On failure, i moves past only the bytes that matched. For E2 82 41, the first two bytes
    // become one replacement and 41 is read again as "A".
    if (k == need + 1) {
      out.append(bytes.substr(i, k));
    } else {
      out += kReplacement;
    }
    i += k;
  }
  return out;
}

}  // namespace qorvane::common::config
