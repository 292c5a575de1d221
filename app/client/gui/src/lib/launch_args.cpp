/*
 * Reports whether any argument, argv[0] included, exactly equals kMinimizedFlag; null entries are
 * skipped.
 */
#include <cstring>

#include "run.hpp"

namespace qorvane::gui {

bool has_minimized_flag(int argc, const char* const* argv) {
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != nullptr && std::strcmp(argv[i], kMinimizedFlag.data()) == 0) return true;
  }
  return false;
}

}  // namespace qorvane::gui
