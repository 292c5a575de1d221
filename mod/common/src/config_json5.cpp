// Reader of JSON5 configuration files: JSON plus unquoted identifier keys,
// single-quoted strings, line continuations and the extra escapes, hex numbers,
// leading and trailing decimal points, a leading `+`, Infinity and NaN, line and
// block comments, and trailing commas. Whole numbers that fit become integers
// (signed 64-bit, else unsigned 64-bit), others floats.

#include <limits>

#include "config_text_cursor.hpp"
#include "qorvane/common/config_formats.hpp"

namespace qorvane::common::config {

namespace {

using detail::TextCursor;

// White space per JSON5: the ASCII controls from tab to carriage return, space, no-break space,
// the byte order mark, the listed Unicode separators, and the U+2000 to U+200A run in the default
// branch.
bool is_json5_space(char32_t cp) {
  switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0xA0: case 0xFEFF:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Ends a line comment; it also covers U+2028 and U+2029, which string() lets through unescaped.
bool is_line_terminator(char32_t cp) { return cp == '\n' || cp == '\r' || cp == 0x2028 || cp == 0x2029; }

// Any non-ASCII code point that is not white space counts as a start, so bare keys accept far more
// than letters; ASCII digits never start a key.
bool is_ident_start(char32_t cp) {
  return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || cp == '_' || cp == '$' ||
         (cp >= 0x80 && !is_json5_space(cp));
}
// Adds ASCII digits and the zero-width non-joiner and joiner to the start set.
bool is_ident_part(char32_t cp) { return is_ident_start(cp) || (cp >= '0' && cp <= '9') || cp == 0x200C || cp == 0x200D; }

// Recursive-descent reader over one TextCursor: each method leaves the cursor just past what it
// read, and the first error ends the whole parse.
class Json5Reader {
 public:
  explicit Json5Reader(std::string_view text) : c_(text) {}

  // Input holding only spaces and comments gives an empty table; otherwise exactly one value must
  // be followed by nothing but spaces and comments.
  Result<Value> document() {
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    if (c_.at_end()) return Value::table();
    Result<Value> v = value(0);
    if (!v) return v;
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    if (!c_.at_end()) return c_.error("unexpected " + c_.describe_here() + " after the value");
    return v;
  }

 private:
  // Loops because spaces and comments may alternate; a line comment stops before its terminator,
  // which the next pass eats as space.
  Status skip_space() {
    while (!c_.at_end()) {
      auto [cp, len] = c_.peek_code_point();
      if (is_json5_space(cp)) {
        c_.advance(len);
      } else if (c_.starts_with("//")) {
        while (!c_.at_end() && !is_line_terminator(c_.peek_code_point().first)) c_.advance(c_.peek_code_point().second);
      } else if (c_.starts_with("/*")) {
        std::size_t start = c_.pos();
        c_.advance(2);
        std::size_t end = c_.rest().find("*/");
        if (end == std::string_view::npos) return c_.error_at(start, "unterminated block comment");
        c_.advance(end + 2);
      } else {
        break;
      }
    }
    return {};
  }

  Result<Value> value(int depth) {
    // Depth is checked before anything is consumed; each nested object or array adds one.
    if (depth > detail::kMaxDepth) return c_.error("nesting too deep");
    if (auto e = skip_space(); !e.ok()) return std::move(e).error();
    char ch = c_.peek();
    if (c_.at_end()) return c_.error("expected a value, found end of input");
    if (ch == '{') return object(depth);
    if (ch == '[') return array(depth);
    if (ch == '"' || ch == '\'') {
      Result<std::string> s = string();
      if (!s) return std::move(s).error();
      return Value::text(std::move(s).value());
    }
    // Keywords are tried before numbers, and literal_end rejects run-ons, so `nullx` or `true1`
    // fail instead of splitting into two tokens.
    if (c_.consume("null")) return literal_end(Value::null());
    if (c_.consume("true")) return literal_end(Value::boolean(true));
    if (c_.consume("false")) return literal_end(Value::boolean(false));
    // A sign sends signed words like `-Infinity` here too, and `.5` enters through the `.` test.
    if ((ch >= '0' && ch <= '9') || ch == '-' || ch == '+' || ch == '.' || c_.starts_with("Infinity") ||
        c_.starts_with("NaN")) {
      return number();
    }
    return c_.error("expected a value, found " + c_.describe_here());
  }

  // A literal must not run on into an identifier (`nullx`).
  Result<Value> literal_end(Value v) {
    if (!c_.at_end() && is_ident_part(c_.peek_code_point().first)) {
      return c_.error("unexpected " + c_.describe_here() + " after the literal");
    }
    return v;
  }

  Result<Value> object(int depth) {
    c_.advance();  // '{'
    Table table;
    // The callback reads one `key: value` member; separators and the closing brace are left to
    // read_sequence. Values nest one level deeper than the object.
    Status s = detail::read_sequence(c_, '}', [&] { return skip_space(); }, [&]() -> Status {
      Result<std::string> key = member_name();
      if (!key) return std::move(key).error();
      if (auto e = skip_space(); !e.ok()) return e;
      if (!c_.consume(":")) return c_.error("expected `:` after the key, found " + c_.describe_here());
      Result<Value> v = value(depth + 1);
      if (!v) return std::move(v).error();
      table.set(std::move(key).value(), std::move(v).value());
      return {};
    });
    if (!s) return std::move(s).error();
    return Value::table(std::move(table));
  }

  // A key is either a quoted string, with its escapes decoded, or a bare identifier taken
  // literally; a backslash is not an identifier start, so escaped bare keys fail.
  Result<std::string> member_name() {
    char ch = c_.peek();
    if (ch == '"' || ch == '\'') return string();
    auto [cp, len] = c_.peek_code_point();
    if (c_.at_end() || !is_ident_start(cp)) return c_.error("expected a key, found " + c_.describe_here());
    std::size_t start = c_.pos();
    while (!c_.at_end() && is_ident_part(c_.peek_code_point().first)) c_.advance(c_.peek_code_point().second);
    return std::string(c_.slice(start, c_.pos()));
  }

  Result<Value> array(int depth) {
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

  // Reads exactly count hex digits into one unit, e.g. `41` gives 4*16+1 = 0x41; errors point at
  // the backslash position passed in as at.
  Result<char32_t> hex_units(std::size_t count, std::size_t at) {
    char32_t cp = 0;
    for (std::size_t i = 0; i < count; ++i) {
      int d = detail::hex_digit_value(c_.peek());
      if (d < 0) return c_.error_at(at, "invalid escape: expected hex digits");
      cp = cp * 16 + static_cast<char32_t>(d);
      c_.advance();
    }
    return cp;
  }

  // Copies text one code point at a time so multibyte UTF-8 stays whole; the other quote kind may
  // appear raw, a raw CR or LF is an error, but raw U+2028 and U+2029 are kept.
  Result<std::string> string() {
    std::size_t start = c_.pos();
    char quote = c_.next();
    std::string out;
    while (true) {
      if (c_.at_end()) return c_.error_at(start, "unterminated string");
      auto [cp, len] = c_.peek_code_point();
      if (cp == '\n' || cp == '\r') return c_.error("unescaped line break in a string");
      if (cp == static_cast<unsigned char>(quote)) {
        c_.advance();
        break;
      }
      if (cp != '\\') {
        out += c_.rest().substr(0, len);
        c_.advance(len);
        continue;
      }
      std::size_t at = c_.pos();
      c_.advance();
      auto [ecp, elen] = c_.peek_code_point();
      // A zero length means the backslash was the last byte of input.
      if (elen == 0) return c_.error_at(start, "unterminated string");
      c_.advance(elen);
      switch (ecp) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // `\0` is only NUL when no digit follows; `\1` through `\9` are refused in the default
          // branch.
          if (c_.peek() >= '0' && c_.peek() <= '9') return c_.error_at(at, "invalid escape: `\\0` followed by a digit");
          out += '\0';
          break;
        case 'x': {
          Result<char32_t> v = hex_units(2, at);
          if (!v) return std::move(v).error();
          detail::append_utf8(out, v.value());
          break;
        }
        case 'u': {
          Result<char32_t> v = hex_units(4, at);
          if (!v) return std::move(v).error();
          char32_t unit = v.value();
          if (unit >= 0xD800 && unit <= 0xDBFF && c_.starts_with("\\u")) {
            std::size_t save = c_.pos();
            c_.advance(2);
            Result<char32_t> low = hex_units(4, at);
            if (!low) return std::move(low).error();
            if (low.value() >= 0xDC00 && low.value() <= 0xDFFF) {
              unit = 0x10000 + ((unit - 0xD800) << 10) + (low.value() - 0xDC00);
            } else {
              c_.set_pos(save);
            }
          }
          // A lone surrogate cannot be held in UTF-8.
          if (unit >= 0xD800 && unit <= 0xDFFF) unit = 0xFFFD;
          detail::append_utf8(out, unit);
          break;
        }
        // Backslash CR, with or without a following LF, is a line continuation and adds nothing.
        case '\r':
          c_.consume("\n");  // a line continuation: the break is dropped
          break;
        case '\n':
        case 0x2028:
        case 0x2029:
          break;
        default:
          if (ecp >= '1' && ecp <= '9') return c_.error_at(at, "invalid escape: a digit");
          // E.g. `\q` gives `q` and `\'` gives a single quote.
          detail::append_utf8(out, ecp);  // any other character stands for itself
      }
    }
    return out;
  }

  // The sign is read first and only recorded; `-NaN` still gives a plain quiet NaN, and decimal
  // text is sliced after the sign so the sign is applied at the end.
  Result<Value> number() {
    std::size_t start = c_.pos();
    bool negative = false;
    if (c_.peek() == '+' || c_.peek() == '-') negative = c_.next() == '-';
    auto ends_cleanly = [&]() { return c_.at_end() || !is_ident_part(c_.peek_code_point().first); };
    if (c_.consume("Infinity")) {
      if (!ends_cleanly()) return c_.error("unexpected " + c_.describe_here() + " in a number");
      double inf = std::numeric_limits<double>::infinity();
      return Value::floating(negative ? -inf : inf);
    }
    if (c_.consume("NaN")) {
      if (!ends_cleanly()) return c_.error("unexpected " + c_.describe_here() + " in a number");
      return Value::floating(std::numeric_limits<double>::quiet_NaN());
    }
    if (c_.peek() == '0' && (c_.peek(1) == 'x' || c_.peek(1) == 'X')) {
      c_.advance(2);
      UInt128 magnitude = 0;
      std::size_t digits = 0;
      bool overflow = false;
      while (detail::hex_digit_value(c_.peek()) >= 0) {
        // A set bit among the top four would be lost when shifting in a digit, so overflow is
        // flagged; digits keep being consumed so a trailing-character error is still reported
        // first.
        if (magnitude >> 124) overflow = true;
        magnitude = magnitude * 16 + static_cast<UInt128>(detail::hex_digit_value(c_.next()));
        ++digits;
      }
      if (digits == 0) return c_.error_at(start, "expected hex digits after `0x`");
      if (!ends_cleanly()) return c_.error("unexpected " + c_.describe_here() + " in a number");
      if (overflow) return c_.error_at(start, "hex number out of range");
      // E.g. `-0x80` gives magnitude 128 and the integer -128.
      return signed_integer(magnitude, negative, start);
    }
    std::size_t digits_start = c_.pos();
    std::size_t int_digits = 0;
    while (c_.peek() >= '0' && c_.peek() <= '9') c_.advance(), ++int_digits;
    // `00` and `01` are refused, while `0`, `0.5` and `-0` pass; the check runs after the sign.
    if (int_digits > 1 && c_.slice(digits_start, digits_start + 1) == "0") {
      return c_.error_at(digits_start, "a number must not start with `0`");
    }
    bool is_float = false;
    std::size_t frac_digits = 0;
    if (c_.peek() == '.') {
      is_float = true;
      c_.advance();
      while (c_.peek() >= '0' && c_.peek() <= '9') c_.advance(), ++frac_digits;
    }
    // A lone sign or `.` has no digits; `5.` and `.5` are both accepted as floats.
    if (int_digits + frac_digits == 0) return c_.error_at(start, "expected digits in the number");
    if (c_.peek() == 'e' || c_.peek() == 'E') {
      is_float = true;
      c_.advance();
      if (c_.peek() == '+' || c_.peek() == '-') c_.advance();
      std::size_t exp_digits = 0;
      while (c_.peek() >= '0' && c_.peek() <= '9') c_.advance(), ++exp_digits;
      if (exp_digits == 0) return c_.error("expected digits in the exponent");
    }
    if (!ends_cleanly()) return c_.error("unexpected " + c_.describe_here() + " in a number");
    std::string_view text = c_.slice(digits_start, c_.pos());
    if (!is_float) {
      UInt128 magnitude = 0;
      // Any decimal of at most 38 digits fits 128 bits (10^38 < 2^128), so longer tokens skip the
      // exact parse and are read as floats.
      bool fits = text.size() <= 38;
      if (fits) {
        for (char ch : text) magnitude = magnitude * 10 + static_cast<UInt128>(ch - '0');
      }
      if (fits && magnitude <= std::numeric_limits<std::uint64_t>::max()) {
        if (!negative) return Value::unsigned_of(magnitude);
        // Negative magnitudes up to 2^63 fit: `-9223372036854775808` becomes the 64-bit minimum by
        // negating in unsigned 128-bit arithmetic. `-0` becomes integer 0, not a negative-zero
        // float.
        if (magnitude <= static_cast<UInt128>(std::numeric_limits<std::int64_t>::max()) + 1) {
          return Value::integer_of(static_cast<Int128>(static_cast<UInt128>(0) - magnitude));
        }
      }
      // Beyond 64 bits a whole number reads as a float.
    }
    // Floats and oversized integers re-read the unsigned text through type_by_content, which must
    // give Float or Int; the sign is then applied to the double.
    Value v = type_by_content(text);
    if (v.kind() != Kind::Float && v.kind() != Kind::Int) return c_.error_at(start, "invalid number");
    double d = v.kind() == Kind::Float ? v.as_float() : static_cast<double>(v.as_int());
    return Value::floating(negative ? -d : d);
  }

  // Hex follows the decimal range rules, but out-of-range hex is an error rather than falling back
  // to a float.
  Result<Value> signed_integer(UInt128 magnitude, bool negative, std::size_t at) {
    if (!negative) {
      if (magnitude > std::numeric_limits<std::uint64_t>::max()) return c_.error_at(at, "hex number out of range");
      return Value::unsigned_of(magnitude);
    }
    if (magnitude > static_cast<UInt128>(std::numeric_limits<std::int64_t>::max()) + 1) {
      return c_.error_at(at, "hex number out of range");
    }
    return Value::integer_of(static_cast<Int128>(static_cast<UInt128>(0) - magnitude));
  }

  TextCursor c_;
};

}  // namespace

// Each call builds its own reader, so calls share no state.
Result<Value> parse_json5(std::string_view text) { return Json5Reader(text).document(); }

}  // namespace qorvane::common::config
