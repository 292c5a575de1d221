#pragma once
// The WireGuard interface manager: one object per interface name, over the
// driver library loaded at run time. Creating the interface opens the driver
// adapter of that name (or creates it); configuring applies the key, listen
// port, peers and addresses and brings the adapter up; removing deletes it.
// Destroying the object closes any driver adapter it still holds.
//
// The manager speaks only the library's C interface (wireguard_nt_abi.h): a
// backend that runs a userspace tunnel on this platform can be another library
// of the same interface, loaded the same way.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adapters/wg/wireguard_adapter.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::platform {
class WireGuardNtLibrary;
}

namespace qorvane::clientd::adapters::wg {

using Outcome = common::Result<void, std::string>;

struct IpPrefix {
  vpn::IpAddress address;
  std::uint8_t prefix_length = 0;
};

struct SocketAddress {
  vpn::IpAddress ip;
  std::uint16_t port = 0;
};

struct WgPeer {
  std::array<std::uint8_t, 32> public_key{};
  std::optional<SocketAddress> endpoint;
  std::vector<IpPrefix> allowed_ips;
  std::optional<std::uint16_t> persistent_keepalive;
};

struct WgInterfaceConfig {
  std::string name;
  std::string private_key;  // Base64
  std::vector<IpPrefix> addresses;
  std::uint16_t listen_port = 0;
  std::vector<WgPeer> peers;
  std::optional<std::uint32_t> mtu;
  std::optional<std::uint32_t> fwmark;
};

// Loads (or hands out the already loaded) driver library; an error text when it cannot.
using LibraryLoader = std::function<common::Result<std::shared_ptr<const platform::WireGuardNtLibrary>, std::string>()>;

// The loader of the library in `folder` (which must be absolute); a loaded
// library is kept for the life of the process, a failed load is tried again next time.
LibraryLoader library_loader(std::filesystem::path folder);

class WireGuardInterface {
 public:
  WireGuardInterface(std::string name, LibraryLoader loader);
  ~WireGuardInterface();
  WireGuardInterface(const WireGuardInterface&) = delete;
  WireGuardInterface& operator=(const WireGuardInterface&) = delete;

  const std::string& name() const { return name_; }

  // Opens the driver adapter of this name; an error when there is none.
  Outcome open_interface();
  // Opens the driver adapter of this name, creating it when it does not exist.
  Outcome create_interface();
  // Applies key, listen port, peers and addresses, then brings the adapter up.
  Outcome configure_interface(const WgInterfaceConfig& config);
  // Routes of the peers: nothing to do on this platform.
  Outcome configure_peer_routing(const std::vector<WgPeer>& peers);
  // Deletes the adapter.
  Outcome remove_interface();

  static WgPeer new_peer(const std::array<std::uint8_t, 32>& public_key);
  // Parses "a.b.c.d:port", "[v6]:port" or "host:port" (resolved, first address) into the peer's endpoint.
  static Outcome set_peer_endpoint(WgPeer& peer, std::string_view text);

 private:
  Outcome load_library();

  std::string name_;
  LibraryLoader loader_;
  std::shared_ptr<const platform::WireGuardNtLibrary> lib_;
  void* adapter_ = nullptr;
};

}  // namespace qorvane::clientd::adapters::wg
