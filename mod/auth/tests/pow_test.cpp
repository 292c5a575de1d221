// The proof-of-work solver against a plain reference search (one-shot
// SHA-256, hex text, prefix test) over challenges of every tail layout.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fmt/format.h>
#include <string>

#include "qorvane/auth/pow.hpp"
#include "qorvane/testing/tls_server.hpp"

namespace qorvane::auth {
namespace {

// The first qualifying nonce below `limit`, or none.
std::optional<std::uint64_t> reference(const std::string& challenge, std::uint64_t difficulty,
                                       std::uint64_t limit = kPowMaxAttempts) {
  const std::string target(difficulty, '0');
  for (std::uint64_t n = 0; n < limit; ++n) {
    if (testing::sha256_hex(fmt::format("{}:{}", challenge, n)).starts_with(target)) return n;
  }
  return std::nullopt;
}

TEST(ParsePowChallenge, DifficultyZeroIsRefused) {
  auto r = parse_pow_challenge("abc", 0);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), (PowError{PowError::Kind::InvalidDifficulty, 0}));
  EXPECT_EQ(r.error().text(), "PoW difficulty must be at least 1, got 0");
  EXPECT_EQ(r.error().debug(), "InvalidDifficulty(0)");
  for (std::uint64_t d : {1ull, 64ull, 65ull, 4294967295ull}) {
    auto ok = parse_pow_challenge("", d);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->difficulty, d);
    EXPECT_EQ(ok->challenge, "");
  }
}

TEST(SolvePow, MatchesTheReferenceSearch) {
  struct Case {
    std::string challenge;
    std::uint64_t difficulty;
  };
  // Prefix lengths (challenge + ':') around the block edges: the digits and
  // padding fit in one tail block, spill into a second, or follow whole blocks.
  std::vector<Case> cases = {{"", 1}, {"", 2}, {"abc", 1}, {"abc", 3}, {"c_0123456789abcdef", 4}};
  for (std::size_t len : {53u, 54u, 55u, 56u, 57u, 62u, 63u, 64u, 65u, 118u, 119u, 127u, 128u, 200u}) {
    cases.push_back({std::string(len, 'x'), 2});
  }
  cases.push_back({"\xc3\xa9t\xc3\xa9", 2});  // UTF-8 bytes go in as they are
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("len={} d={}", c.challenge.size(), c.difficulty));
    auto expected = reference(c.challenge, c.difficulty);
    ASSERT_TRUE(expected.has_value());
    auto got = solve_pow(PowTask{c.challenge, c.difficulty});
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, std::to_string(*expected));
  }
}

TEST(SolvePow, NonceZeroAndDigitCountBoundaries) {
  // A challenge whose nonce 0 qualifies at difficulty 1 answers "0".
  for (int i = 0;; ++i) {
    std::string c = fmt::format("zero-{}", i);
    if (testing::sha256_hex(c + ":0")[0] == '0') {
      EXPECT_EQ(*solve_pow(PowTask{c, 1}), "0");
      break;
    }
  }
  // First hits that need 2, 3, 4 and 5 digits are found as the reference finds them.
  int found_by_digits[7] = {};
  for (int i = 0; i < 400; ++i) {
    std::string c = fmt::format("d-{}", i);
    auto expected = reference(c, 2, 100000);
    if (!expected) continue;
    const std::size_t digits = std::to_string(*expected).size();
    if (found_by_digits[digits]++ > 1) continue;
    EXPECT_EQ(*solve_pow(PowTask{c, 2}), std::to_string(*expected)) << c;
  }
  EXPECT_GT(found_by_digits[3], 0);
}

TEST(SolvePow, UnmeetableDifficultiesFail) {
  for (std::uint64_t d : {65ull, 100ull, 4294967295ull}) {
    auto r = solve_pow(PowTask{"abc", d});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "Failed to solve PoW within 1M attempts");
  }
  // Eight zero digits: not among the million candidates of this challenge.
  auto r = solve_pow(PowTask{"abc", 8});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to solve PoW within 1M attempts");
}

}  // namespace
}  // namespace qorvane::auth
