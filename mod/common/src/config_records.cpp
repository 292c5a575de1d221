// Filling the configuration records from the value tree.

#include <cmath>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "qorvane/common/config.hpp"
#include "qorvane/common/text.hpp"

namespace qorvane::common::config {

namespace {

// Largest 64-bit unsigned value, used both as the range limit and as the saturation result for
// large floats.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A text in double quotes, with quotes, backslashes and control characters escaped.
std::string quote_text(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        // Bytes at or above 0x80 fail this test after the unsigned cast and are copied as they
        // are, so UTF-8 text passes through unescaped.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// How a conversion error names the value it found.
std::string describe_value(const Value& v) {
  // Each kind gets the words used after "invalid type:"; a kind outside the switch falls back to
  // "unit value".
  switch (v.kind()) {
    case Kind::Null: return "unit value";
    case Kind::Bool: return fmt::format("boolean `{}`", v.as_bool());
    case Kind::Int: return fmt::format("64-bit integer `{}`", v.as_int());
    case Kind::Int128: return fmt::format("128-bit integer `{}`", to_string(v.as_int128()));
    case Kind::UInt: return fmt::format("64-bit unsigned integer `{}`", v.as_uint());
    case Kind::UInt128: return fmt::format("128-bit unsigned integer `{}`", to_string(v.as_uint128()));
    case Kind::Float: return fmt::format("floating point `{}`", float_text(v.as_float()));
    case Kind::String: return "string " + quote_text(v.as_text());
    case Kind::List: return "sequence";
    case Kind::Table: return "map";
  }
  return "unit value";
}

// How a shape error (a record or a list expected) names the value it found.
std::string describe_shape(const Value& v) {
  // Integers lose their width here, so a shape error reads "integer `5`"; every other kind reads
  // as in describe_value.
  switch (v.kind()) {
    case Kind::Int: return fmt::format("integer `{}`", v.as_int());
    case Kind::Int128: return fmt::format("integer `{}`", to_string(v.as_int128()));
    case Kind::UInt: return fmt::format("integer `{}`", v.as_uint());
    case Kind::UInt128: return fmt::format("integer `{}`", to_string(v.as_uint128()));
    default: return describe_value(v);
  }
}

// Builds the dotted key for messages: "" and "gateway" give "gateway", then "gateway" and
// "address" give "gateway.address".
std::string join_key(std::string_view parent, std::string_view key) {
  if (parent.empty()) return std::string(key);
  return fmt::format("{}.{}", parent, key);
}

// Appends the key when the path is not empty and the value's origin when it has one, so the
// message can point at the file or layer the value came from.
Error conversion_error(const Value& v, std::string_view expected, std::string_view path) {
  std::string msg = fmt::format("invalid type: {}, expected {}", describe_value(v), expected);
  if (!path.empty()) msg += fmt::format(" for key `{}`", path);
  if (v.has_origin()) msg += fmt::format(" in {}", v.origin());
  return Error(std::move(msg));
}

// Unlike conversion_error, never names an origin.
Error shape_error(const Value& v, std::string_view expected, std::string_view path) {
  std::string msg = fmt::format("invalid type: {}, expected {}", describe_shape(v), expected);
  if (!path.empty()) msg += fmt::format(" for key `{}`", path);
  return Error(std::move(msg));
}

Error missing_field(std::string_view path) {
  return Error(fmt::format("missing configuration field \"{}\"", path));
}

// ---- field conversions ----------------------------------------------------

Result<std::uint64_t> to_count(const Value& v, std::string_view path) {
  // Lenient unsigned conversion: booleans give 1 or 0, negative or too-large integers are errors,
  // floats are rounded and clamped, and strings may be boolean words or plain decimal digits.
  constexpr std::string_view kExpectUnsigned = "an unsigned 64 bit or less integer";
  switch (v.kind()) {
    case Kind::Bool: return std::uint64_t{v.as_bool() ? 1u : 0u};
    case Kind::Int:
      if (v.as_int() < 0) return conversion_error(v, kExpectUnsigned, path);
      return static_cast<std::uint64_t>(v.as_int());
    case Kind::Int128:
      if (v.as_int128() < 0 || v.as_int128() > static_cast<Int128>(kU64Max)) {
        return conversion_error(v, kExpectUnsigned, path);
      }
      return static_cast<std::uint64_t>(v.as_int128());
    case Kind::UInt: return v.as_uint();
    case Kind::UInt128:
      if (v.as_uint128() > kU64Max) return conversion_error(v, kExpectUnsigned, path);
      return static_cast<std::uint64_t>(v.as_uint128());
    case Kind::Float: {
      double r = std::round(v.as_float());  // halves away from zero
      // Negative values and NaN clamp to 0 instead of failing, e.g. -3.7 gives 0, while 2.5 rounds
      // to 3.
      if (std::isnan(r) || r <= 0) return std::uint64_t{0};
      // 18446744073709551616.0 is 2^64; a double at or above it is out of range for the cast, so
      // it saturates to the maximum, e.g. 1e30.
      if (r >= 18446744073709551616.0) return kU64Max;
      return static_cast<std::uint64_t>(r);
    }
    case Kind::String: {
      std::string lower = text::ascii_lower(v.as_text());
      // Boolean words are matched case-insensitively before the digits, so "On" gives 1.
      if (lower == "true" || lower == "yes" || lower == "on") return std::uint64_t{1};
      if (lower == "false" || lower == "no" || lower == "off") return std::uint64_t{0};
      std::string_view s = v.as_text();
      // Only a `+` sign is allowed and nothing is trimmed, so "-1" and " 5" both fail.
      if (!s.empty() && s[0] == '+') s.remove_prefix(1);
      if (s.empty()) return conversion_error(v, "an integer", path);
      std::uint64_t out = 0;
      for (char c : s) {
        if (c < '0' || c > '9') return conversion_error(v, "an integer", path);
        auto d = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying so nothing wraps: "18446744073709551615" fits, while
        // "18446744073709551616" fails on its last digit since 1844674407370955161 > (max - 6) /
        // 10.
        if (out > (kU64Max - d) / 10) return conversion_error(v, "an integer", path);
        out = out * 10 + d;
      }
      return out;
    }
    case Kind::Null:
    case Kind::List:
    case Kind::Table: break;
  }
  // Null, lists and tables cannot be counts.
  return conversion_error(v, "an integer", path);
}

// An explicit null gives an empty optional; an absent key never reaches here, so the record's
// default stays.
Result<std::optional<std::uint64_t>> to_optional_count(const Value& v, std::string_view path) {
  if (v.is_null()) return std::optional<std::uint64_t>{};
  Result<std::uint64_t> r = to_count(v, path);
  if (!r) return std::move(r).error();
  return std::optional<std::uint64_t>{r.value()};
}

// Any nonzero number is true, NaN included since NaN != 0.0; strings must be one of the words or
// "1"/"0", so "2" fails though the integer 2 is true.
Result<bool> to_bool(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Kind::Bool: return v.as_bool();
    case Kind::Int: return v.as_int() != 0;
    case Kind::Int128: return v.as_int128() != 0;
    case Kind::UInt: return v.as_uint() != 0;
    case Kind::UInt128: return v.as_uint128() != 0;
    case Kind::Float: return v.as_float() != 0.0;
    case Kind::String: {
      std::string lower = text::ascii_lower(v.as_text());
      if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
      if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
      break;
    }
    case Kind::Null:
    case Kind::List:
    case Kind::Table: break;
  }
  return conversion_error(v, "a boolean", path);
}

// Scalars render as text, so a number given where text is expected is accepted in its printed
// form; nulls, lists and tables fail.
Result<std::string> to_text(const Value& v, std::string_view path) {
  switch (v.kind()) {
    case Kind::Bool: return std::string(v.as_bool() ? "true" : "false");
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Int128: return to_string(v.as_int128());
    case Kind::UInt: return std::to_string(v.as_uint());
    case Kind::UInt128: return to_string(v.as_uint128());
    case Kind::Float: return float_text(v.as_float());
    case Kind::String: return v.as_text();
    case Kind::Null:
    case Kind::List:
    case Kind::Table: break;
  }
  return conversion_error(v, "a string", path);
}

// The value must be a list, and a lone string is a shape error; each element is converted with its
// index in the key, e.g. `gateway.bootstrap_addresses[0]`.
Result<std::vector<std::string>> to_text_list(const Value& v, std::string_view path) {
  if (!v.is_list()) return shape_error(v, "a sequence", path);
  std::vector<std::string> out;
  out.reserve(v.as_list().size());
  std::size_t i = 0;
  for (const Value& item : v.as_list()) {
    // With an empty path, the element key is just "[0]".
    Result<std::string> s = to_text(item, fmt::format("{}[{}]", path, i++));
    if (!s) return std::move(s).error();
    out.push_back(std::move(s).value());
  }
  return out;
}

// ---- record fills ---------------------------------------------------------
//
// Each fill walks the keys the table gives, converts the known ones, and then
// settles the absent ones: defaults, or the missing-key error for required keys.

#define QV_TRY_ASSIGN(target, expr)          \
  do {                                       \
    auto qv_r_ = (expr);                     \
    if (!qv_r_) return std::move(qv_r_).error(); \
    target = std::move(qv_r_).value();       \
  } while (0)

// Starts from the record's defaults; unknown keys are skipped silently, and enabled and allow_lan
// overwrite their defaults only when present.
Result<KillSwitchConfig> fill_killswitch(const Value& node, std::string_view path) {
  if (!node.is_table()) return shape_error(node, "struct KillSwitchConfig", path);
  KillSwitchConfig out;
  for (const Table::Entry& e : node.as_table()) {
    std::string key = join_key(path, e.key);
    if (e.key == "enabled") {
      QV_TRY_ASSIGN(out.enabled, to_bool(e.value, key));
    } else if (e.key == "allow_lan") {
      QV_TRY_ASSIGN(out.allow_lan, to_bool(e.value, key));
    }
  }
  return out;
}

// socket_path and killswitch are both optional; a nested killswitch error carries the full dotted
// key.
Result<ClientConfig> fill_client(const Value& node, std::string_view path) {
  if (!node.is_table()) return shape_error(node, "struct ClientConfig", path);
  ClientConfig out;
  for (const Table::Entry& e : node.as_table()) {
    std::string key = join_key(path, e.key);
    if (e.key == "socket_path") {
      QV_TRY_ASSIGN(out.socket_path, to_text(e.value, key));
    } else if (e.key == "killswitch") {
      QV_TRY_ASSIGN(out.killswitch, fill_killswitch(e.value, key));
    }
  }
  return out;
}

// address is required and is checked after the walk; bootstrap_addresses is optional.
Result<GatewayConfig> fill_gateway(const Value& node, std::string_view path) {
  if (!node.is_table()) return shape_error(node, "struct GatewayConfig", path);
  GatewayConfig out;
  bool have_address = false;
  for (const Table::Entry& e : node.as_table()) {
    std::string key = join_key(path, e.key);
    if (e.key == "address") {
      QV_TRY_ASSIGN(out.address, to_text(e.value, key));
      have_address = true;
    } else if (e.key == "bootstrap_addresses") {
      QV_TRY_ASSIGN(out.bootstrap_addresses, to_text_list(e.value, key));
    }
  }
  if (!have_address) return missing_field(join_key(path, "address"));
  return out;
}

// The three plain timeouts are counts, the keep-alive ones accept null for no value, and the last
// two are flags; every key is optional.
Result<GrpcClientConfig> fill_grpc(const Value& node, std::string_view path) {
  if (!node.is_table()) return shape_error(node, "struct GrpcClientConfig", path);
  GrpcClientConfig out;
  for (const Table::Entry& e : node.as_table()) {
    std::string key = join_key(path, e.key);
    if (e.key == "connect_timeout_secs") {
      QV_TRY_ASSIGN(out.connect_timeout_secs, to_count(e.value, key));
    } else if (e.key == "request_timeout_secs") {
      QV_TRY_ASSIGN(out.request_timeout_secs, to_count(e.value, key));
    } else if (e.key == "refresh_timeout_secs") {
      QV_TRY_ASSIGN(out.refresh_timeout_secs, to_count(e.value, key));
    } else if (e.key == "tcp_keepalive_secs") {
      QV_TRY_ASSIGN(out.tcp_keepalive_secs, to_optional_count(e.value, key));
    } else if (e.key == "http2_keep_alive_interval_secs") {
      QV_TRY_ASSIGN(out.http2_keep_alive_interval_secs, to_optional_count(e.value, key));
    } else if (e.key == "keep_alive_timeout_secs") {
      QV_TRY_ASSIGN(out.keep_alive_timeout_secs, to_optional_count(e.value, key));
    } else if (e.key == "keep_alive_while_idle") {
      QV_TRY_ASSIGN(out.keep_alive_while_idle, to_bool(e.value, key));
    } else if (e.key == "tcp_nodelay") {
      QV_TRY_ASSIGN(out.tcp_nodelay, to_bool(e.value, key));
    }
  }
  return out;
}

// gateway and server_verification_ca_path are required; a missing field inside gateway surfaces
// from fill_gateway during the walk, before these checks.
Result<ClientdConfig> fill_clientd(const Value& node, std::string_view path) {
  if (!node.is_table()) return shape_error(node, "struct ClientdConfig", path);
  ClientdConfig out;
  bool have_ca = false;
  bool have_gateway = false;
  for (const Table::Entry& e : node.as_table()) {
    std::string key = join_key(path, e.key);
    if (e.key == "socket_path") {
      QV_TRY_ASSIGN(out.socket_path, to_text(e.value, key));
    } else if (e.key == "server_verification_ca_path") {
      QV_TRY_ASSIGN(out.server_verification_ca_path, to_text(e.value, key));
      have_ca = true;
    } else if (e.key == "gateway") {
      QV_TRY_ASSIGN(out.gateway, fill_gateway(e.value, key));
      have_gateway = true;
    } else if (e.key == "grpc") {
      QV_TRY_ASSIGN(out.grpc, fill_grpc(e.value, key));
    }
  }
  // Absent keys settle in declaration order; the first missing required key wins.
  if (!have_ca) return missing_field(join_key(path, "server_verification_ca_path"));
  if (!have_gateway) return missing_field(join_key(path, "gateway"));
  return out;
}

#undef QV_TRY_ASSIGN

}  // namespace

// Public entry points start with an empty path, so error keys are relative to the node passed in.
template <>
Result<KillSwitchConfig> from_value<KillSwitchConfig>(const Value& node) {
  return fill_killswitch(node, "");
}
template <>
Result<ClientConfig> from_value<ClientConfig>(const Value& node) {
  return fill_client(node, "");
}
template <>
Result<GatewayConfig> from_value<GatewayConfig>(const Value& node) {
  return fill_gateway(node, "");
}
template <>
Result<GrpcClientConfig> from_value<GrpcClientConfig>(const Value& node) {
  return fill_grpc(node, "");
}
template <>
Result<ClientdConfig> from_value<ClientdConfig>(const Value& node) {
  return fill_clientd(node, "");
}

}  // namespace qorvane::common::config
