// The code points that debug texts escape. "Unprintable" means a general
// category of Cc (control), Cf (format), Cs (surrogate), Co (private use),
// Cn (unassigned), Zl (line separator), Zp (paragraph separator), or Zs
// (space separator) other than U+0020 SPACE. The table is generated at build
// time from the machine's UnicodeData.txt by tools/gen_unprintable.py.

#include <algorithm>
#include <iterator>

#include "text.hpp"

namespace qorvane::proto::detail {
namespace {

struct CodeRange {
  char32_t first;
  char32_t last;
};

constexpr CodeRange kUnprintable[] = {
#include "unprintable_table.inc"
};

}  // namespace

bool is_unprintable(char32_t cp) {
  // The first range whose last code point is not below cp.
  const auto* it = std::lower_bound(std::begin(kUnprintable), std::end(kUnprintable), cp,
                                    [](const CodeRange& r, char32_t c) { return r.last < c; });
  return it != std::end(kUnprintable) && it->first <= cp;
}

}  // namespace qorvane::proto::detail
