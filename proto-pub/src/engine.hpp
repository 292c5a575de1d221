#pragma once
// The table-driven message engine. Each message record declares its fields
// once, in a `Schema<M>` specialisation (name plus a constexpr tuple of field
// descriptors), and this one engine derives the encoded length, the encoder,
// the decoder and the debug text from that table.
//
// Included only by the package sources (client_v1.cpp, ...), which define the
// schemas and instantiate the engine for their messages; nothing outside the
// library sees these templates.
//
// Field kinds follow from the member's C++ type:
//   bool, std::int64_t, std::uint32_t, a 32-bit enum     varint
//   std::string (UTF-8 checked), Bytes                  length-delimited
//   std::optional<N> (nested message, N has a schema)   length-delimited
//   std::vector<N>, std::vector<std::string>            one entry per element
//   std::map<std::string, std::string>                  one entry message per pair
//   std::variant<std::monostate, N...> (a oneof)        one field per case

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qorvane/proto/codec.hpp"
#include "text.hpp"

namespace qorvane::proto::detail {

// ---------------------------------------------------------------------------
// Schema tables

// One field: its number, its name (as decode failures and debug texts show
// it) and the record member that holds it. A redacted string prints as "***".
template <class M, class T>
struct Field {
  std::uint32_t number;
  std::string_view name;
  T M::*member;
  bool redacted;
};

// A oneof: its name (the level that decode failures report) and the field
// number of each case; case i is alternative i + 1 of the variant.
template <class M, class V, std::size_t N>
struct Oneof {
  std::string_view name;
  V M::*member;
  std::array<std::uint32_t, N> numbers;
};

template <class M, class T>
constexpr Field<M, T> field(std::uint32_t number, std::string_view name, T M::*member) {
  return {number, name, member, false};
}

template <class M>
constexpr Field<M, std::string> redacted_field(std::uint32_t number, std::string_view name,
                                               std::string M::*member) {
  return {number, name, member, true};
}

template <class M, class... Cases, class... Numbers>
constexpr auto oneof(std::string_view name, std::variant<std::monostate, Cases...> M::*member,
                     Numbers... numbers) {
  static_assert(sizeof...(Cases) == sizeof...(Numbers), "one field number per oneof case");
  return Oneof<M, std::variant<std::monostate, Cases...>, sizeof...(Cases)>{
      name, member, {static_cast<std::uint32_t>(numbers)...}};
}

// Specialised once per message:
//   static constexpr std::string_view name;   // short name, e.g. "StatusResponse"
//   static constexpr auto fields;             // std::tuple of Field / Oneof, ascending numbers
template <class M>
struct Schema;

// Specialised once per enumeration: names of the values 0, 1, 2, ...
template <class E>
struct EnumNames;

// Shorthands for the schema tables; `Self` is the record being described.
#define QV_FIELD(number, member) ::qorvane::proto::detail::field(number, #member, &Self::member)
#define QV_REDACTED_FIELD(number, member) \
  ::qorvane::proto::detail::redacted_field(number, #member, &Self::member)
#define QV_ONEOF(member, ...) ::qorvane::proto::detail::oneof(#member, &Self::member, __VA_ARGS__)

// ---------------------------------------------------------------------------
// Type classification

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
struct is_oneof : std::false_type {};
template <class... Cases>
struct is_oneof<std::variant<std::monostate, Cases...>> : std::true_type {};

using StringMap = std::map<std::string, std::string>;

template <class T>
inline constexpr bool is_varint_kind = std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                       std::is_same_v<T, std::uint32_t> || std::is_enum_v<T>;

template <class T>
inline constexpr bool is_known_kind =
    is_varint_kind<T> || std::is_same_v<T, std::string> || std::is_same_v<T, Bytes> ||
    std::is_same_v<T, StringMap> || is_optional<T>::value || is_vector<T>::value;

// ---------------------------------------------------------------------------
// Table checks

template <class M>
constexpr bool numbers_ascending() {
  std::uint32_t last = 0;
  bool ok = true;
  auto check = [&](std::uint32_t n) {
    ok = ok && n > last && n < (1u << 29);
    last = n;
  };
  std::apply(
      [&](const auto&... f) {
        (
            [&](const auto& d) {
              if constexpr (requires { d.numbers; }) {
                for (auto n : d.numbers) check(n);
              } else {
                check(d.number);
              }
            }(f),
            ...);
      },
      Schema<M>::fields);
  return ok;
}

// ---------------------------------------------------------------------------
// Wire format basics

enum class WireType : std::uint8_t {
  Varint = 0,
  SixtyFourBit = 1,
  LengthDelimited = 2,
  StartGroup = 3,
  EndGroup = 4,
  ThirtyTwoBit = 5,
};

template <class T>
constexpr WireType wire_type_of() {
  if constexpr (is_varint_kind<T>) {
    return WireType::Varint;
  } else {
    return WireType::LengthDelimited;
  }
}

constexpr std::size_t varint_len(std::uint64_t v) {
  return (static_cast<std::size_t>(std::bit_width(v | 1u)) + 6) / 7;
}

constexpr std::size_t key_len(std::uint32_t number) {
  return varint_len(static_cast<std::uint64_t>(number) << 3);
}

constexpr std::size_t delimited_len(std::size_t body) { return varint_len(body) + body; }

inline void put_varint(Buffer& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}

inline void put_key(Buffer& out, std::uint32_t number, WireType wt) {
  put_varint(out, (static_cast<std::uint64_t>(number) << 3) | static_cast<std::uint64_t>(wt));
}

inline void put_bytes(Buffer& out, const void* data, std::size_t size) {
  put_varint(out, size);
  const auto* p = static_cast<const std::uint8_t*>(data);
  out.insert(out.end(), p, p + size);
}

// The enum value as written: the 32-bit value sign-extended to 64 bits.
template <class E>
constexpr std::uint64_t enum_wire(E e) {
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int32_t>(e)));
}

