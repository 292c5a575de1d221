/*
 * Builds and reads the configuration value tree. Tables keep their entries in insertion order and
 * look keys up by a linear scan. Integer constructors store each number in the narrowest kind that
 * holds it. `merge_from` folds a later tree into an earlier one, table by table, and `set_origin`
 * stamps one shared origin string over a whole subtree. `debug_text` renders any value with kind
 * suffixes. `type_by_content` turns raw text into a boolean, an int64, a float or, failing those,
 * a string, in that order.
 */
#include "qorvane/common/config_value.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <ostream>

namespace qorvane::common::config {

// Scans the entries in insertion order and returns the first equal key, or null when none matches.
// Keys stay unique because `set` replaces instead of adding.
const Value* Table::find(std::string_view key) const {
  for (const Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

Value* Table::find(std::string_view key) {
  for (Entry& e : entries_) {
    if (e.key == key) return &e.value;
  }
  return nullptr;
}

// An existing key has its value replaced where it stands, so it keeps its position; a new key is
// appended. Entries therefore stay in first-insertion order.
Value& Table::set(std::string key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  entries_.push_back(Entry{std::move(key), std::move(value)});
  return entries_.back().value;
}

// Picks the narrowest kind. A value that fits int64 becomes Int, a positive value up to UINT64_MAX
// becomes UInt, and anything else becomes Int128. For example 2^63 becomes unsigned64, and -2^63-1
// becomes integer128.
Value Value::integer_of(Int128 v) {
  if (v >= std::numeric_limits<std::int64_t>::min() && v <= std::numeric_limits<std::int64_t>::max()) {
    return integer(static_cast<std::int64_t>(v));
  }
  if (v > 0 && v <= static_cast<Int128>(std::numeric_limits<std::uint64_t>::max())) {
    return unsigned64(static_cast<std::uint64_t>(v));
  }
  return integer128(v);
}

// Values up to INT64_MAX are stored as signed Int, values up to UINT64_MAX as UInt, and larger
// ones as UInt128. For example 5 becomes Int and 2^64 becomes unsigned128.
Value Value::unsigned_of(UInt128 v) {
  if (v <= static_cast<UInt128>(std::numeric_limits<std::int64_t>::max())) {
    return integer(static_cast<std::int64_t>(v));
  }
  if (v <= std::numeric_limits<std::uint64_t>::max()) return unsigned64(static_cast<std::uint64_t>(v));
  return unsigned128(v);
}

// Recurses through list items and table values, so every node of the subtree shares the same
// origin pointer.
Value& Value::set_origin(const std::shared_ptr<const std::string>& origin) {
  origin_ = origin;
  if (kind() == Kind::List) {
    for (Value& v : as_list()) v.set_origin(origin);
  } else if (kind() == Kind::Table) {
    for (Table::Entry& e : as_table()) e.value.set_origin(origin);
  }
  return *this;
}

// Descends one table level per key and returns null when a step is not a table or lacks the key.
// An empty path returns this value itself.
const Value* Value::at(std::initializer_list<std::string_view> path) const {
  const Value* cur = this;
  for (std::string_view key : path) {
    if (!cur->is_table()) return nullptr;
    cur = cur->as_table().find(key);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

// Two tables merge key by key: shared keys merge recursively and new keys are appended. Any other
// pairing, including a table over a non-table, is replaced wholesale by `later`. For example
// {a={x=1}} merged with {a={y=2}, b=3} gives {a={x=1, y=2}, b=3}.
void Value::merge_from(Value later) {
  if (is_table() && later.is_table()) {
    Table& mine = as_table();
    for (Table::Entry& e : later.as_table()) {
      if (Value* existing = mine.find(e.key)) {
        existing->merge_from(std::move(e.value));
      } else {
        mine.set(std::move(e.key), std::move(e.value));
      }
    }
    // The table keeps its own origin and takes the later one only when it had none.
    if (!origin_) origin_ = later.origin_;
    return;
  }
  *this = std::move(later);
}

std::string debug_text(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "true" : "false";
    case Kind::Int: return std::to_string(v.as_int());
    case Kind::Int128: return to_string(v.as_int128()) + "i128";
    case Kind::UInt: return std::to_string(v.as_uint()) + "u64";
    case Kind::UInt128: return to_string(v.as_uint128()) + "u128";
    case Kind::Float: {
      std::string f = float_text(v.as_float());
      // Float text made only of digits and a sign gets ".0", so 3.0 renders as "3.0" and stays
      // distinct from Int 3. "NaN" and "inf" contain letters and are left as they are.
      return f.find_first_not_of("-0123456789") == std::string::npos ? f + ".0" : f;
    }
    case Kind::String: return "\"" + v.as_text() + "\"";
    case Kind::List: {
      std::string out = "[";
      // A separator is added only once something follows the opening bracket, because `out.size()
      // > 1` first holds after the first item.
      for (const Value& item : v.as_list()) out += (out.size() > 1 ? ", " : "") + debug_text(item);
      return out + "]";
    }
    case Kind::Table: {
      std::string out = "{";
      for (const Table::Entry& e : v.as_table()) {
        out += (out.size() > 1 ? ", " : "") + e.key + " = " + debug_text(e.value);
      }
      return out + "}";
    }
  }
  // Reached only for a kind value that matches none of the cases above.
  return "?";
}

std::ostream& operator<<(std::ostream& out, const Value& v) { return out << debug_text(v); }

// Emits the digits least significant first and then reverses them: 120 gives "021" and then "120".
// Zero is handled up front because the loop would not run for it.
std::string to_string(UInt128 v) {
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::string to_string(Int128 v) {
  if (v >= 0) return to_string(static_cast<UInt128>(v));
  // Negate in the unsigned domain so that the minimum value is handled too.
  return "-" + to_string(static_cast<UInt128>(0) - static_cast<UInt128>(v));
}

std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without a precision gives the shortest text that reads back
  // as the same number; the largest double needs 309 digits.
  std::array<char, 400> buf{};
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::fixed);
  return std::string(buf.data(), res.ptr);
}

namespace {

// Compares case-insensitively over ASCII only; bytes outside A–Z are compared unchanged.
bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal or special floating-point literal: [+-] then digits with an optional
// fraction and exponent, or "inf", "infinity", "nan" in any case.
bool is_float_literal(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (ieq(s, "inf") || ieq(s, "infinity") || ieq(s, "nan")) return true;
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
  }
  // At least one digit is needed on one side of the point. "5." and ".5" pass, while "." and "e5"
  // fail.
  if (int_digits + frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Any leftover character rejects the text, so "1.5x" is not a float.
  return i == s.size();
}

// The power of ten of the leading digit of a decimal literal that has a
// non-zero digit: "123" -> 2, "0.05" -> -2, "1e400" -> 400.
long long decimal_order(std::string_view s) {
  // Exponent digits are capped at 1e9 while they accumulate, so a huge exponent cannot overflow
  // long long.
  std::size_t e = s.find_first_of("eE");
  long long exp = 0;
  if (e != std::string_view::npos) {
    std::string_view es = s.substr(e + 1);
    bool neg = !es.empty() && es[0] == '-';
    if (!es.empty() && (es[0] == '+' || es[0] == '-')) es.remove_prefix(1);
    for (char c : es) exp = std::min(exp * 10 + (c - '0'), 1'000'000'000LL);
    if (neg) exp = -exp;
    s = s.substr(0, e);
  }
  std::size_t dot = s.find('.');
  std::string_view int_part = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  std::size_t first = int_part.find_first_not_of('0');
  // For "123", the first non-zero digit is at index 0 of 3 digits, giving order 2. An all-zero
  // integer part falls through to the fraction: in "0.05" the lead is 1, giving -2.
  if (first != std::string_view::npos) return exp + static_cast<long long>(int_part.size() - first) - 1;
  std::size_t lead = frac.find_first_not_of('0');
  // A value whose digits are all zero reports order 0.
  if (lead == std::string_view::npos) return 0;
  return exp - static_cast<long long>(lead) - 1;
}

}  // namespace

Value type_by_content(std::string_view text) {
  if (ieq(text, "true")) return Value::boolean(true);
  if (ieq(text, "false")) return Value::boolean(false);

  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Only sign-plus-digits text is tried as an integer. A value outside the int64 range fails
  // `from_chars` and falls through to the float path, so "99999999999999999999" becomes 1e20.
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), is_digit)) {
    std::int64_t v = 0;
    // from_chars takes the minus sign itself but not a plus sign.
    std::string_view num = negative ? text : digits;
    // A negative value is parsed with its minus sign, so INT64_MIN ("-9223372036854775808") still
    // fits.
    auto res = std::from_chars(num.data(), num.data() + num.size(), v);
    if (res.ec == std::errc() && res.ptr == num.data() + num.size()) return Value::integer(v);
  }

  if (is_float_literal(text)) {
    std::string_view s = text;
    bool neg = false;
    // Indexing `s[0]` is in bounds because `is_float_literal` rejects empty text.
    if (s[0] == '+' || s[0] == '-') {
      neg = s[0] == '-';
      s.remove_prefix(1);
    }
    if (ieq(s, "inf") || ieq(s, "infinity")) {
      return Value::floating(neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
    }
    if (ieq(s, "nan")) return Value::floating(std::numeric_limits<double>::quiet_NaN());
    double d = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), d);
    // Out-of-range magnitudes read as infinity or zero, as a float parser gives them.
    if (res.ec == std::errc::result_out_of_range) {
      // Order 0 or more means the magnitude is at least 1, so an out-of-range value overflowed and
      // becomes infinity. A negative order means it underflowed and becomes 0. For example "1e400"
      // gives inf and "1e-400" gives 0.
      d = decimal_order(s) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    }
    return Value::floating(neg ? -d : d);
  }
  return Value::text(std::string(text));
}

}  // namespace qorvane::common::config
