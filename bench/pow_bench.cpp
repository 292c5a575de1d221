// The proof-of-work solver's hash rate on one core, over a difficulty no
// nonce meets (so all 1,000,000 candidates are hashed), beside the floor: one
// SHA-256 compression of a pre-padded 64-byte block per candidate. The last
// line reads "pow_mhash_per_s=<x> ratio_to_floor=<y>".

#define OPENSSL_SUPPRESS_DEPRECATED
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include "qorvane/auth/pow.hpp"

namespace {

using qorvane::auth::PowTask;
constexpr std::uint64_t kCandidates = qorvane::auth::kPowMaxAttempts;
const PowTask kTask{"c_5f1e0b3a9d2c4e6f", 64};

void solve_all() {
  auto r = qorvane::auth::solve_pow(kTask);
  benchmark::DoNotOptimize(r);
}

void floor_all() {
  SHA256_CTX mid;
  SHA256_Init(&mid);
  std::array<unsigned char, 64> block{};
  block[0] = 'x';
  block[40] = 0x80;
  block[62] = 0x01;  // 40 bytes: 320 bits
  block[63] = 0x40;
  unsigned acc = 0;
  for (std::uint64_t n = 0; n < kCandidates; ++n) {
    block[20] = static_cast<unsigned char>(n);
    SHA256_CTX ctx = mid;
    SHA256_Transform(&ctx, block.data());
    acc += ctx.h[0];
  }
  benchmark::DoNotOptimize(acc);
}

void BM_Solver(benchmark::State& state) {
  for (auto _ : state) solve_all();
  state.counters["hash/s"] = benchmark::Counter(static_cast<double>(kCandidates) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Solver)->Unit(benchmark::kMillisecond);

void BM_Floor(benchmark::State& state) {
  for (auto _ : state) floor_all();
  state.counters["hash/s"] = benchmark::Counter(static_cast<double>(kCandidates) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond);

// Candidates per second of `fn`, best of five runs.
template <class F>
double best_rate(F fn) {
  double best = 0;
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    best = std::max(best, static_cast<double>(kCandidates) / secs);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const double solver = best_rate(solve_all);
  const double floor = best_rate(floor_all);
  std::printf("pow_mhash_per_s=%.2f ratio_to_floor=%.3f\n", solver / 1e6, solver / floor);
  return 0;
}
