#pragma once
// Where the programs find the files that ship beside them. The daemon loads
// its driver library and runs its system tools from folders resolved against
// its own executable's folder, never against the working directory or PATH.

#include <filesystem>
#include <string>

namespace qorvane::platform {

// The folder of the running executable (absolute); empty when it cannot be read.
std::filesystem::path executable_dir();

// The folder of the shipped platform binaries: "binaries" under the executable's folder.
std::filesystem::path binaries_dir();

// The state folder of the platform stand-ins: QORVANE_PLATFORM_DIR, else
// /var/lib/qorvane-platform.
std::filesystem::path standin_state_dir();

}  // namespace qorvane::platform
