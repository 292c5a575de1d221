#pragma once
// Internal: the allocator behind nghttp2's own memory (streams, frames,
// copies of header blocks). Blocks of a few fixed sizes that a call gives
// back wait in a cache of the calling thread for the next call instead of
// going back to malloc; what a thread keeps is bounded (`kCachedPerSize`
// blocks of each size, under 8 KiB in all). Larger requests go to malloc.
// The functions have the shape of nghttp2's allocator hooks (the user data
// is not used).

#include <cstddef>

namespace qorvane::rpc::detail {

inline constexpr std::size_t kCachedPerSize = 8;

void* block_alloc(std::size_t size, void* user = nullptr) noexcept;
void block_free(void* ptr, void* user = nullptr) noexcept;
void* block_calloc(std::size_t count, std::size_t size, void* user = nullptr) noexcept;
void* block_realloc(void* ptr, std::size_t size, void* user = nullptr) noexcept;

// Blocks the calling thread keeps for reuse right now.
std::size_t cached_blocks() noexcept;

}  // namespace qorvane::rpc::detail
