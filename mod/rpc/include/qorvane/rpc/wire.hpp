#pragma once
// Small pieces of the gRPC over HTTP/2 wire form shared by server and client:
// the 5-byte message prefix, the grpc-message percent-encoding and base64 for
// binary headers.

#include <algorithm>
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

// Reads length-prefixed messages out of a body that arrives in pieces, for
// both sides. Each prefix is handed to `on_prefix(flag, length)` as soon as
// its five bytes are in, before any of the payload is awaited; it answers
// Read (collect the payload for `on_message(payload)`), Skip (pass over the
// payload unseen) or Stop. `on_message` returns false to stop. `feed`
// returns false once stopped; the reader is then spent.
class FrameReader {
 public:
  enum class Action { Read, Skip, Stop };

  template <class OnPrefix, class OnMessage>
  bool feed(std::span<const std::uint8_t> data, OnPrefix&& on_prefix, OnMessage&& on_message);

  // True while a frame has begun and not ended (a body that ends now is cut off).
  bool mid_frame() const noexcept { return prefix_len_ > 0 || in_payload_; }

 private:
  std::uint8_t prefix_[kFramePrefixSize] = {};
  std::size_t prefix_len_ = 0;
  bool in_payload_ = false;
  bool keep_ = false;
  std::size_t payload_len_ = 0;
  std::size_t payload_read_ = 0;
  Bytes payload_;
};

// grpc-message value: bytes outside 0x20..0x7E and '%' become "%XX" (upper-case hex).
std::string percent_encode_message(std::string_view text);
// The reverse; a '%' not followed by two hex digits stands for itself.
std::string percent_decode_message(std::string_view text);

// Standard base64; `encode` writes no padding, `decode` accepts padded and
// unpadded text and returns nothing on any other character.
std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

template <class OnPrefix, class OnMessage>
bool FrameReader::feed(std::span<const std::uint8_t> data, OnPrefix&& on_prefix, OnMessage&& on_message) {
  while (!data.empty()) {
    if (!in_payload_) {
      const std::size_t n = std::min(kFramePrefixSize - prefix_len_, data.size());
      for (std::size_t i = 0; i < n; ++i) prefix_[prefix_len_ + i] = data[i];
      prefix_len_ += n;
      data = data.subspan(n);
      if (prefix_len_ < kFramePrefixSize) return true;
      const std::uint32_t length = (static_cast<std::uint32_t>(prefix_[1]) << 24) |
                                   (static_cast<std::uint32_t>(prefix_[2]) << 16) |
                                   (static_cast<std::uint32_t>(prefix_[3]) << 8) | static_cast<std::uint32_t>(prefix_[4]);
      const Action action = on_prefix(prefix_[0], length);
      if (action == Action::Stop) return false;
      in_payload_ = true;
      keep_ = action == Action::Read;
      payload_len_ = length;
      payload_read_ = 0;
    }
    const std::size_t n = std::min(payload_len_ - payload_read_, data.size());
    if (keep_ && payload_read_ == 0 && n == payload_len_) {
      // The whole payload arrived at once: handed on where it lies, uncopied.
      in_payload_ = false;
      prefix_len_ = 0;
      const bool go_on = on_message(data.first(n));
      if (!go_on) return false;
      data = data.subspan(n);
      continue;
    }
    if (keep_) {
      // The buffer grows with the bytes that arrived, never ahead of them on
      // the declared length alone, and never past that length.
      if (payload_.size() + n > payload_.capacity()) {
        payload_.reserve(std::min(payload_len_, std::max(payload_.size() + n, payload_.capacity() * 2)));
      }
      payload_.insert(payload_.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    payload_read_ += n;
    data = data.subspan(n);
    if (payload_read_ == payload_len_) {
      in_payload_ = false;
      prefix_len_ = 0;
      bool go_on = true;
      if (keep_) go_on = on_message(std::span<const std::uint8_t>(payload_));
      // A large buffer is not kept for the next, usually small, frame.
      if (payload_.capacity() > 64 * 1024) {
        Bytes().swap(payload_);
      } else {
        payload_.clear();
      }
      if (!go_on) return false;
    }
  }
  return true;
}

}  // namespace qorvane::rpc
