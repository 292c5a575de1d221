/*
 * Records each firewall and DNS request in the fakes' shared state under its mutex. An apply whose
 * number is listed in fail_applies fails and is left out of applied; clears always succeed. A DNS
 * configure is recorded even when fail_configure makes it fail.
 */
#include "support/vpn_fakes.hpp"

#include <algorithm>

namespace qorvane::clientd::test {

killswitch::FirewallResult FakeFirewall::apply(const killswitch::FirewallPolicy& policy) {
  std::lock_guard lock(shared->mutex);
  // Post-increment numbers the first apply 0, so fail_applies {1} fails only the second.
  const int n = shared->applies_seen++;
  if (std::find(shared->fail_applies.begin(), shared->fail_applies.end(), n) != shared->fail_applies.end()) {
    return std::string("filter engine refused the transaction");
  }
  shared->applied.push_back(policy);
  return {};
}

bool FakeFirewall::commit_needs_fresh_connections() const {
  std::lock_guard lock(shared->mutex);
  return shared->needs_fresh_connections;
}

killswitch::FirewallResult FakeFirewall::clear() {
  std::lock_guard lock(shared->mutex);
  ++shared->clears;
  return {};
}

boost::asio::awaitable<common::Status> FakeDns::configure(std::string interface_name, std::vector<std::string> servers) {
  std::lock_guard lock(shared->mutex);
  shared->configured.emplace_back(interface_name, servers);
  if (shared->fail_configure) co_return common::Error(*shared->fail_configure);
  co_return common::Status{};
}

boost::asio::awaitable<common::Status> FakeDns::revert(std::string interface_name) {
  // on_revert is copied under the lock and run without it, so the hook may lock the shared state.
  std::function<void()> hook;
  {
    std::lock_guard lock(shared->mutex);
    hook = shared->on_revert;
  }
  if (hook) hook();
  std::lock_guard lock(shared->mutex);
  shared->reverted.push_back(interface_name);
  co_return common::Status{};
}

}  // namespace qorvane::clientd::test
