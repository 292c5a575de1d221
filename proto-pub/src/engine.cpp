// The non-template parts of the message engine: keys, skipping of unknown
// fields, strings and map entries.

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace {

std::string_view wire_type_name(WireType wt) {
  switch (wt) {
    case WireType::Varint: return "Varint";
    case WireType::SixtyFourBit: return "SixtyFourBit";
    case WireType::LengthDelimited: return "LengthDelimited";
    case WireType::StartGroup: return "StartGroup";
    case WireType::EndGroup: return "EndGroup";
    case WireType::ThirtyTwoBit: return "ThirtyTwoBit";
  }
  return "?";
}

bool skip(Reader& r, std::size_t n) {
  if (n > r.remaining()) return fail(r, "buffer underflow");
  r.p += n;
  return true;
}

// A length prefix followed by that many bytes; `data` points at them.
bool read_delimited(Reader& r, const std::uint8_t*& data, std::size_t& size) {
  std::uint64_t len = 0;
  if (!read_varint(r, len)) return false;
  if (len > r.remaining()) return fail(r, "buffer underflow");
  data = r.p;
  size = static_cast<std::size_t>(len);
  r.p += size;
  return true;
}

}  // namespace

bool fail(Reader& r, std::string description) {
  r.error.description = std::move(description);
  return false;
}

bool fail_wire_type(Reader& r, WireType got, WireType want) {
  std::string text = "invalid wire type: ";
  text += wire_type_name(got);
  text += " (expected ";
  text += wire_type_name(want);
  text += ')';
  return fail(r, std::move(text));
}

bool read_key(Reader& r, std::uint32_t& number, WireType& wt) {
  std::uint64_t key = 0;
  if (!read_varint(r, key)) return false;
  if (key > 0xFFFFFFFFu) return fail(r, "invalid key value: " + std::to_string(key));
  const auto type = static_cast<unsigned>(key & 7u);
  if (type > 5) return fail(r, "invalid wire type value: " + std::to_string(type));
  const auto tag = static_cast<std::uint32_t>(key >> 3);
  if (tag == 0) return fail(r, "invalid tag value: 0");
  number = tag;
  wt = static_cast<WireType>(type);
  return true;
}

bool skip_field(Reader& r, WireType wt, std::uint32_t number, std::uint32_t budget) {
  switch (wt) {
    case WireType::Varint: {
      std::uint64_t ignored = 0;
      return read_varint(r, ignored);
    }
    case WireType::SixtyFourBit: return skip(r, 8);
    case WireType::ThirtyTwoBit: return skip(r, 4);
    case WireType::LengthDelimited: {
      const std::uint8_t* data = nullptr;
      std::size_t size = 0;
      return read_delimited(r, data, size);
    }
    case WireType::StartGroup: {
      // A group is a level of its own; its fields are skipped up to the
      // matching end key, nested groups included.
      if (budget == 0) return fail(r, "recursion limit reached");
      for (;;) {
        std::uint32_t inner = 0;
        WireType inner_wt{};
        if (!read_key(r, inner, inner_wt)) return false;
        if (inner_wt == WireType::EndGroup) {
          if (inner != number) return fail(r, "unexpected end group tag");
          return true;
        }
        if (!skip_field(r, inner_wt, inner, budget - 1)) return false;
      }
    }
    case WireType::EndGroup: return fail(r, "unexpected end group tag");
  }
  return fail(r, "invalid wire type value: " + std::to_string(static_cast<unsigned>(wt)));
}

bool read_string(Reader& r, std::string& out) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!read_delimited(r, data, size)) return false;
  if (!is_utf8(data, size)) return fail(r, "invalid string value: data is not UTF-8 encoded");
  out.assign(reinterpret_cast<const char*>(data), size);
  return true;
}

bool read_bytes(Reader& r, Bytes& out) {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  if (!read_delimited(r, data, size)) return false;
  out.assign(data, data + size);
  return true;
}

// One entry of a map<string, string>: a small message with the key as field 1
// and the value as field 2; either may be missing (empty). Failures inside
// the entry are reported at the map field's level, so none is added here.
bool merge_map_entry(Reader& r, StringMap& map, std::uint32_t budget) {
  if (budget == 0) return fail(r, "recursion limit reached");
  std::uint64_t len = 0;
  if (!read_varint(r, len)) return false;
  if (len > r.remaining()) return fail(r, "buffer underflow");
  const std::uint8_t* limit = r.p + len;
  std::string key;
  std::string value;
  while (r.p < limit) {
    std::uint32_t number = 0;
    WireType wt{};
    if (!read_key(r, number, wt)) return false;
    if (number == 1 || number == 2) {
      if (wt != WireType::LengthDelimited) return fail_wire_type(r, wt, WireType::LengthDelimited);
      if (!read_string(r, number == 1 ? key : value)) return false;
    } else if (!skip_field(r, wt, number, budget - 1)) {
      return false;
    }
  }
  if (r.p != limit) return fail(r, "delimited length exceeded");
  map.insert_or_assign(std::move(key), std::move(value));  // a later duplicate key wins
  return true;
}

}  // namespace qorvane::proto::detail
