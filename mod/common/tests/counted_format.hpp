#pragma once
// A log argument that counts how often it is formatted, to show that records
// the filter drops are never formatted.

#include <fmt/format.h>

namespace qorvane::test {

struct Counted {
  int* count;
};

}  // namespace qorvane::test

template <>
struct fmt::formatter<qorvane::test::Counted> : fmt::formatter<int> {
  auto format(const qorvane::test::Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};
