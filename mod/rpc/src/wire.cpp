/*
 * Builds message frames with a five-byte prefix: a zero flag byte followed by the payload length
 * in big-endian order. Also encodes message text as percent-escapes and encodes and decodes
 * standard-alphabet base64 without padding. The encoders and decoders are pure functions over
 * strings. The decoders tolerate some malformed input: percent_decode keeps bad escapes literally,
 * and base64_decode strips trailing '=' before checking the length.
 */
#include "qorvane/rpc/wire.hpp"

#include <array>
#include <cstring>

namespace qorvane::rpc {

// out must point at five writable bytes. For example, length 300 gives 00 00 00 01 2C.
void write_frame_prefix(std::uint8_t* out, std::uint32_t length) noexcept {
  out[0] = 0;
  out[1] = static_cast<std::uint8_t>(length >> 24);
  out[2] = static_cast<std::uint8_t>(length >> 16);
  out[3] = static_cast<std::uint8_t>(length >> 8);
  out[4] = static_cast<std::uint8_t>(length);
}

Bytes make_frame(std::span<const std::uint8_t> payload) {
  Bytes out(kFramePrefixSize + payload.size());
  write_frame_prefix(out.data(), static_cast<std::uint32_t>(payload.size()));
  // The empty check avoids calling memcpy with a possibly null source pointer from an empty span.
  if (!payload.empty()) std::memcpy(out.data() + kFramePrefixSize, payload.data(), payload.size());
  return out;
}

namespace {
constexpr char kHex[] = "0123456789ABCDEF";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time: each alphabet character maps to its 6-bit value, and every other byte
// maps to -1 so the decoder can reject it.
constexpr std::array<std::int8_t, 256> make_b64_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kB64[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kB64Table = make_b64_table();
}  // namespace

std::string percent_encode_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    // Printable ASCII passes through except '%', which must be escaped so decoding is unambiguous.
    // For example, "50%" becomes "50%25" and é (C3 A9) becomes "%C3%A9".
    if (c >= 0x20 && c <= 0x7e && c != '%') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string percent_decode_message(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A '%' that is not followed by two hex digits is copied literally, so "%zz" stays "%zz".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>((hi << 4) | lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// No '=' padding is written. For example, "ab" (0x61 0x62) gives v = 0x616200, split into 24, 22
// and 8, which is "YWI".
std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  auto b = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
    out.push_back(kB64[v & 63]);
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = b(i) << 16;
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(kB64[(v >> 18) & 63]);
    out.push_back(kB64[(v >> 12) & 63]);
    out.push_back(kB64[(v >> 6) & 63]);
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four leftover characters carry 24 bits. One leftover character carries only 6 bits, which is
  // not enough for a byte, so that length cannot come from any encoding.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    std::int8_t v = kB64Table[static_cast<unsigned char>(ch)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // Emits a byte each time eight bits have gathered. Leftover bits at the end are dropped; for
    // example, "YWI" carries 18 bits, which give two bytes with 2 bits left over.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

}  // namespace qorvane::rpc
