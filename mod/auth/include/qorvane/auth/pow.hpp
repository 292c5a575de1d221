#pragma once
// The proof-of-work puzzle of the sign-in exchange: find the smallest nonce n
// in 0..999999 whose SHA-256 digest of "{challenge}:{n}", written as lowercase
// hex, begins with `difficulty` '0' digits. Pure computations, no state.

#include <cstdint>
#include <string>

#include "qorvane/common/error.hpp"

namespace qorvane::auth {

// The largest number of candidates tried (nonces 0 to 999999).
inline constexpr std::uint64_t kPowMaxAttempts = 1'000'000;
// A digest has 64 hex digits: no nonce meets a higher difficulty.
inline constexpr std::uint64_t kPowMaxDifficulty = 64;

struct PowTask {
  std::string challenge;
  std::uint64_t difficulty = 1;  // at least 1
};

struct PowError {
  enum class Kind { InvalidDifficulty };
  Kind kind = Kind::InvalidDifficulty;
  std::uint64_t difficulty = 0;

  // "PoW difficulty must be at least 1, got {}".
  std::string text() const;
  // "InvalidDifficulty(0)".
  std::string debug() const;
  friend bool operator==(const PowError&, const PowError&) = default;
};

// Difficulty 0 fails with InvalidDifficulty(0); any other is taken as it is.
common::Result<PowTask, PowError> parse_pow_challenge(std::string challenge, std::uint64_t difficulty);

// The first qualifying nonce as decimal text, or "Failed to solve PoW within
// 1M attempts" (at once for a difficulty above 64, which nothing can meet).
// Runs up to a million hashes: call it off the I/O threads.
common::Result<std::string> solve_pow(const PowTask& task);

// The failure text of solve_pow.
inline constexpr const char* kPowFailedText = "Failed to solve PoW within 1M attempts";

}  // namespace qorvane::auth
