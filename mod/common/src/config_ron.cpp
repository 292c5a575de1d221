// Reader of RON configuration files.
//
// Structs `(key: value, ...)` and named structs `Name(key: value)` become tables,
// maps `{ "key": value }` tables with text keys, lists `[...]` and tuples
// `(a, b)` lists, `()` and `None` null, `Some(x)` the value x, a newtype
// `Name(x)` the value x, and a bare variant name its text. Strings take the
// usual escapes, raw strings `r#"..."#` none; characters 'c' read as text.
// Integers may be written in hex, octal or binary with `_` separators; values
// beyond 64 bits become 128-bit integers. Line and block comments, trailing
// commas and a leading `#![enable(...)]` attribute are accepted.

#include <limits>

#include "config_text_cursor.hpp"
#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

using detail::TextCursor;

// Any byte at or above 0x80 counts as a name character, so every byte of a non-ASCII UTF-8
// character is accepted inside names without being decoded.
bool is_ident_start(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}
// Digits may continue a name but not start one, so `9a` goes to the number reader rather than to
// named.
bool is_ident_char(char c) { return is_ident_start(c) || (c >= '0' && c <= '9'); }

// Recursive-descent reader over one TextCursor: each value method starts with the cursor on the
// value's first character and returns with it just past the value. The depth argument grows by one
// per nested level so that value can refuse nesting past detail::kMaxDepth.
class RonReader {
 public:
  explicit RonReader(std::string_view text) : c_(text) {}

  // Attributes are accepted only before the value, and anything other than space or comments after
  // the value is an error.
  Result<Value> document() {
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    while (c_.starts_with("#!")) {
      if (auto e = attribute(); !e.ok()) return std::move(e).error();
      if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    }
    // Text that is empty or holds only comments and attributes reads as an empty table rather than
    // as an error.
    if (c_.at_end()) return Value::table();
    Result<Value> v = value(0);
    if (!v) return v;
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    if (!c_.at_end()) return c_.error("unexpected " + c_.describe_here() + " after the value");
    return v;
  }

