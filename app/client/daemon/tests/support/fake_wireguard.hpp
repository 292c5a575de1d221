#pragma once
// A tunnel adapter that builds no interface: it records what it was asked and
// fails when told to.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "adapters/wg/wireguard_adapter.hpp"

namespace qorvane::clientd::test {

class FakeWireGuard final : public adapters::wg::WireGuardAdapter {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<adapters::wg::TunnelConfig> connects;
    std::optional<std::string> fail_with;
    int live_tunnels = 0;
    int removed = 0;
    int keypairs = 0;
    // An interface an earlier run left behind; removed by remove_leftover_interface.
    std::optional<std::string> leftover;
    // Runs inside connect, while the tunnel is being built (without the mutex).
    std::function<void()> while_building;
    // Runs as a tunnel is removed, once it is gone (without the mutex).
    std::function<void()> on_remove;
    // The on_lost listener of each tunnel built, in order; empty once that tunnel is released.
    std::vector<adapters::wg::TunnelLost> lost_listeners;
    // The tunnels (by index) that went down without their loss being told yet.
    std::set<std::size_t> down;

    // Reports tunnel `index` (0: the first built) lost, as its adapter would;
    // false when it has no listener (none set, or the tunnel is released).
    bool lose(std::size_t index, std::string how);
  };

  adapters::wg::KeyPair generate_keypair() override;
  common::Result<std::unique_ptr<adapters::wg::WireGuardTunnel>, std::string> connect(
      adapters::wg::TunnelConfig config) override;
  std::optional<std::string> leftover_interface() override;
  common::Result<void, std::string> remove_leftover_interface() override;

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace qorvane::clientd::test
