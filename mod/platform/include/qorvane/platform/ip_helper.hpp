#pragma once
// Interface lookups of the IP helper, on this platform's interfaces.
//
// An alias names either a tunnel adapter recorded by the WireGuard stand-in
// ($QORVANE_PLATFORM_DIR/wireguard/adapters/<alias>.json, whose "luid" is the
// adapter's LUID) or one of the machine's own interfaces, whose LUID is made
// of its interface type and index as on Windows.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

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

// The delete notification of one tunnel adapter (as the IP helper's interface
// change notifications give it): calls `removed` once, on the watch's own
// thread, when the adapter record of `alias` is gone, at once when it is gone
// already. Releasing the watch stops it, waiting for a call in progress.
class InterfaceRemovalWatch {
 public:
  // None, with `ec` set, when the adapters folder cannot be watched.
  static std::unique_ptr<InterfaceRemovalWatch> start(std::string alias, std::function<void()> removed,
                                                      std::error_code& ec);
  ~InterfaceRemovalWatch();
  InterfaceRemovalWatch(const InterfaceRemovalWatch&) = delete;
  InterfaceRemovalWatch& operator=(const InterfaceRemovalWatch&) = delete;

  struct State;

 private:
  explicit InterfaceRemovalWatch(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Interface types of the LUIDs of the machine's own interfaces.
inline constexpr std::uint16_t kIfTypeEthernet = 6;
inline constexpr std::uint16_t kIfTypeLoopback = 24;

}  // namespace qorvane::platform
