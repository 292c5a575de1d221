#pragma once
// Which backend puts the daemon's network changes into force: the stand-ins
// (the default: they record what they are asked and change nothing on the
// machine) or the machine's own facilities on Linux (nftables, wireguard-go,
// the system resolver). The platform setting QORVANE_PLATFORM_BACKEND holds
// "standin" (or nothing) or "linux".

#include <optional>
#include <string>

namespace qorvane::platform {

enum class Backend { StandIn, Linux };

inline constexpr const char* kBackendVariable = "QORVANE_PLATFORM_BACKEND";

// The backend the setting names; none for a value that names no backend.
std::optional<Backend> selected_backend();

// The setting's value as given, for error messages.
std::string backend_setting_text();

}  // namespace qorvane::platform
