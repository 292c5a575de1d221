/*
 * Serves requests from four fixed block sizes out of a per-thread stack of freed blocks, and sends
 * anything larger straight to malloc. Each block starts with a 16-byte Head holding its size class
 * and usable capacity, so block_free and block_realloc recover both from the user pointer alone.
 * block_alloc takes the smallest class that fits the size plus the head, then pops a cached block
 * or mallocs a new one. block_free pushes a class block back while its stack has room. At thread
 * exit the cache frees what it holds and marks itself gone.
 */
#include "block_cache.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__SANITIZE_ADDRESS__)
#define QV_BLOCK_CACHE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QV_BLOCK_CACHE_ASAN 1
#endif
#endif
#ifdef QV_BLOCK_CACHE_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace qorvane::rpc::detail {

namespace {

// In front of every block: its size class (or kBig) and the bytes it can hold.
struct alignas(16) Head {
  std::uint32_t size_class;
  std::size_t capacity;
};
// The user pointer is head + 1, sixteen bytes into the block.
static_assert(sizeof(Head) == 16);

// Whole blocks, head included.
constexpr std::size_t kClassBytes[] = {64, 128, 256, 512};
constexpr std::size_t kClasses = std::size(kClassBytes);
constexpr std::uint32_t kBig = 0xffffffffu;

// A cached block is poisoned under AddressSanitizer: a use after free still
// shows until the block is handed out again.
void poison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef QV_BLOCK_CACHE_ASAN
  ASAN_POISON_MEMORY_REGION(block, bytes);
#endif
}
void unpoison([[maybe_unused]] void* block, [[maybe_unused]] std::size_t bytes) noexcept {
#ifdef QV_BLOCK_CACHE_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block, bytes);
#endif
}

struct Cache {
  void* blocks[kClasses][kCachedPerSize] = {};
  std::size_t count[kClasses] = {};
  ~Cache();
};

// Set once the thread's cache is gone (thread exit): blocks freed later, by
// objects destroyed after it, go straight back to malloc.
thread_local bool t_cache_gone = false;
thread_local Cache t_cache;

Cache::~Cache() {
  t_cache_gone = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    for (std::size_t i = 0; i < count[c]; ++i) {
      unpoison(blocks[c][i], kClassBytes[c]);
      std::free(blocks[c][i]);
    }
    count[c] = 0;
  }
}

// Null after the thread's cache is destroyed, so callers fall back to malloc and free.
Cache* cache() noexcept { return t_cache_gone ? nullptr : &t_cache; }

void* hand_out(void* raw, std::uint32_t size_class, std::size_t capacity) noexcept {
  auto* head = static_cast<Head*>(raw);
  head->size_class = size_class;
  head->capacity = capacity;
  return head + 1;
}

Head* head_of(void* ptr) noexcept { return static_cast<Head*>(ptr) - 1; }

}  // namespace

void* block_alloc(std::size_t size, void*) noexcept {
  // Rejects sizes where adding the head would wrap around.
  if (size > SIZE_MAX - sizeof(Head)) return nullptr;
  const std::size_t need = size + sizeof(Head);
  // Size 100 needs 116 bytes: the 64 class is skipped, the 128 class fits, with a capacity of 112.
  for (std::uint32_t c = 0; c < kClasses; ++c) {
    if (need > kClassBytes[c]) continue;
    Cache* k = cache();
    if (k != nullptr && k->count[c] > 0) {
      void* raw = k->blocks[c][--k->count[c]];
      unpoison(raw, kClassBytes[c]);
      return hand_out(raw, c, kClassBytes[c] - sizeof(Head));
    }
    void* raw = std::malloc(kClassBytes[c]);
    return raw == nullptr ? nullptr : hand_out(raw, c, kClassBytes[c] - sizeof(Head));
  }
  // Size 600 needs 616 bytes, above every class, so it is malloc'd exactly and tagged kBig with a
  // capacity of 600.
  void* raw = std::malloc(need);
  return raw == nullptr ? nullptr : hand_out(raw, kBig, size);
}

void block_free(void* ptr, void*) noexcept {
  if (ptr == nullptr) return;
  Head* head = head_of(ptr);
  const std::uint32_t c = head->size_class;
  if (c != kBig) {
    Cache* k = cache();
    // When the stack already holds kCachedPerSize blocks, the block goes back to malloc.
    if (k != nullptr && k->count[c] < kCachedPerSize) {
      k->blocks[c][k->count[c]++] = head;
      poison(head, kClassBytes[c]);
      return;
    }
  }
  std::free(head);
}

void* block_calloc(std::size_t count, std::size_t size, void*) noexcept {
  // Refuses a count times size product that would overflow.
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* ptr = block_alloc(count * size);
  if (ptr != nullptr) std::memset(ptr, 0, count * size);
  return ptr;
}

void* block_realloc(void* ptr, std::size_t size, void*) noexcept {
  if (ptr == nullptr) return block_alloc(size);
  if (size == 0) {
    block_free(ptr);
    return nullptr;
  }
  const std::size_t capacity = head_of(ptr)->capacity;
  // A request within the block's capacity keeps the block, so shrinking never moves the data.
  if (size <= capacity) return ptr;
  void* grown = block_alloc(size);
  if (grown == nullptr) return nullptr;
  // Copying the old capacity stays in bounds because size is larger than it here.
  std::memcpy(grown, ptr, capacity);
  block_free(ptr);
  return grown;
}

std::size_t cached_blocks() noexcept {
  const Cache* k = cache();
  if (k == nullptr) return 0;
  std::size_t n = 0;
  for (std::size_t c = 0; c < kClasses; ++c) n += k->count[c];
  return n;
}

}  // namespace qorvane::rpc::detail