// ---------------------------------------------------------------------------
// Decoding

// The decoder's cursor over the whole input. Nested messages are read through
// the same cursor up to a limit, so a field that runs past its message's
// declared length is noticed when the message ends.
struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  DecodeError error;

  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
};

inline constexpr std::uint32_t kRecursionLimit = 100;

bool fail(Reader& r, std::string description);
bool fail_wire_type(Reader& r, WireType got, WireType want);
bool read_key(Reader& r, std::uint32_t& number, WireType& wt);
bool skip_field(Reader& r, WireType wt, std::uint32_t number, std::uint32_t budget);
bool read_string(Reader& r, std::string& out);
bool read_bytes(Reader& r, Bytes& out);
bool merge_map_entry(Reader& r, StringMap& map, std::uint32_t budget);

inline bool read_varint(Reader& r, std::uint64_t& value) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < 10; ++i) {
    if (r.p == r.end) return fail(r, "invalid varint");
    const std::uint8_t b = *r.p++;
    if (i == 9 && b > 1) return fail(r, "invalid varint");
    v |= static_cast<std::uint64_t>(b & 0x7Fu) << (7 * i);
    if ((b & 0x80u) == 0) {
      value = v;
      return true;
    }
  }
  return fail(r, "invalid varint");  // not reached: the tenth byte ends the varint
}

template <class M>
bool merge_fields(M& msg, Reader& r, const std::uint8_t* limit, std::uint32_t budget);

// A length-delimited nested message, merged into `msg`. The wire type has
// been checked by the caller.
template <class M>
bool merge_nested(M& msg, Reader& r, std::uint32_t budget) {
  if (budget == 0) return fail(r, "recursion limit reached");
  std::uint64_t len = 0;
  if (!read_varint(r, len)) return false;
  if (len > r.remaining()) return fail(r, "buffer underflow");
  return merge_fields(msg, r, r.p + len, budget - 1);
}

