/*
 * Finds install locations: the running executable's directory from the /proc/self/exe link, its
 * binaries subdirectory, and a state directory taken from QORVANE_PLATFORM_DIR unless that is
 * unset or empty. A path that cannot be resolved comes back empty rather than as an error.
 */
#include "qorvane/platform/program_files.hpp"

#include <cstdlib>
#include <system_error>

namespace qorvane::platform {

std::filesystem::path executable_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path();
}

std::filesystem::path binaries_dir() {
  auto dir = executable_dir();
  if (dir.empty()) return {};
  return dir / "binaries";
}

std::filesystem::path standin_state_dir() {
  const char* v = std::getenv("QORVANE_PLATFORM_DIR");
  if (v != nullptr && *v != '\0') return v;
  return "/var/lib/qorvane-platform";
}

}  // namespace qorvane::platform
