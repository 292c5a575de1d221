#pragma once
// Files of this build (programs the tests start, the platform stand-ins),
// found when the test runs: a test compiles no path of the folder it was
// built in, so every clone of the sources compiles it alike.

#include <filesystem>
#include <string>
#include <string_view>

namespace qorvane::testing {

// The build folder: QV_BINARY_DIR when set (CTest sets it for every test),
// else the nearest folder above the running program that holds CMakeCache.txt.
// Throws when neither gives one.
const std::filesystem::path& build_folder();

// `relative` (as the build lays it out, e.g. "app/client/cli/qorvane_client")
// inside the build folder.
std::string build_file(std::string_view relative);

// The source folder: QV_SOURCE_DIR when set (CTest sets it for every test),
// else the one the build folder's CMakeCache.txt names. Throws when neither
// gives one.
const std::filesystem::path& source_folder();

// `relative` (e.g. "proto-pub/proto") inside the source folder.
std::string source_file(std::string_view relative);

}  // namespace qorvane::testing