// One occurrence of a field on the wire, stored into `v`.
template <class T>
bool decode_value(T& v, WireType wt, Reader& r, std::uint32_t budget) {
  static_assert(is_known_kind<T>, "field type without a wire form");
  constexpr WireType want = wire_type_of<T>();
  if (wt != want) return fail_wire_type(r, wt, want);
  if constexpr (is_varint_kind<T>) {
    std::uint64_t x = 0;
    if (!read_varint(r, x)) return false;
    if constexpr (std::is_same_v<T, bool>) {
      v = x != 0;
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      v = static_cast<std::int64_t>(x);
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      v = static_cast<std::uint32_t>(x);  // low 32 bits
    } else {
      static_assert(sizeof(std::underlying_type_t<T>) == 4, "enumerations are 32-bit");
      v = static_cast<T>(static_cast<std::int32_t>(static_cast<std::uint32_t>(x)));
    }
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return read_string(r, v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    return read_bytes(r, v);
  } else if constexpr (std::is_same_v<T, StringMap>) {
    return merge_map_entry(r, v, budget);
  } else if constexpr (is_optional<T>::value) {
    if (!v) v.emplace();
    return merge_nested(*v, r, budget);  // a repeated occurrence merges
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    v.emplace_back();
    return read_string(r, v.back());
  } else {
    v.emplace_back();
    return merge_nested(v.back(), r, budget);
  }
}

// Outcome of offering one key to one descriptor.
enum class Match : std::uint8_t { No, Ok, Failed };

template <class M, class T>
Match offer(const Field<M, T>& f, M& msg, std::uint32_t number, WireType wt, Reader& r,
            std::uint32_t budget) {
  if (f.number != number) return Match::No;
  return decode_value(msg.*f.member, wt, r, budget) ? Match::Ok : Match::Failed;
}

// A oneof case: the same case merges, another case replaces what was there.
template <std::size_t I, class V>
bool decode_case(V& v, WireType wt, Reader& r, std::uint32_t budget) {
  using Case = std::variant_alternative_t<I, V>;
  if (wt != WireType::LengthDelimited) return fail_wire_type(r, wt, WireType::LengthDelimited);
  if (v.index() == I) return merge_nested(std::get<I>(v), r, budget);
  Case fresh{};
  if (!merge_nested(fresh, r, budget)) return false;
  v.template emplace<I>(std::move(fresh));
  return true;
}

template <class M, class V, std::size_t N>
Match offer(const Oneof<M, V, N>& f, M& msg, std::uint32_t number, WireType wt, Reader& r,
            std::uint32_t budget) {
  Match m = Match::No;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (void)((f.numbers[I] == number
                ? (m = decode_case<I + 1>(msg.*f.member, wt, r, budget) ? Match::Ok : Match::Failed,
                   true)
                : false) ||
           ...);
  }(std::make_index_sequence<N>{});
  return m;
}

template <class M>
bool merge_fields(M& msg, Reader& r, const std::uint8_t* limit, std::uint32_t budget) {
  static_assert(numbers_ascending<M>(), "field numbers must ascend in the schema table");
  while (r.p < limit) {
    std::uint32_t number = 0;
    WireType wt{};
    if (!read_key(r, number, wt)) return false;
    Match m = Match::No;
    std::string_view name;
    std::apply(
        [&](const auto&... f) {
          (void)(((m = offer(f, msg, number, wt, r, budget)) != Match::No ? (name = f.name, true)
                                                                         : false) ||
                 ...);
        },
        Schema<M>::fields);
    if (m == Match::No) {
      if (!skip_field(r, wt, number, budget)) return false;
    } else if (m == Match::Failed) {
      r.error.levels.push_back({Schema<M>::name, name});
      return false;
    }
  }
  if (r.p != limit) return fail(r, "delimited length exceeded");
  return true;
}

template <class M>
DecodeResult<M> decode_message(std::span<const std::uint8_t> bytes) {
  Reader r{bytes.data(), bytes.data() + bytes.size(), {}};
  M msg{};
  if (!merge_fields(msg, r, r.end, kRecursionLimit)) return std::move(r.error);
  return msg;
}

// ---------------------------------------------------------------------------
// Encoding

template <class M>
std::size_t message_len(const M& msg);
template <class M>
void write_message(const M& msg, Buffer& out);

// Bytes that one field takes on the wire (0 when it is at its default).
template <class T>
std::size_t field_len(std::uint32_t number, const T& v) {
  static_assert(is_known_kind<T>, "field type without a wire form");
  const std::size_t key = key_len(number);
  if constexpr (std::is_same_v<T, bool>) {
    return v ? key + 1 : 0;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return v != 0 ? key + varint_len(static_cast<std::uint64_t>(v)) : 0;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return v != 0 ? key + varint_len(v) : 0;
  } else if constexpr (std::is_enum_v<T>) {
    return enum_wire(v) != 0 ? key + varint_len(enum_wire(v)) : 0;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    return v.empty() ? 0 : key + delimited_len(v.size());
  } else if constexpr (std::is_same_v<T, StringMap>) {
    std::size_t n = 0;
    for (const auto& [k, val] : v) n += key + delimited_len(field_len(1, k) + field_len(2, val));
    return n;
  } else if constexpr (is_optional<T>::value) {
    return v ? key + delimited_len(message_len(*v)) : 0;
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    std::size_t n = 0;
    for (const auto& s : v) n += key + delimited_len(s.size());
    return n;
  } else {
    std::size_t n = 0;
    for (const auto& e : v) n += key + delimited_len(message_len(e));
    return n;
  }
}

