/*
 * Locates the build and source trees for tests and turns relative names into full paths inside
 * them. The build folder comes from QV_BINARY_DIR, or else from walking up from the running
 * executable to the first folder that holds CMakeCache.txt. The source folder comes from
 * QV_SOURCE_DIR, or else from the CMAKE_HOME_DIRECTORY entry in that cache, so it needs the build
 * folder to be found first. Each folder is worked out once per process and kept in a
 * function-local static.
 */
#include "qorvane/testing/build_tree.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace qorvane::testing {

namespace {

std::filesystem::path find_build_folder() {
  if (const char* dir = std::getenv("QV_BINARY_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // Walks upward, e.g. from /b/tests/unit to /b/tests to /b, and stops at the root so the loop
    // always ends.
    for (auto dir = self.parent_path(); !dir.empty(); dir = dir.parent_path()) {
      if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
      if (dir == dir.root_path()) break;
    }
  }
  throw std::runtime_error("the build folder is unknown: set QV_BINARY_DIR");
}

std::filesystem::path find_source_folder() {
  if (const char* dir = std::getenv("QV_SOURCE_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::ifstream cache(build_folder() / "CMakeCache.txt");
  constexpr std::string_view kKey = "CMAKE_HOME_DIRECTORY:INTERNAL=";
  for (std::string line; std::getline(cache, line);) {
    if (line.starts_with(kKey)) return line.substr(kKey.size());
  }
  throw std::runtime_error("the source folder is unknown: set QV_SOURCE_DIR");
}

}  // namespace

const std::filesystem::path& source_folder() {
  // If the search throws, the static stays uninitialized and the next call searches again.
  static const std::filesystem::path dir = find_source_folder();
  return dir;
}

std::string source_file(std::string_view relative) { return (source_folder() / relative).string(); }

const std::filesystem::path& build_folder() {
  static const std::filesystem::path dir = find_build_folder();
  return dir;
}

std::string build_file(std::string_view relative) { return (build_folder() / relative).string(); }

}  // namespace qorvane::testing