 private:
  Status skip_space() {
    while (!c_.at_end()) {
      char ch = c_.peek();
      if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
        c_.advance();
      } else if (c_.starts_with("//")) {
        while (!c_.at_end() && c_.peek() != '\n') c_.advance();
      } else if (c_.starts_with("/*")) {
        std::size_t start = c_.pos();
        c_.advance(2);
        int depth = 1;  // block comments nest
        while (depth > 0) {
          if (c_.at_end()) return c_.error_at(start, "unterminated block comment");
          if (c_.consume("/*")) {
            ++depth;
          } else if (c_.consume("*/")) {
            --depth;
          } else {
            c_.advance();
          }
        }
      } else {
        break;
      }
    }
    return {};
  }

  // `#![name(...)]`: read and ignored.
  Status attribute() {
    std::size_t start = c_.pos();
    c_.advance(2);
    if (!c_.consume("[")) return c_.error("expected `[` after `#!`");
    // Depth starts at 1 for the consumed `[`. Nested brackets, as in `#![a([b])]`, are matched so
    // the attribute ends at its own `]`; the contents are not checked.
    int depth = 1;
    while (depth > 0) {
      if (c_.at_end()) return c_.error_at(start, "unterminated attribute");
      char ch = c_.next();
      if (ch == '[') ++depth;
      if (ch == ']') --depth;
    }
    return {};
  }

  // A field or variant name; a raw name `r#type` gives `type`.
  std::string_view identifier() {
    // The `r#` prefix is dropped only when a name character follows it, so `r#type` gives `type`.
    // The returned view points into the source text.
    if (c_.starts_with("r#") && is_ident_start(c_.peek(2))) c_.advance(2);
    std::size_t start = c_.pos();
    while (!c_.at_end() && is_ident_char(c_.peek())) c_.advance();
    return c_.slice(start, c_.pos());
  }

  // Skips space first and then requires exactly `ch`. At the end of input the message reads `found
  // end of input`.
  Status expect(char ch, std::string_view what) {
    if (auto e = skip_space(); !e.ok()) return e;
    if (c_.peek() != ch || c_.at_end()) {
      return c_.error(fmt::format("expected {}, found {}", what, c_.describe_here()));
    }
    c_.advance();
    return {};
  }

  // Picks the reader from the first character alone. Depth is checked only here, so every
  // container reader passes depth + 1 to its nested values.
  Result<Value> value(int depth) {
    if (depth > detail::kMaxDepth) return c_.error("nesting too deep");
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    char ch = c_.peek();
    if (c_.at_end()) return c_.error("expected a value, found end of input");
    if (ch == '(') return parenthesized(depth, false);
    if (ch == '[') return list(depth);
    if (ch == '{') return map(depth);
    if (ch == '"') return string();
    // `r"`, `r#"` and `r##` open raw strings. `r#type`, a hash followed by a letter, falls through
    // to named as a raw identifier.
    if (ch == 'r' && (c_.peek(1) == '"' || (c_.peek(1) == '#' && (c_.peek(2) == '"' || c_.peek(2) == '#')))) {
      return raw_string();
    }
    if (ch == '\'') return character();
    // Signs and a leading dot go to number, which also reads `+inf`, `-inf` and a signed `NaN`.
    if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.') return number();
    if (is_ident_start(ch)) return named(depth);
    return c_.error("expected a value, found " + c_.describe_here());
  }

  Result<Value> named(int depth) {
    std::size_t start = c_.pos();
    std::string_view name = identifier();
    if (name == "true") return Value::boolean(true);
    if (name == "false") return Value::boolean(false);
    // `None` is null; `inf` and `NaN` written without a sign are read here as floats.
    if (name == "None") return Value::null();
    if (name == "inf") return Value::floating(std::numeric_limits<double>::infinity());
    if (name == "NaN") return Value::floating(std::numeric_limits<double>::quiet_NaN());
    // Marks the end of the name so that the lookahead over space below can be undone.
    std::size_t after = c_.pos();
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    if (c_.peek() == '(' && !c_.at_end()) {
      // `Some(x)` unwraps to x, and one trailing comma is allowed, as in `Some(1,)`.
      if (name == "Some") {
        c_.advance();
        Result<Value> inner = value(depth + 1);
        if (!inner) return inner;
        if (auto e = skip_space(); !e.ok()) return std::move(e).error();
        c_.consume(",");
        if (auto e = expect(')', "`)` to close `Some(`"); !e.ok()) return std::move(e).error();
        return inner;
      }
      // Any other name followed by `(` is a named struct or tuple, and the name itself is dropped.
      return parenthesized(depth, true);
    }
    if (c_.peek() == '{' && !c_.at_end()) {
      // Reported at the start of the name rather than at the brace.
      return c_.error_at(start, "a struct name must be followed by `(`, not `{`");
    }
    // Space after a unit name is given back, so the caller's own skip_space and its error
    // positions start right after the name.
    c_.set_pos(after);
    return Value::text(std::string(name));  // a unit variant or unit struct
  }

  // `( ... )`: a struct when it starts with `name:`, else a tuple; `()` is unit.
  Result<Value> parenthesized(int depth, bool named) {
    // Reached with the cursor on `(`, either from value or from named.
    c_.advance();  // '('
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    if (c_.peek() == ')' && !c_.at_end()) {
      c_.advance();
      // `Name()` gives an empty table, while a bare `()` gives null.
      return named ? Value::table() : Value::null();
    }
    // Looks ahead for `name:` without consuming it. `::` is excluded so that a path such as `a::b`
    // is not taken as a field, and the cursor is rewound in either case.
    std::size_t probe = c_.pos();
    bool is_struct = false;
    if (is_ident_start(c_.peek())) {
      identifier();
      if (auto e = skip_space(); !e.ok()) return std::move(e).error();
      is_struct = c_.peek() == ':' && c_.peek(1) != ':';
    }
    c_.set_pos(probe);
    // struct_body starts just after `(`, which is where read_sequence expects the cursor to be.
    if (is_struct) return struct_body(depth);

    Value::List items;
    while (true) {
      Result<Value> item = value(depth + 1);
      if (!item) return item;
      items.push_back(std::move(item).value());
      if (auto e = skip_space(); !e.ok()) return std::move(e).error();
      // A trailing comma before `)` is accepted, so `(1, 2,)` gives two items.
      if (c_.consume(",")) {
        if (auto e = skip_space(); !e.ok()) return std::move(e).error();
        if (c_.consume(")")) break;
        continue;
      }
      if (c_.consume(")")) break;
      return c_.error("expected `,` or `)`, found " + c_.describe_here());
    }
    // A named tuple of one value is a newtype: the value itself.
    if (named && items.size() == 1) return std::move(items.front());
    return Value::list(std::move(items));
  }

  Result<Value> struct_body(int depth) {
    Table table;
    Status s = detail::read_sequence(c_, ')', [&] { return skip_space(); }, [&]() -> Status {
      if (!is_ident_start(c_.peek()) || c_.at_end()) {
        return c_.error("expected a field name, found " + c_.describe_here());
      }
      // Field names are read by identifier, so `r#`-prefixed names lose their prefix here too.
      std::string key(identifier());
      if (auto e = expect(':', "`:` after the field name"); !e.ok()) return e;
      Result<Value> v = value(depth + 1);
      if (!v) return std::move(v).error();
      table.set(std::move(key), std::move(v).value());
      return {};
    });
    if (!s) return std::move(s).error();
    return Value::table(std::move(table));
  }

  Result<Value> list(int depth) {
    // Reached on `[`. read_sequence handles the empty list, the commas and a trailing comma.
    c_.advance();  // '['
    Value::List items;
    Status s = detail::read_sequence(c_, ']', [&] { return skip_space(); }, [&]() -> Status {
      Result<Value> item = value(depth + 1);
      if (!item) return std::move(item).error();
      items.push_back(std::move(item).value());
      return {};
    });
    if (!s) return std::move(s).error();
    return Value::list(std::move(items));
  }

  Result<Value> map(int depth) {
    c_.advance();  // '{'
    Table table;
    Status s = detail::read_sequence(c_, '}', [&] { return skip_space(); }, [&]() -> Status {
      // key_pos keeps the key's first character so that a bad key is reported there rather than
      // after it.
      std::size_t key_pos = c_.pos();
      Result<Value> key = value(depth + 1);
      if (!key) return std::move(key).error();
      // Any value is read as a key and then turned into text: `{1: x}` gets the key "1", and
      // `{true: x}` gets "true".
      Result<std::string> key_text = map_key(key.value(), key_pos);
      if (!key_text) return std::move(key_text).error();
      if (auto e = expect(':', "`:` after the map key"); !e.ok()) return e;
      Result<Value> v = value(depth + 1);
      if (!v) return std::move(v).error();
      table.set(std::move(key_text).value(), std::move(v).value());
      return {};
    });
    if (!s) return std::move(s).error();
    return Value::table(std::move(table));
  }

  // Strings keep their text, and numbers and booleans are written out. Lists, tables and null are
  // refused at the key's position.
  Result<std::string> map_key(const Value& key, std::size_t at) {
    switch (key.kind()) {
      case Kind::String: return key.as_text();
      case Kind::Bool: return std::string(key.as_bool() ? "true" : "false");
      case Kind::Int: return std::to_string(key.as_int());
      case Kind::UInt: return std::to_string(key.as_uint());
      case Kind::Int128: return to_string(key.as_int128());
      case Kind::UInt128: return to_string(key.as_uint128());
      case Kind::Float: return float_text(key.as_float());
      default: return c_.error_at(at, "a map key must be a string, number or boolean");
    }
  }

  Result<Value> string() {
    // The opening quote is the place reported when the input ends before the string is closed.
    std::size_t start = c_.pos();
    c_.advance();  // '"'
    std::string out;
    while (true) {
      if (c_.at_end()) return c_.error_at(start, "unterminated string");
      char ch = c_.next();
      if (ch == '"') break;
      // Bytes other than the backslash are copied unchanged, so multi-byte UTF-8 passes through.
      if (ch != '\\') {
        out += ch;
        continue;
      }
      if (auto e = escape(out); !e.ok()) return std::move(e).error();
    }
    return Value::text(std::move(out));
  }

  Status escape(std::string& out) {
    // at is the backslash the caller already consumed, and it is the place named in escape errors.
    std::size_t at = c_.pos() - 1;
    // At the end of input next() gives '\0', which no case matches, so it is reported as an
    // unknown escape.
    char e = c_.next();
    switch (e) {
      case '"': out += '"'; return {};
      case '\'': out += '\''; return {};
      case '\\': out += '\\'; return {};
      case '/': out += '/'; return {};
      case 'n': out += '\n'; return {};
      case 'r': out += '\r'; return {};
      case 't': out += '\t'; return {};
      case 'b': out += '\b'; return {};
      case 'f': out += '\f'; return {};
      case '0': out += '\0'; return {};
      case '\n':  // a line continuation drops the break and the next line's indent
        while (c_.peek() == ' ' || c_.peek() == '\t' || c_.peek() == '\n' || c_.peek() == '\r') c_.advance();
        return {};
      case 'x': {
        int hi = detail::hex_digit_value(c_.peek());
        int lo = detail::hex_digit_value(c_.peek(1));
        // Only ASCII is allowed: `\x41` gives 'A', while `\x80` fails because hi is 8.
        if (hi < 0 || lo < 0 || hi > 7) return c_.error_at(at, "invalid `\\x` escape (two hex digits up to 7F)");
        c_.advance(2);
        out += static_cast<char>(hi * 16 + lo);
        return {};
      }
      case 'u': {
        char32_t cp = 0;
        if (c_.consume("{")) {
          int digits = 0;
          while (c_.peek() != '}') {
            int d = detail::hex_digit_value(c_.peek());
            if (d < 0 || ++digits > 6) return c_.error_at(at, "invalid `\\u{...}` escape");
            cp = cp * 16 + static_cast<char32_t>(d);
            c_.advance();
          }
          c_.advance();
          if (digits == 0) return c_.error_at(at, "invalid `\\u{...}` escape");
        } else {
          for (int i = 0; i < 4; ++i) {
            int d = detail::hex_digit_value(c_.peek());
            if (d < 0) return c_.error_at(at, "invalid `\\u` escape (four hex digits)");
            cp = cp * 16 + static_cast<char32_t>(d);
            c_.advance();
          }
        }
        // Surrogates and values past U+10FFFF are not Unicode scalar values, so they are refused
        // before anything is appended.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
          return c_.error_at(at, "the escape does not name a Unicode scalar value");
        }
        detail::append_utf8(out, cp);
        return {};
      }
      default: return c_.error_at(at, "unknown escape sequence");
    }
  }

  Result<Value> raw_string() {
    std::size_t start = c_.pos();
    c_.advance();  // 'r'
    std::size_t hashes = 0;
    while (c_.peek() == '#') ++hashes, c_.advance();
    if (!c_.consume("\"")) return c_.error("expected `\"` to open the raw string");
    // The closing delimiter is a quote followed by as many `#` as followed the `r`.
    std::string close = "\"" + std::string(hashes, '#');
    std::string_view rest = c_.rest();
    // The first match ends the string, and no escapes are applied. `r#"a"b"#` gives `a"b`, since a
    // lone `"` does not match `"#`.
    std::size_t end = rest.find(close);
    if (end == std::string_view::npos) return c_.error_at(start, "unterminated raw string");
    std::string out(rest.substr(0, end));
    c_.advance(end + close.size());
    return Value::text(std::move(out));
  }

  Result<Value> character() {
    std::size_t start = c_.pos();
    c_.advance();  // '\''
    std::string out;
    // An escape is read as it is in strings; otherwise one whole UTF-8 character is copied. Either
    // way the result is text.
    if (c_.peek() == '\\') {
      c_.advance();
      if (auto e = escape(out); !e.ok()) return std::move(e).error();
    } else {
      auto [cp, len] = c_.peek_code_point();
      // `''` and a quote at the end of input are both reported as an empty literal.
      if (len == 0 || cp == '\'') return c_.error_at(start, "empty character literal");
      out = std::string(c_.rest().substr(0, len));
      c_.advance(len);
    }
    // More than one character, as in `'ab'`, fails here because the closing quote must follow at
    // once.
    if (!c_.consume("'")) return c_.error_at(start, "unterminated character literal");
    return Value::text(std::move(out));
  }

  // Collects the digits as text, leaving out `_` and the base prefix. Floats are then read through
  // type_by_content, and integers by hand into 128 bits.
  Result<Value> number() {
    std::size_t start = c_.pos();
    bool negative = false;
    if (c_.peek() == '+' || c_.peek() == '-') {
      // The sign is consumed before the prefix check, so `-0x10` gives -16.
      negative = c_.next() == '-';
      if (c_.starts_with("inf")) {
        c_.advance(3);
        double inf = std::numeric_limits<double>::infinity();
        return Value::floating(negative ? -inf : inf);
      }
      if (c_.starts_with("NaN")) {
        c_.advance(3);
        return Value::floating(std::numeric_limits<double>::quiet_NaN());
      }
    }
    int base = 10;
    if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'o' || c_.peek(1) == 'b')) {
      // Prefixes are lowercase only. `0X1` stops after `0` and then fails on `X` as a letter
      // inside a number.
      base = c_.peek(1) == 'x' ? 16 : c_.peek(1) == 'o' ? 8 : 2;
      c_.advance(2);
    }
    std::string digits;
    bool is_float = false;
    while (!c_.at_end()) {
      char ch = c_.peek();
      int d = detail::hex_digit_value(ch);
      if (ch == '_') {
        c_.advance();
      } else if (base == 10 && (ch == '.' || ch == 'e' || ch == 'E')) {
        // A dot followed by a letter or underscore, as in `1.max`, ends the number at `1` instead
        // of making it a float.
        if (ch == '.' && !(c_.peek(1) >= '0' && c_.peek(1) <= '9') && is_ident_start(c_.peek(1))) break;
        is_float = true;
        digits += ch;
        c_.advance();
        // An exponent's sign belongs to the number, so `1e-3` collects `1e-3`.
        if ((ch == 'e' || ch == 'E') && (c_.peek() == '+' || c_.peek() == '-')) digits += c_.next();
      } else if (d >= 0 && d < base && !(base == 10 && (ch == 'e' || ch == 'E'))) {
        digits += ch;
        c_.advance();
      } else {
        break;
      }
    }
    // Letters or digits right after the number are errors: `0b12` fails on `2`, and `10px` fails
    // on `p`.
    if (!c_.at_end() && is_ident_char(c_.peek())) {
      return c_.error("unexpected " + c_.describe_here() + " in a number");
    }
    // A lone sign, a bare `0x` or a `.` alone leaves nothing to convert.
    if (digits.empty() || digits == ".") return c_.error_at(start, "expected digits in the number");
    if (is_float) {
      // type_by_content must classify the collected text as a float, and the sign is applied
      // afterwards.
      Value v = type_by_content(digits);
      if (v.kind() != Kind::Float) return c_.error_at(start, "invalid floating-point number");
      return Value::floating(negative ? -v.as_float() : v.as_float());
    }
    UInt128 magnitude = 0;
    const UInt128 max = ~static_cast<UInt128>(0);
    for (char ch : digits) {
      auto d = static_cast<UInt128>(detail::hex_digit_value(ch));
      // Comparing magnitude with (max - d) / base before multiplying keeps the result within 128
      // bits. Any value that would pass 2^128 - 1 is refused.
      if (magnitude > (max - d) / static_cast<UInt128>(base)) return c_.error_at(start, "integer out of range");
      magnitude = magnitude * static_cast<UInt128>(base) + d;
    }
    // With no minus sign, including `+5`, the magnitude goes to unsigned_of.
    if (!negative) return Value::unsigned_of(magnitude);
    const UInt128 min_magnitude = static_cast<UInt128>(1) << 127;
    // A magnitude of exactly 2^127 is allowed and gives the smallest Int128; one more fails.
    if (magnitude > min_magnitude) return c_.error_at(start, "integer out of range");
    // The negation is done in unsigned arithmetic and then cast, so 2^127 wraps to the bit pattern
    // of -2^127 without signed overflow.
    return Value::integer_of(static_cast<Int128>(static_cast<UInt128>(0) - magnitude));
  }

  TextCursor c_;
};

}  // namespace

// Each call builds its own reader, so no state carries over from one document to the next.
Result<Value> parse_ron(std::string_view text) { return RonReader(text).document(); }

}  // namespace qorvane::common::config
