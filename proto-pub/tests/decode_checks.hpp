#pragma once
// Decode helpers for the codec tests that report through GoogleTest.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "hex.hpp"

namespace qorvane::proto::testing {

// "failed to decode Protobuf message: " followed by `rest`.
inline std::string failure(std::string_view rest) {
  return "failed to decode Protobuf message: " + std::string(rest);
}

// The message `hex` decodes to; a failure is reported and gives the default message.
template <class M>
M decoded(std::string_view hex) {
  auto r = decode_hex<M>(hex);
  if (!r.ok()) ADD_FAILURE() << hex << ": " << r.error().text();
  return r.ok() ? std::move(r).value() : M{};
}


}  // namespace qorvane::proto::testing
