#pragma once
// Which backend puts the daemon's network changes into force: the stand-ins
// (they record what they are asked and change nothing on the machine) or the
// machine's own facilities on Linux (nftables, wireguard-go, the system
// resolver). The platform setting QORVANE_PLATFORM_BACKEND holds "standin" or
// "linux"; unset or empty, the program's default backend is used.

#include <filesystem>
#include <optional>
#include <string>

namespace qorvane::platform {

enum class Backend { StandIn, Linux };

inline constexpr const char* kBackendVariable = "QORVANE_PLATFORM_BACKEND";

// The backend the setting names, else the default; none for a value that
// names no backend.
std::optional<Backend> selected_backend();

// The setting's value as given, for error messages.
std::string backend_setting_text();

// The backend an unset setting selects: the stand-ins unless the program
// chose another with set_default_backend (once at start, before any thread).
Backend default_backend();
void set_default_backend(Backend backend);

// The daemon program's default: the stand-ins where their folder "binaries"
// lies in `executable_dir` (a build tree, where the build puts them), else
// the Linux backend (an installed daemon: the stand-ins are never installed,
// and a daemon without them could not connect at all).
Backend default_backend_beside(const std::filesystem::path& executable_dir);

// "standin" or "linux".
const char* backend_name(Backend backend);

}  // namespace qorvane::platform
