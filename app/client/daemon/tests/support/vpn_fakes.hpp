#pragma once
// Fakes of the firewall and DNS adapters for connect-flow tests: they record
// what they were asked and fail when told to.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/killswitch/firewall_policy.hpp"

namespace qorvane::clientd::test {

class FakeFirewall final : public killswitch::FirewallAdapter {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<killswitch::FirewallPolicy> applied;  // policies in force, in order
    int clears = 0;
    // Applies (counted from 0 after the last reset) that fail.
    std::vector<int> fail_applies;
    int applies_seen = 0;
    // Its answer to commit_needs_fresh_connections (a backend by address).
    bool needs_fresh_connections = false;
  };
  killswitch::FirewallResult apply(const killswitch::FirewallPolicy& policy) override;
  killswitch::FirewallResult clear() override;
  bool commit_needs_fresh_connections() const override;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

class FakeDns final : public adapters::dns::DnsAdapter {
 public:
  struct Shared {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::vector<std::string>>> configured;
    std::vector<std::string> reverted;
    std::optional<std::string> fail_configure;
    // Runs at each revert (without the mutex).
    std::function<void()> on_revert;
  };
  boost::asio::awaitable<common::Status> configure(std::string interface_name,
                                                   std::vector<std::string> servers) override;
  boost::asio::awaitable<common::Status> revert(std::string interface_name) override;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
};

}  // namespace qorvane::clientd::test
