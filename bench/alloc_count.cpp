/*
 * Counts heap allocations across the whole process for benchmarks. malloc and its relatives are
 * defined here; each bumps one atomic counter and then forwards to glibc's internal entry point.
 * alloc_count reads the running total, so a caller compares two readings. alloc_count_available
 * reports whether counting was built in.
 */
#include "alloc_count.hpp"

#include <atomic>
#include <cerrno>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Sanitizer runtimes install their own allocator, so the replacements are compiled out and the
// counter stays at zero.
#define QV_BENCH_NO_ALLOC_COUNT 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define QV_BENCH_NO_ALLOC_COUNT 1
#endif
#endif

namespace {
// Relaxed ordering is enough: only the total matters, not its order against other memory
// operations.
std::atomic<std::uint64_t> g_allocations{0};
}

namespace qorvane::bench {
#ifdef QV_BENCH_NO_ALLOC_COUNT
bool alloc_count_available() noexcept { return false; }
#else
bool alloc_count_available() noexcept { return true; }
#endif
std::uint64_t alloc_count() noexcept { return g_allocations.load(std::memory_order_relaxed); }
}  // namespace qorvane::bench

#ifndef QV_BENCH_NO_ALLOC_COUNT
// glibc's own entry points: the definitions below take the place of the C
// library's for the whole process and count before handing over.
extern "C" {
void* __libc_malloc(std::size_t size) noexcept;
void* __libc_calloc(std::size_t count, std::size_t size) noexcept;
void* __libc_realloc(void* ptr, std::size_t size) noexcept;
void* __libc_memalign(std::size_t alignment, std::size_t size) noexcept;

void* malloc(std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}

void* realloc(void* ptr, std::size_t size) noexcept {
  // Only a realloc of null is a fresh allocation; resizing an existing block is not counted.
  if (ptr == nullptr) g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(ptr, size);
}

// Aligned allocations (Asio's coroutine frames and handlers take these).
void* memalign(std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  // Rejects an alignment that is not a power of two and a multiple of sizeof(void*) with EINVAL,
  // before counting; on ENOMEM *out is left as it was.
  if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}
#endif
