#pragma once
// Small pieces of the gRPC over HTTP/2 wire form shared by server and client:
// the 5-byte message prefix, the grpc-message percent-encoding and base64 for
// binary headers.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::rpc {

using Bytes = std::vector<std::uint8_t>;

// A message larger than this many bytes is refused when no other limit is set.
inline constexpr std::size_t kDefaultMaxMessageSize = 4 * 1024 * 1024;
inline constexpr std::size_t kFramePrefixSize = 5;

// Writes the 5-byte prefix (flag 0, big-endian length) at `out[0..5)`.
void write_frame_prefix(std::uint8_t* out, std::uint32_t length) noexcept;
// A whole uncompressed message frame around `payload`.
Bytes make_frame(std::span<const std::uint8_t> payload);

// grpc-message value: bytes outside 0x20..0x7E and '%' become "%XX" (upper-case hex).
std::string percent_encode_message(std::string_view text);
// The reverse; a '%' not followed by two hex digits stands for itself.
std::string percent_decode_message(std::string_view text);

// Standard base64; `encode` writes no padding, `decode` accepts padded and
// unpadded text and returns nothing on any other character.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace qorvane::rpc
