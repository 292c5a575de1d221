#pragma once
// Interface lookups of the IP helper, on this platform's interfaces.
//
// An alias names either a tunnel adapter recorded by the WireGuard stand-in
// ($QORVANE_PLATFORM_DIR/wireguard/adapters/<alias>.json, whose "luid" is the
// adapter's LUID) or one of the machine's own interfaces, whose LUID is made
// of its interface type and index as on Windows.

#include <cstdint>
#include <string_view>

namespace qorvane::platform {

// Win32 error codes of the lookups.
inline constexpr std::uint32_t kErrorSuccess = 0;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;

// The LUID of the interface with this alias: 0 and the LUID, or
// kErrorInvalidParameter for an empty, malformed or unknown alias.
std::uint32_t convert_interface_alias_to_luid(std::u16string_view alias, std::uint64_t* luid);

// A LUID from an interface type and index: index in bits 24..47, type in bits 48..63.
constexpr std::uint64_t make_luid(std::uint16_t if_type, std::uint32_t if_index) {
  return (std::uint64_t{if_type} << 48) | ((std::uint64_t{if_index} & 0xFFFFFF) << 24);
}

// Interface types of the LUIDs of the machine's own interfaces.
inline constexpr std::uint16_t kIfTypeEthernet = 6;
inline constexpr std::uint16_t kIfTypeLoopback = 24;

}  // namespace qorvane::platform
