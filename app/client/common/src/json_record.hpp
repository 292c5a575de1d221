#pragma once
// The strict JSON reading and the exact JSON writing behind the data files.
// Internal to this component.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "qorvane/common/error.hpp"

namespace qorvane::client_common::json_record {

// Parses one JSON value: white space may surround it, nothing else may; a
// byte-order mark is refused. In every record object (the root, and the
// objects under the keys named in `nested_records`) a key given twice is an
// error. Failures carry the parser's message.
common::Result<nlohmann::json> parse(std::string_view text, std::initializer_list<std::string_view> nested_records);

// Checks that `value` is an object, else "invalid type: ..., expected struct <name>".
common::Status expect_record(const nlohmann::json& value, std::string_view name);

// Reads one field of a record. Missing: "missing field `key`"; wrong type:
// "invalid type: ..., expected ..." (a string's content is never shown).
common::Result<std::string> string_field(const nlohmann::json& record, std::string_view key);
common::Result<std::int64_t> int64_field(const nlohmann::json& record, std::string_view key);
common::Result<bool> bool_field(const nlohmann::json& record, std::string_view key);

// Appends `text` as a JSON string: quotation mark and backslash escaped,
// \b \t \n \f \r, other controls below 0x20 as \u00xx (lower-case hex),
// everything else as its UTF-8 bytes. Bytes that are not UTF-8 are written
// as U+FFFD so that the file always reads back.
void append_string(std::string& out, std::string_view text);

}  // namespace qorvane::client_common::json_record
