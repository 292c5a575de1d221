// The proof-of-work search. The digest of "{challenge}:{n}" is computed from
// the hash state after the fixed prefix: the last one or two blocks (the rest
// of the prefix, the nonce digits, the padding) are kept pre-padded, the digits
// are counted up in place, and the digest words are compared nibble by
// nibble, so no hex text is ever formatted.

// SHA256_Transform is the one-block compression we need; OpenSSL 3 marks the
// low-level interface deprecated but keeps it (and its hardware paths).
#define OPENSSL_SUPPRESS_DEPRECATED
#include "qorvane/auth/pow.hpp"

#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <cstring>
#include <string_view>

namespace qorvane::auth {

std::string PowError::text() const { return fmt::format("PoW difficulty must be at least 1, got {}", difficulty); }

std::string PowError::debug() const { return fmt::format("InvalidDifficulty({})", difficulty); }

common::Result<PowTask, PowError> parse_pow_challenge(std::string challenge, std::uint64_t difficulty) {
  if (difficulty == 0) return PowError{PowError::Kind::InvalidDifficulty, 0};
  return PowTask{std::move(challenge), difficulty};
}

namespace {

constexpr std::size_t kBlock = 64;

// True when the first `nibbles` hex digits of the digest words are '0'.
struct Target {
  explicit Target(std::uint64_t difficulty)
      : full_words(static_cast<unsigned>(difficulty / 8)), rem_nibbles(static_cast<unsigned>(difficulty % 8)) {}
  bool met(const unsigned int* h) const noexcept {
    for (unsigned i = 0; i < full_words; ++i) {
      if (h[i] != 0) return false;
    }
    if (rem_nibbles == 0) return true;
    return (h[full_words] >> (32 - 4 * rem_nibbles)) == 0;
  }
  unsigned full_words;
  unsigned rem_nibbles;
};

}  // namespace

common::Result<std::string> solve_pow(const PowTask& task) {
  if (task.difficulty > kPowMaxDifficulty) return common::Error(kPowFailedText);
  const Target target(task.difficulty);

  // The fixed prefix "{challenge}:"; its whole blocks go into the mid state.
  std::string prefix = task.challenge;
  prefix.push_back(':');
  const std::size_t whole = prefix.size() / kBlock * kBlock;
  SHA256_CTX mid;
  SHA256_Init(&mid);
  for (std::size_t off = 0; off < whole; off += kBlock) {
    SHA256_Transform(&mid, reinterpret_cast<const unsigned char*>(prefix.data()) + off);
  }
  const std::size_t rest = prefix.size() - whole;

  std::uint64_t first = 0;  // smallest nonce with `digits` digits
  for (unsigned digits = 1; digits <= 6; ++digits) {
    const std::uint64_t last = digits == 6 ? kPowMaxAttempts - 1 : (first == 0 ? 9 : first * 10 - 1);

    // The pre-padded tail: rest of the prefix, the digits, 0x80, zeros, bit length.
    std::array<unsigned char, 2 * kBlock> tail{};
    std::memcpy(tail.data(), prefix.data() + whole, rest);
    const std::size_t blocks = rest + digits + 1 + 8 <= kBlock ? 1 : 2;
    const std::uint64_t bits = static_cast<std::uint64_t>(prefix.size() + digits) * 8;
    tail[rest + digits] = 0x80;
    for (int i = 0; i < 8; ++i) {
      tail[blocks * kBlock - 1 - static_cast<std::size_t>(i)] = static_cast<unsigned char>(bits >> (8 * i));
    }
    unsigned char* d = tail.data() + rest;
    // Digits of `first`.
    {
      std::uint64_t v = first;
      for (int i = static_cast<int>(digits) - 1; i >= 0; --i) {
        d[i] = static_cast<unsigned char>('0' + v % 10);
        v /= 10;
      }
    }

    for (std::uint64_t n = first;; ++n) {
      SHA256_CTX ctx = mid;
      SHA256_Transform(&ctx, tail.data());
      if (blocks == 2) SHA256_Transform(&ctx, tail.data() + kBlock);
      if (target.met(ctx.h)) return std::to_string(n);
      if (n == last) break;
      // Count the digits up in place.
      for (int i = static_cast<int>(digits) - 1; i >= 0; --i) {
        if (d[i] != '9') {
          ++d[i];
          break;
        }
        d[i] = '0';
      }
    }
    first = last + 1;
  }
  return common::Error(kPowFailedText);
}

}  // namespace qorvane::auth
