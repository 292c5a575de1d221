#pragma once
// The configuration value tree: what the file readers and the environment layer
// produce, what the loader merges, and what the records are filled from.
//
// A node is null, a boolean, a signed 64-bit integer, a 128-bit signed or
// unsigned integer (only formats that carry such numbers give these), an
// unsigned 64-bit integer, a 64-bit float, a text, a list or a table. Every node
// that a source gave carries its origin: the file's name, or "the environment".

#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace qorvane::common::config {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

enum class Kind : std::uint8_t { Null, Bool, Int, Int128, UInt, UInt128, Float, String, List, Table };

class Value;

// A table: text keys, unique, kept in the order they were first given.
class Table {
 public:
  struct Entry;

  Table() = default;

  bool empty() const;
  std::size_t size() const;

  // The value at `key`, or nullptr.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Sets `key` to `value`: replaces the value of an existing key in place, or
  // appends a new entry.
  Value& set(std::string key, Value value);

  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();

  friend bool operator==(const Table& a, const Table& b);

 private:
  std::vector<Entry> entries_;
};

class Value {
 public:
  using List = std::vector<Value>;

  // Null.
  Value() = default;

  static Value null();
  static Value boolean(bool v);
  static Value integer(std::int64_t v);
  static Value integer128(Int128 v);
  static Value unsigned64(std::uint64_t v);
  static Value unsigned128(UInt128 v);
  static Value floating(double v);
  static Value text(std::string v);
  static Value list();
  static Value list(List v);
  static Value table();
  static Value table(Table v);

  // The narrowest integer node that holds `v` (Int, then UInt, then the 128-bit kinds).
  static Value integer_of(Int128 v);
  static Value unsigned_of(UInt128 v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_table() const { return kind() == Kind::Table; }
  bool is_list() const { return kind() == Kind::List; }

  // Accessors; each asserts the kind.
  bool as_bool() const { return std::get<1>(v_); }
  std::int64_t as_int() const { return std::get<2>(v_); }
  Int128 as_int128() const { return std::get<3>(v_); }
  std::uint64_t as_uint() const { return std::get<4>(v_); }
  UInt128 as_uint128() const { return std::get<5>(v_); }
  double as_float() const { return std::get<6>(v_); }
  const std::string& as_text() const { return std::get<7>(v_); }
  const List& as_list() const { return std::get<8>(v_); }
  List& as_list() { return std::get<8>(v_); }
  const Table& as_table() const { return std::get<9>(v_); }
  Table& as_table() { return std::get<9>(v_); }

  // Where the node came from; empty when no source gave it (the root of an empty tree).
  std::string_view origin() const { return origin_ ? std::string_view(*origin_) : std::string_view(); }
  bool has_origin() const { return origin_ != nullptr; }
  const std::shared_ptr<const std::string>& origin_ptr() const { return origin_; }

  // Sets the origin of this node and of every node below it.
  Value& set_origin(const std::shared_ptr<const std::string>& origin);
  Value& set_origin(std::string origin) {
    return set_origin(std::make_shared<const std::string>(std::move(origin)));
  }

  // The value at a key path below this table, or nullptr: {"gateway", "address"}.
  const Value* at(std::initializer_list<std::string_view> path) const;

  // Merges `later` over this value: tables merge key by key at every depth; any
  // other value (a list included) replaces what was there.
  void merge_from(Value later);

  // Equality of kind and content; origins are not compared.
  friend bool operator==(const Value& a, const Value& b);

 private:
  using Storage = std::variant<std::monostate, bool, std::int64_t, Int128, std::uint64_t, UInt128, double,
                               std::string, List, Table>;
  explicit Value(Storage v);

  Storage v_;
  std::shared_ptr<const std::string> origin_;
};

struct Table::Entry {
  std::string key;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) { return a.key == b.key && a.value == b.value; }
};

// Defined once Table::Entry is complete.
inline Value::Value(Storage v) : v_(std::move(v)) {}
inline bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }
inline Value Value::null() { return Value(); }
inline Value Value::boolean(bool v) { return Value(Storage(std::in_place_index<1>, v)); }
inline Value Value::integer(std::int64_t v) { return Value(Storage(std::in_place_index<2>, v)); }
inline Value Value::integer128(Int128 v) { return Value(Storage(std::in_place_index<3>, v)); }
inline Value Value::unsigned64(std::uint64_t v) { return Value(Storage(std::in_place_index<4>, v)); }
inline Value Value::unsigned128(UInt128 v) { return Value(Storage(std::in_place_index<5>, v)); }
inline Value Value::floating(double v) { return Value(Storage(std::in_place_index<6>, v)); }
inline Value Value::text(std::string v) { return Value(Storage(std::in_place_index<7>, std::move(v))); }
inline Value Value::list(List v) { return Value(Storage(std::in_place_index<8>, std::move(v))); }
inline Value Value::list() { return list(List{}); }
inline Value Value::table(Table v) { return Value(Storage(std::in_place_index<9>, std::move(v))); }
inline Value Value::table() { return table(Table{}); }

inline bool Table::empty() const { return entries_.empty(); }
inline std::size_t Table::size() const { return entries_.size(); }

inline std::vector<Table::Entry>::const_iterator Table::begin() const { return entries_.begin(); }
inline std::vector<Table::Entry>::const_iterator Table::end() const { return entries_.end(); }
inline std::vector<Table::Entry>::iterator Table::begin() { return entries_.begin(); }
inline std::vector<Table::Entry>::iterator Table::end() { return entries_.end(); }

// Tables are equal when they hold the same keys with equal values, in any order.
inline bool operator==(const Table& a, const Table& b) {
  if (a.size() != b.size()) return false;
  for (const Table::Entry& e : a) {
    const Value* other = b.find(e.key);
    if (other == nullptr || !(*other == e.value)) return false;
  }
  return true;
}

// A compact one-line rendering for diagnostics: {a = 1, b = ["x", null]}.
std::string debug_text(const Value& v);
std::ostream& operator<<(std::ostream& out, const Value& v);

// Decimal text of 128-bit integers.
std::string to_string(Int128 v);
std::string to_string(UInt128 v);

// The shortest decimal text that reads back as `v`, never in exponent form:
// 2.5 -> "2.5", 2.0 -> "2", 1e20 -> "100000000000000000000", 1e-7 -> "0.0000001".
// Not-a-number and the infinities read "NaN", "inf" and "-inf".
std::string float_text(double v);

// Types a text by its content, as the environment layer does:
// "true"/"false" in any case give a boolean, a decimal integer (optional sign)
// that fits in 64 signed bits an integer, a floating-point number a float, and
// anything else (the empty text included) stays text.
Value type_by_content(std::string_view text);

}  // namespace qorvane::common::config
