#pragma once
// Hex helpers for the codec tests: "22 00" <-> bytes.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "qorvane/proto/codec.hpp"

namespace qorvane::proto::testing {

// Accepts hex digits with optional blanks between bytes.
inline Buffer from_hex(std::string_view hex) {
  Buffer out;
  int hi = -1;
  for (char c : hex) {
    if (c == ' ') continue;
    int v = 0;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::invalid_argument("bad hex digit");
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

// Upper-case bytes separated by blanks.
inline std::string to_hex(const Buffer& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The varint form of `v`, as hex.
inline std::string varint_hex(std::uint64_t v) {
  Buffer out;
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
  return to_hex(out);
}

// The encoding of `m`, checked against its encoded length.
template <class M>
std::string encode_hex(const M& m) {
  Buffer out;
  encode(m, out);
  if (out.size() != encoded_len(m)) throw std::logic_error("encoded_len disagrees with encode");
  return to_hex(out);
}

template <class M>
DecodeResult<M> decode_hex(std::string_view hex) {
  const Buffer bytes = from_hex(hex);
  return decode<M>(bytes);
}

// The failure text of decoding `hex` as M, or "ok".
template <class M>
std::string decode_failure(std::string_view hex) {
  auto r = decode_hex<M>(hex);
  return r.ok() ? std::string("ok") : r.error().text();
}

}  // namespace qorvane::proto::testing
