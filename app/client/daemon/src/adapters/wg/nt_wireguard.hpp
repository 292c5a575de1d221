#pragma once
// The tunnel adapter over the WireGuard driver library: one interface,
// "qorvane0", created on connect and removed when its tunnel handle is released.
// An adapter removed by anything else is reported through the IP helper's
// interface delete notification.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/wg/wg_interface.hpp"
#include "adapters/wg/wireguard_adapter.hpp"
#include "qorvane/platform/ip_helper.hpp"

namespace qorvane::clientd::adapters::wg {

inline constexpr std::string_view kInterfaceName = "qorvane0";

class NtWireGuardTunnel final : public WireGuardTunnel {
 public:
  NtWireGuardTunnel(std::unique_ptr<WireGuardInterface> iface, std::string name);
  ~NtWireGuardTunnel() override;  // remove_interface
  std::string_view interface_name() const override { return interface_name_; }
  void on_lost(TunnelLost lost) override;

 private:
  std::unique_ptr<WireGuardInterface> iface_;
  std::string interface_name_;
  std::unique_ptr<platform::InterfaceRemovalWatch> watch_;
};

class NtWireGuard final : public WireGuardAdapter {
 public:
  NtWireGuard(std::string interface_name, LibraryLoader loader);

  KeyPair generate_keypair() override;
  common::Result<std::unique_ptr<WireGuardTunnel>, std::string> connect(TunnelConfig config) override;
  std::optional<std::string> leftover_interface() override;
  common::Result<void, std::string> remove_leftover_interface() override;

  const std::string& interface_name() const { return interface_name_; }

 private:
  const std::string interface_name_;
  const LibraryLoader loader_;
};

// The daemon's adapter: interface "qorvane0", driver library from the
// "binaries" folder beside the daemon's executable.
std::shared_ptr<WireGuardAdapter> new_wireguard_adapter();

}  // namespace qorvane::clientd::adapters::wg