template <class T>
void write_field(std::uint32_t number, const T& v, Buffer& out) {
  constexpr WireType wt = wire_type_of<T>();
  if constexpr (std::is_same_v<T, bool>) {
    if (v) {
      put_key(out, number, wt);
      out.push_back(1);
    }
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t>) {
    if (v != 0) {
      put_key(out, number, wt);
      put_varint(out, static_cast<std::uint64_t>(v));
    }
  } else if constexpr (std::is_enum_v<T>) {
    if (enum_wire(v) != 0) {
      put_key(out, number, wt);
      put_varint(out, enum_wire(v));
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, Bytes>) {
    if (!v.empty()) {
      put_key(out, number, wt);
      put_bytes(out, v.data(), v.size());
    }
  } else if constexpr (std::is_same_v<T, StringMap>) {
    for (const auto& [k, val] : v) {
      put_key(out, number, wt);
      put_varint(out, field_len(1, k) + field_len(2, val));
      write_field(1, k, out);
      write_field(2, val, out);
    }
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      put_key(out, number, wt);
      put_varint(out, message_len(*v));
      write_message(*v, out);
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    for (const auto& s : v) {
      put_key(out, number, wt);
      put_bytes(out, s.data(), s.size());
    }
  } else {
    for (const auto& e : v) {
      put_key(out, number, wt);
      put_varint(out, message_len(e));
      write_message(e, out);
    }
  }
}

template <class M, class T>
std::size_t descriptor_len(const Field<M, T>& f, const M& msg) {
  return field_len(f.number, msg.*f.member);
}

template <class M, class V, std::size_t N>
std::size_t descriptor_len(const Oneof<M, V, N>& f, const M& msg) {
  const V& v = msg.*f.member;
  if (v.index() == 0) return 0;
  return std::visit(
      [&](const auto& c) -> std::size_t {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(c)>, std::monostate>) {
          return 0;
        } else {
          // A present case is always written, also when all its fields are default.
          return key_len(f.numbers[v.index() - 1]) + delimited_len(message_len(c));
        }
      },
      v);
}

template <class M, class T>
void write_descriptor(const Field<M, T>& f, const M& msg, Buffer& out) {
  write_field(f.number, msg.*f.member, out);
}

template <class M, class V, std::size_t N>
void write_descriptor(const Oneof<M, V, N>& f, const M& msg, Buffer& out) {
  const V& v = msg.*f.member;
  std::visit(
      [&](const auto& c) {
        if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(c)>, std::monostate>) {
          put_key(out, f.numbers[v.index() - 1], WireType::LengthDelimited);
          put_varint(out, message_len(c));
          write_message(c, out);
        }
      },
      v);
}

template <class M>
std::size_t message_len(const M& msg) {
  return std::apply([&](const auto&... f) { return (std::size_t{0} + ... + descriptor_len(f, msg)); },
                    Schema<M>::fields);
}

template <class M>
void write_message(const M& msg, Buffer& out) {
  std::apply([&](const auto&... f) { (write_descriptor(f, msg, out), ...); }, Schema<M>::fields);
}

// Appends `msg` to `out`, growing the buffer at most once.
template <class M>
void encode_message(const M& msg, Buffer& out) {
  const std::size_t len = message_len(msg);
  if (out.capacity() - out.size() < len) out.reserve(std::max(out.size() + len, 2 * out.capacity()));
  write_message(msg, out);
}

// ---------------------------------------------------------------------------
// Debug text

template <class M>
void append_debug(const M& msg, std::string& out);

// The fixed parts of a debug text ("Name { ", ", field: "), joined once at
// compile time so that each goes out in one piece.
template <std::size_t N>
struct FixedText {
  std::array<char, N> text{};
  constexpr std::string_view view() const { return {text.data(), N}; }
};

