#pragma once
// The daemon's shared state: one record built at start-up and given to every
// local handler and to the event loop. The record never changes after it is
// built; every change happens inside the objects it holds, under their locks.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "api/gateway_client.hpp"
#include "api/gateway_slot.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "qorvane/common/async_lock.hpp"
#include "qorvane/common/cancellation.hpp"

namespace qorvane::client_common {
class SettingsStore;
}

namespace qorvane::clientd {
namespace auth {
struct AuthManager;
}
namespace killswitch {
class KillSwitch;
}
namespace vpn {
class VpnManager;
}
namespace adapters::dns {
class DnsAdapter;
}

namespace app {

struct ServiceState {
  ServiceState(std::shared_ptr<auth::AuthManager> auth, std::shared_ptr<killswitch::KillSwitch> kill_switch,
               std::unique_ptr<adapters::dns::DnsAdapter> dns, GatewayClientConfig gateway_settings,
               std::shared_ptr<vpn::VpnManager> vpn, std::shared_ptr<client_common::SettingsStore> settings);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  GatewayClientConfig gateway_settings;

  // The cached connection to a gateway API address; empty at start.
  api::GatewaySlot gateway_client;

  // Changes of the routes under way (see app::RouteChange): a gateway call
  // that fails for the network meanwhile was cut by one, even before the
  // change drops the connections it made dead.
  std::atomic<int> route_changes_under_way{0};
  // The changes of the routes that have ended: a call begun while one was
  // under way may fail for it after it has ended (one that drops no
  // connection at its end, as a disconnect's, included).
  std::atomic<std::uint64_t> route_changes_ended{0};

  // Cancelled when the daemon begins to stop: a connect under way ends at
  // once and rolls back (see app::unless_stopped).
  common::CancellationToken stopping;

  std::chrono::steady_clock::time_point started_at;
  std::shared_ptr<auth::AuthManager> auth;
  std::shared_ptr<killswitch::KillSwitch> kill_switch;
  std::shared_ptr<vpn::VpnManager> vpn;
  std::shared_ptr<client_common::SettingsStore> settings;

  // Held by SetKillSwitch from its apply to its save, so that settings.json
  // keeps the choice applied last.
  common::AsyncMutex kill_switch_choice_mutex;
  // Held by SetKillSwitch from its commit to its save, and by the status's
  // read of the choice: a status tells of a choice in force and saved.
  common::AsyncMutex kill_switch_commit_mutex;

  // Held by a disconnect and by a lost tunnel's end from their start to their
  // end, and by a connect from its first check to its Connecting: a connect
  // that comes while a connection is being taken down waits for that to end
  // and begins from the state it leaves, so no attempt begins between a
  // disconnect's release of the tunnel and its blocked policy.
  common::AsyncMutex connection_end_mutex;

  // The tunnel DNS adapter; held for one configure or revert at a time.
  common::AsyncMutex dns_mutex;
  std::unique_ptr<adapters::dns::DnsAdapter> dns;  // guarded by dns_mutex
};

}  // namespace app
}  // namespace qorvane::clientd
