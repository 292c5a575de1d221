#pragma once
// Readers of the configuration file formats. Each turns the UTF-8 text of one
// file into a table of the value tree. A parse failure is an error whose message
// is the reader's description of the fault with its line and column; the loader
// adds the file's name behind it.

#include <optional>
#include <string>
#include <string_view>

#include "qorvane/common/config_value.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::common::config {

enum class FileFormat { Toml, Json, Yaml, Ini, Ron, Json5 };

// The format of a file extension, compared exactly as written ("toml", "json",
// "yaml", "yml", "ini", "ron", "json5"); nullopt for any other extension.
std::optional<FileFormat> format_for_extension(std::string_view extension);

// Parses `text` in `format`. The result is always a table (empty for an empty
// document); nodes carry no origin yet.
Result<Value> parse_config_text(FileFormat format, std::string_view text);

Result<Value> parse_toml(std::string_view text);
Result<Value> parse_json(std::string_view text);
Result<Value> parse_yaml(std::string_view text);
Result<Value> parse_ini(std::string_view text);
Result<Value> parse_ron(std::string_view text);
Result<Value> parse_json5(std::string_view text);

// The text with a leading byte-order mark dropped and every byte sequence that is
// not valid UTF-8 replaced by U+FFFD.
std::string sanitize_utf8(std::string_view bytes);

}  // namespace qorvane::common::config
