#pragma once
// The message codec's public face. Every message type M of the six protocol
// packages supports these four operations; the gRPC layer and the stubs use
// nothing else.
//
//   std::size_t encoded_len(const M&)
//   void encode(const M&, Buffer& out)            // appends; cannot fail
//   DecodeResult<M> decode<M>(std::span<const std::uint8_t>)
//   std::string debug_text(const M&)              // one line, for the request log
//
// The engine behind them is table driven (see message.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qorvane/common/error.hpp"

namespace qorvane::proto {

using Buffer = std::vector<std::uint8_t>;

// A decode failure: the description and the message levels it passed
// through, innermost first. `text()` is the complete status message:
// "failed to decode Protobuf message: " + "{msg}.{field}: " per level + description.
struct DecodeError {
  struct Level {
    std::string_view message;
    std::string_view field;
  };
  std::string description;
  std::vector<Level> levels;  // innermost first

  std::string text() const;
};

template <class M>
using DecodeResult = common::Result<M, DecodeError>;

}  // namespace qorvane::proto
