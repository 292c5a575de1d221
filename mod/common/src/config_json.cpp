// Reader of JSON configuration files (nlohmann-json, strict JSON).

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

// Depth limit for the conversion walk; the root is depth 0, and the check fails once a container
// sits more than 128 levels below it.
constexpr int kMaxJsonDepth = 128;

// Converts the parsed tree into a Value recursively; the first error from any child is returned as
// is, so no partial table or list is kept.
Result<Value> from_json(const nlohmann::ordered_json& j, int depth) {
  using T = nlohmann::ordered_json::value_t;
  if (depth > kMaxJsonDepth) return Error("nesting too deep");
  switch (j.type()) {
    case T::object: {
      Table table;
      for (const auto& [key, child] : j.items()) {
        Result<Value> v = from_json(child, depth + 1);
        if (!v) return v;
        table.set(key, std::move(v).value());
      }
      return Value::table(std::move(table));
    }
    case T::array: {
      Value::List items;
      for (const auto& child : j) {
        Result<Value> v = from_json(child, depth + 1);
        if (!v) return v;
        items.push_back(std::move(v).value());
      }
      return Value::list(std::move(items));
    }
    case T::string: return Value::text(j.get_ref<const std::string&>());
    case T::boolean: return Value::boolean(j.get<bool>());
    case T::number_integer: return Value::integer(j.get<std::int64_t>());
    case T::number_unsigned: return Value::unsigned_of(j.get<std::uint64_t>());
    case T::number_float: return Value::floating(j.get<double>());
    // Null, binary and discarded nodes all leave the switch and become a null Value.
    case T::null:
    case T::binary:
    case T::discarded: break;
  }
  return Value::null();
}

}  // namespace

Result<Value> parse_json(std::string_view text) {
  nlohmann::ordered_json j;
  try {
    j = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::ordered_json::exception& err) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without the tag.
    std::string_view what = err.what();
    // Drops everything up to and including the first "] " so the message starts at the parse
    // description; a message without a leading bracket is kept whole.
    if (!what.empty() && what.front() == '[') {
      std::size_t close = what.find("] ");
      if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return Error(std::string(what));
  }
  return from_json(j, 0);
}

}  // namespace qorvane::common::config
