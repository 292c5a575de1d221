// Reader of TOML configuration files (toml++). Dates and times read as their
// TOML text.

#include <sstream>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

template <class T>
std::string streamed(const T& v) {
  std::ostringstream out;
  out << v;
  return out.str();
}

Value from_toml(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: {
      Table table;
      for (auto&& [key, child] : *node.as_table()) table.set(std::string(key.str()), from_toml(child));
      return Value::table(std::move(table));
    }
    case toml::node_type::array: {
      Value::List items;
      for (const toml::node& child : *node.as_array()) items.push_back(from_toml(child));
      return Value::list(std::move(items));
    }
    case toml::node_type::string: return Value::text(node.as_string()->get());
    case toml::node_type::integer: return Value::integer(node.as_integer()->get());
    case toml::node_type::floating_point: return Value::floating(node.as_floating_point()->get());
    case toml::node_type::boolean: return Value::boolean(node.as_boolean()->get());
    case toml::node_type::date: return Value::text(streamed(node.as_date()->get()));
    case toml::node_type::time: return Value::text(streamed(node.as_time()->get()));
    case toml::node_type::date_time: return Value::text(streamed(node.as_date_time()->get()));
    case toml::node_type::none: break;
  }
  return Value::null();
}

}  // namespace

Result<Value> parse_toml(std::string_view text) {
  try {
    toml::table table = toml::parse(text);
    return from_toml(table);
  } catch (const toml::parse_error& err) {
    return Error(fmt::format("{} at line {}, column {}", err.description(), err.source().begin.line,
                             err.source().begin.column));
  }
}

}  // namespace qorvane::common::config