template <std::size_t N>
constexpr FixedText<N> join_text(std::initializer_list<std::string_view> parts) {
  FixedText<N> out;
  std::size_t at = 0;
  for (const std::string_view part : parts) {
    for (const char c : part) out.text[at++] = c;
  }
  return out;
}

template <class M>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::remove_cvref_t<decltype(Schema<M>::fields)>>;

// "Name { " of a message with fields.
template <class M>
inline constexpr auto kDebugHead = join_text<Schema<M>::name.size() + 3>({Schema<M>::name, " { "});

// What comes before the value of field I: "name: ", after ", " when it is not the first.
template <class M, std::size_t I>
inline constexpr auto kDebugFieldHead = [] {
  constexpr std::string_view name = std::get<I>(Schema<M>::fields).name;
  constexpr std::string_view separator = I == 0 ? "" : ", ";
  return join_text<separator.size() + name.size() + 2>({separator, name, ": "});
}();

template <class T>
void append_debug_value(const T& v, std::string& out) {
  if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? std::string_view("true") : std::string_view("false"));
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint32_t>) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
  } else if constexpr (std::is_enum_v<T>) {
    const auto value = static_cast<std::int32_t>(v);
    const auto& names = EnumNames<T>::names;
    if (value >= 0 && static_cast<std::size_t>(value) < names.size()) {
      out += names[static_cast<std::size_t>(value)];
    } else {
      out += std::to_string(value);
    }
  } else if constexpr (std::is_same_v<T, std::string>) {
    append_quoted(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (v) {
      out.append(std::string_view("Some("));
      append_debug(*v, out);
      out += ')';
    } else {
      out.append(std::string_view("None"));
    }
  } else if constexpr (is_vector<T>::value && !std::is_same_v<T, Bytes> &&
                       !std::is_same_v<T, std::vector<std::string>>) {
    out += '[';
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.append(std::string_view(", "));
      first = false;
      append_debug(e, out);
    }
    out += ']';
  } else {
    static_assert(sizeof(T) == 0, "no debug text for this field type");
  }
}

template <class M, class T>
void append_debug_field(const Field<M, T>& f, std::string_view head, const M& msg, std::string& out) {
  out.append(head);
  if (f.redacted) {
    out.append(std::string_view("\"***\""));  // the value itself never reaches a debug text
  } else {
    append_debug_value(msg.*f.member, out);
  }
}

template <class M>
void append_debug(const M& msg, std::string& out) {
  if constexpr (kFieldCount<M> == 0) {
    out.append(Schema<M>::name);
  } else {
    out.append(kDebugHead<M>.view());
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (append_debug_field(std::get<I>(Schema<M>::fields), kDebugFieldHead<M, I>.view(), msg, out), ...);
    }(std::make_index_sequence<kFieldCount<M>>{});
    out.append(std::string_view(" }"));
  }
}

template <class M>
std::string debug_message(const M& msg) {
  std::string out;
  append_debug(msg, out);
  return out;
}

}  // namespace qorvane::proto::detail

namespace qorvane::proto {

template <Message M>
std::size_t encoded_len(const M& m) {
  return detail::message_len(m);
}

template <Message M>
void encode(const M& m, Buffer& out) {
  detail::encode_message(m, out);
}

template <Message M>
DecodeResult<M> decode(std::span<const std::uint8_t> bytes) {
  return detail::decode_message<M>(bytes);
}

template <LoggedMessage M>
std::string debug_text(const M& m) {
  return detail::debug_message(m);
}

template <LoggedMessage M>
void append_debug_text(const M& m, std::string& out) {
  detail::append_debug(m, out);
}

}  // namespace qorvane::proto

// Instantiates the codec operations declared by QV_PROTO_DECLARE_MESSAGE; used
// by the package sources after all their schemas.
#define QV_PROTO_DEFINE_MESSAGE(Type)                                          \
  namespace qorvane::proto {                                                   \
  template std::size_t encoded_len<Type>(const Type&);                         \
  template void encode<Type>(const Type&, Buffer&);                            \
  template DecodeResult<Type> decode<Type>(std::span<const std::uint8_t>);     \
  }

#define QV_PROTO_DEFINE_LOGGED_MESSAGE(Type)                 \
  QV_PROTO_DEFINE_MESSAGE(Type)                              \
  namespace qorvane::proto {                                 \
  template std::string debug_text<Type>(const Type&);        \
  template void append_debug_text<Type>(const Type&, std::string&); \
  }
