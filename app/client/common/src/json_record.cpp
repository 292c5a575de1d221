/*
 * Reads and writes the data files' JSON. parse runs nlohmann's parser with a callback that tracks
 * open containers on a stack and throws on a repeated key in a record object; parser errors are
 * cleaned of quoted file text before they are returned. The field readers then pull named values
 * from a parsed record, with messages naming the type found but never a string's content.
 * append_string writes strings that always parse back.
 */
#include "json_record.hpp"

#include <limits>
#include <vector>

#include <fmt/format.h>

namespace qorvane::client_common::json_record {

namespace {

// Thrown from the parse callback to stop at a repeated key; parse turns it into an error.
struct DuplicateKey {
  std::string key;
};

// One open container while parsing.
struct Frame {
  // is_object tells objects from arrays, is_record marks objects checked for duplicates, and
  // last_key is the key whose value comes next.
  bool is_object = false;
  bool is_record = false;
  std::vector<std::string> keys;  // keys seen so far (records only)
  std::string last_key;
};

// Numbers and booleans show their value; a string shows only the word, so no token appears in a
// message.
std::string describe(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", v.get<double>());
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// "[json.exception.parse_error.101] parse error at line 1, column 9: syntax
// error while parsing value - invalid literal; last read: '...'; expected ..."
// becomes the same without the bracketed id and without the "last read" part,
// which would quote the file's text (tokens included) into the message.
std::string parser_message(std::string_view what) {
  // The "expected" tail is found from the end, because the quoted text may itself hold "';
  // expected "; if there is none, only the part before the quote is kept.
  if (!what.empty() && what.front() == '[') {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string out;
  const auto quoted = what.find("; last read: '");
  if (quoted == std::string_view::npos) return std::string(what);
  out = what.substr(0, quoted);
  // The quoted text may hold anything; the parser's own "; expected ..." is last.
  if (auto expected = what.rfind("'; expected "); expected != std::string_view::npos && expected >= quoted) {
    // The + 1 skips the closing quote, leaving "; expected ...".
    out += what.substr(expected + 1);
  }
  return out;
}

const nlohmann::json* find_field(const nlohmann::json& record, std::string_view key) {
  auto it = record.find(key);
  return it == record.end() ? nullptr : &*it;
}

common::Error missing(std::string_view key) { return common::Error(fmt::format("missing field `{}`", key)); }

common::Error wrong_type(const nlohmann::json& v, std::string_view key, std::string_view expected) {
  return common::Error(fmt::format("invalid type: {}, expected {} for field `{}`", describe(v), expected, key));
}

}  // namespace

common::Result<nlohmann::json> parse(std::string_view text, std::initializer_list<std::string_view> nested_records) {
  // The position in the message is fixed, since only the start of the text is checked.
  if (text.starts_with("\xEF\xBB\xBF")) return common::Error("unexpected byte-order mark at line 1, column 1");

  std::vector<Frame> stack;
  auto is_nested_record = [&](const Frame& parent) {
    // Only an object directly inside the root, under one of the named keys, is a record; the same
    // key deeper down or inside an array is not.
    if (!parent.is_object || !parent.is_record || stack.size() != 1) return false;
    for (std::string_view name : nested_records) {
      if (parent.last_key == name) return true;
    }
    return false;
  };

  nlohmann::json::parser_callback_t callback = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start: {
        Frame f;
        f.is_object = true;
        f.is_record = stack.empty() || is_nested_record(stack.back());
        stack.push_back(std::move(f));
        break;
      }
      case E::array_start:
        // Arrays push a plain frame so pops stay paired and objects inside arrays are never
        // records.
        stack.push_back(Frame{});
        break;
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        Frame& f = stack.back();
        f.last_key = parsed.get<std::string>();
        if (f.is_record) {
          for (const std::string& k : f.keys) {
            // Example: {"a":1,"a":2} throws at the second "a"; non-record objects keep only
            // last_key.
            if (k == f.last_key) throw DuplicateKey{f.last_key};
          }
          f.keys.push_back(f.last_key);
        }
        break;
      }
      case E::value:
        break;
    }
    // Returning true keeps every value; the callback only watches.
    return true;
  };

  try {
    // With exceptions on, syntax errors and trailing text throw and are caught below; comments are
    // refused.
    return nlohmann::json::parse(text.begin(), text.end(), callback, /*allow_exceptions=*/true,
                                 /*ignore_comments=*/false);
  } catch (const DuplicateKey& d) {
    return common::Error(fmt::format("duplicate field `{}`", d.key));
  } catch (const nlohmann::json::exception& e) {
    return common::Error(parser_message(e.what()));
  }
}

common::Status expect_record(const nlohmann::json& value, std::string_view name) {
  if (value.is_object()) return {};
  return common::Error(fmt::format("invalid type: {}, expected struct {}", describe(value), name));
}

common::Result<std::string> string_field(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* v = find_field(record, key);
  if (v == nullptr) return missing(key);
  if (!v->is_string()) return wrong_type(*v, key, "a string");
  return v->get<std::string>();
}

common::Result<std::int64_t> int64_field(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* v = find_field(record, key);
  if (v == nullptr) return missing(key);
  // The parser may store non-negative integers as unsigned; those up to the int64 maximum are
  // accepted, larger ones such as 9223372036854775808 are an invalid value, and floats such as 1.0
  // are a wrong type.
  if (v->is_number_integer() && !v->is_number_unsigned()) return v->get<std::int64_t>();
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    return common::Error(fmt::format("invalid value: integer `{}`, expected i64 for field `{}`", u, key));
  }
  return wrong_type(*v, key, "i64");
}

common::Result<bool> bool_field(const nlohmann::json& record, std::string_view key) {
  const nlohmann::json* v = find_field(record, key);
  if (v == nullptr) return missing(key);
  if (!v->is_boolean()) return wrong_type(*v, key, "a boolean");
  return v->get<bool>();
}

void append_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          if (b < 0x20) {
            out += "\\u00";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
          } else {
            out.push_back(static_cast<char>(b));
          }
      }
      ++i;
      continue;
    }
    // One multi-byte sequence: copied when well-formed, else one U+FFFD for the bad byte.
    std::size_t len = 0;
    // lo and hi bound the second byte to refuse overlong forms (E0, F0), surrogates (ED) and
    // values above U+10FFFF (F4); leads C0, C1 and F5 to FF keep len 0 and are always bad.
    // Example: ED A0 80 fails, A0 being above 9F.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    // i + len <= n is checked before p[i + 1] is read, so a sequence cut off at the end is bad.
    // Only one byte is replaced, and each following continuation byte then fails alone: E2 82 at
    // the end gives two U+FFFD.
    bool ok = len != 0 && i + len <= n && p[i + 1] >= lo && p[i + 1] <= hi;
    for (std::size_t k = 2; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
    if (ok) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  out.push_back('"');
}

}  // namespace qorvane::client_common::json_record
