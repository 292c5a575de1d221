// Reader of YAML configuration files (yaml-cpp). Plain scalars are typed by the
// YAML core schema (null, booleans, decimal/octal/hex integers, floats with
// .inf and .nan); quoted scalars and `!!str` stay text. Only the first document
// is read.

#include <charconv>
#include <limits>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

// `convert` fails with an error once a node lies deeper than this; the root is depth 0.
constexpr int kMaxYamlDepth = 128;
// Aliases can make a small document expand to a huge tree; stop well before that.
constexpr std::size_t kMaxNodes = 100'000;

// Rejects empty text, any character that is not a digit of `base` (non-digits map to 99), and
// overflow, which is checked before the multiply. For example "ff" in base 16 gives 255, and "1g"
// gives nullopt.
std::optional<UInt128> parse_magnitude(std::string_view digits, unsigned base) {
  if (digits.empty()) return std::nullopt;
  UInt128 v = 0;
  const UInt128 max = ~static_cast<UInt128>(0);
  for (char c : digits) {
    unsigned d = c >= '0' && c <= '9' ? static_cast<unsigned>(c - '0')
                 : c >= 'a' && c <= 'f' ? static_cast<unsigned>(c - 'a' + 10)
                 : c >= 'A' && c <= 'F' ? static_cast<unsigned>(c - 'A' + 10)
                                        : 99u;
    if (d >= base) return std::nullopt;
    if (v > (max - d) / base) return std::nullopt;
    v = v * base + d;
  }
  return v;
}

// The "0o" and "0x" prefixes are matched against the unsigned text, so "-0x10" goes to the decimal
// path and fails on the 'x'. Octal and hex values are never negative.
std::optional<Value> core_integer(std::string_view s) {
  bool negative = false;
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  std::optional<UInt128> magnitude;
  if (s.size() > 2 && s.substr(0, 2) == "0o") {
    magnitude = parse_magnitude(s.substr(2), 8);
    negative = false;
  } else if (s.size() > 2 && s.substr(0, 2) == "0x") {
    magnitude = parse_magnitude(s.substr(2), 16);
    negative = false;
  } else {
    magnitude = parse_magnitude(body, 10);
  }
  if (!magnitude) return std::nullopt;
  // Positive magnitudes go through `unsigned_of`, so small ones come out as Int.
  if (!negative) return Value::unsigned_of(*magnitude);
  // A negative magnitude of up to 2^127 is allowed, since -2^127 is the smallest Int128. The
  // negation is done in the unsigned domain: "-5" becomes integer_of(-5), an Int.
  if (*magnitude > (static_cast<UInt128>(1) << 127)) return std::nullopt;
  return Value::integer_of(static_cast<Int128>(static_cast<UInt128>(0) - *magnitude));
}

// The core schema's float forms, matched by hand (a backtracking regex
// recurses once per character of a long scalar):
// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float_text(std::string_view s) {
  // Advances `i` past a run of digits and returns how many it consumed.
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  } else {
    if (digits() == 0) return false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      // The fraction after the point may be empty, so "1." is accepted.
      digits();
    }
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

std::optional<Value> core_float(std::string_view s) {
  std::string_view body = s;
  const bool negative = !body.empty() && body.front() == '-';
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
  // The infinity forms may carry a sign. The NaN forms below are compared against the unsigned
  // text `s`, so "-.nan" is not NaN.
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    double inf = std::numeric_limits<double>::infinity();
    return Value::floating(negative ? -inf : inf);
  }
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return Value::floating(std::numeric_limits<double>::quiet_NaN());
  if (!is_core_float_text(s)) return std::nullopt;
  // The text has already passed the core pattern, so `type_by_content` sees only the digit forms.
  // An Int result is widened to double.
  Value v = type_by_content(std::string(s));
  if (v.kind() == Kind::Float) return v;
  if (v.kind() == Kind::Int) return Value::floating(static_cast<double>(v.as_int()));
  return std::nullopt;
}

Value plain_scalar(const std::string& s) {
  // The order of the checks matters: null, then boolean, then integer, then float, and finally
  // text. Only the listed spellings count, so "tRUE" stays text and an empty scalar is null.
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Value::null();
  if (s == "true" || s == "True" || s == "TRUE") return Value::boolean(true);
  if (s == "false" || s == "False" || s == "FALSE") return Value::boolean(false);
  if (auto i = core_integer(s)) return *i;
  if (auto f = core_float(s)) return *f;
  return Value::text(s);
}

Error node_error(const YAML::Node& node, std::string_view message) {
  YAML::Mark m = node.Mark();
  if (m.is_null()) return Error(std::string(message));
  // yaml-cpp marks are zero-based and are reported one-based. A node without a position gets the
  // bare message.
  return Error(fmt::format("{} at line {}, column {}", message, m.line + 1, m.column + 1));
}

Value tagged_scalar(const YAML::Node& node) {
  const std::string& tag = node.Tag();
  const std::string& s = node.Scalar();
  // The "!" tag and !!str keep the text verbatim, and !!null gives null. Any other tag falls
  // through to plain-scalar typing.
  if (tag == "!" || tag == "tag:yaml.org,2002:str") return Value::text(s);
  if (tag == "tag:yaml.org,2002:null") return Value::null();
  return plain_scalar(s);
}

class Converter {
 public:
  // `nodes_` counts every node visited, including each repeat of an alias, and it persists across
  // calls, so one Converter serves one document. Each sequence or map level adds one to the depth.
  Result<Value> convert(const YAML::Node& node, int depth) {
    if (depth > kMaxYamlDepth) return node_error(node, "nesting too deep");
    if (++nodes_ > kMaxNodes) return node_error(node, "document too large (aliases expand beyond the limit)");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null: return Value::null();
      case YAML::NodeType::Scalar: return tagged_scalar(node);
      case YAML::NodeType::Sequence: {
        Value::List items;
        for (const YAML::Node& child : node) {
          Result<Value> v = convert(child, depth + 1);
          if (!v) return v;
          items.push_back(std::move(v).value());
        }
        return Value::list(std::move(items));
      }
      case YAML::NodeType::Map: {
        Table table;
        for (const auto& kv : node) {
          const YAML::Node& key = kv.first;
          // A null key is stored as the empty string. A duplicate key replaces the earlier value
          // in its original position through `Table::set`.
          if (!key.IsScalar() && !key.IsNull()) return node_error(key, "a map key must be a scalar");
          Result<Value> v = convert(kv.second, depth + 1);
          if (!v) return v;
          table.set(key.IsNull() ? std::string() : key.Scalar(), std::move(v).value());
        }
        return Value::table(std::move(table));
      }
    }
    return Value::null();
  }

 private:
  std::size_t nodes_ = 0;
};

}  // namespace

// YAML::Load keeps the first document. Parse exceptions become an Error with one-based line and
// column, and conversion starts at depth 0 with a fresh node count.
Result<Value> parse_yaml(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& err) {
    return Error(fmt::format("{} at line {}, column {}", err.msg, err.mark.line + 1, err.mark.column + 1));
  }
  return Converter().convert(root, 0);
}

}  // namespace qorvane::common::config
