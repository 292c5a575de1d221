#pragma once
// A tunnel adapter that builds no interface: it records what it was asked and
// fails when told to.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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
  };

  adapters::wg::KeyPair generate_keypair() override;
  common::Result<std::unique_ptr<adapters::wg::WireGuardTunnel>, std::string> connect(
      adapters::wg::TunnelConfig config) override;

  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace qorvane::clientd::test
