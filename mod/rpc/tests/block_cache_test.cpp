#include "block_cache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace qorvane::rpc::detail {
namespace {

// Runs `body` on a thread of its own, whose cache starts empty.
template <class Body>
void on_fresh_thread(Body body) {
  std::thread t(body);
  t.join();
}

TEST(BlockCache, AFreedBlockServesTheNextRequestOfItsSize) {
  on_fresh_thread([] {
    void* a = block_alloc(150);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(a) % 16, 0u);
    block_free(a);
    EXPECT_EQ(cached_blocks(), 1u);
    // Another size of the same class takes it.
    void* b = block_alloc(200);
    EXPECT_EQ(b, a);
    EXPECT_EQ(cached_blocks(), 0u);
    block_free(b);
  });
}

TEST(BlockCache, KeepsABoundedNumberOfEachSize) {
  on_fresh_thread([] {
    for (std::size_t size : {10u, 100u, 200u, 400u}) {
      std::vector<void*> blocks;
      for (std::size_t i = 0; i < 3 * kCachedPerSize; ++i) blocks.push_back(block_alloc(size));
      for (void* b : blocks) block_free(b);
    }
    EXPECT_EQ(cached_blocks(), 4 * kCachedPerSize);
  });
}

TEST(BlockCache, LargeBlocksAreNotKept) {
  on_fresh_thread([] {
    void* big = block_alloc(16 * 1024);
    ASSERT_NE(big, nullptr);
    std::memset(big, 0x5a, 16 * 1024);
    block_free(big);
    EXPECT_EQ(cached_blocks(), 0u);
  });
}

TEST(BlockCache, ReallocKeepsTheBytesAndCallocZeroes) {
  on_fresh_thread([] {
    // A used block comes back from the cache: calloc must clear it.
    void* dirty = block_alloc(100);
    std::memset(dirty, 0xff, 100);
    block_free(dirty);
    auto* zeroed = static_cast<unsigned char*>(block_calloc(10, 10));
    ASSERT_NE(zeroed, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], 0) << i;

    for (int i = 0; i < 100; ++i) zeroed[i] = static_cast<unsigned char>(i);
    // Within the block, then into a larger class, then into a large block.
    for (std::size_t size : {110u, 300u, 5000u}) {
      zeroed = static_cast<unsigned char*>(block_realloc(zeroed, size));
      ASSERT_NE(zeroed, nullptr);
      for (int i = 0; i < 100; ++i) ASSERT_EQ(zeroed[i], i) << size;
    }
    block_free(zeroed);
    EXPECT_EQ(block_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(block_alloc(SIZE_MAX - 4), nullptr);
  });
}

}  // namespace
}  // namespace qorvane::rpc::detail
