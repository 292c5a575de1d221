#pragma once
// Counts the heap allocations of the whole process (malloc, calloc, realloc
// of a null pointer and the aligned forms; operator new goes through them), for the
// benchmarks' allocations per call. Sanitizer builds keep their own
// allocator: there the count stays unavailable.

#include <cstdint>

namespace qorvane::bench {

// False when the counter is not installed (sanitizer builds).
bool alloc_count_available() noexcept;
// Allocations so far, from every thread.
std::uint64_t alloc_count() noexcept;

}  // namespace qorvane::bench
