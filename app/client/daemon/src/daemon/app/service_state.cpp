#include "daemon/app/service_state.hpp"

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "qorvane/client_common/settings_store.hpp"

// KillSwitch and VpnManager are held by shared_ptr, whose deleter was fixed
// where each was made, so their definitions are not needed here.

namespace qorvane::clientd::app {

ServiceState::ServiceState(std::shared_ptr<auth::AuthManager> auth_manager,
                           std::shared_ptr<killswitch::KillSwitch> kill_switch_,
                           std::unique_ptr<adapters::dns::DnsAdapter> dns_adapter, GatewayClientConfig settings_,
                           std::shared_ptr<vpn::VpnManager> vpn_,
                           std::shared_ptr<client_common::SettingsStore> settings_store)
    : gateway_settings(std::move(settings_)),
      started_at(std::chrono::steady_clock::now()),
      auth(std::move(auth_manager)),
      kill_switch(std::move(kill_switch_)),
      vpn(std::move(vpn_)),
      settings(std::move(settings_store)),
      dns(std::move(dns_adapter)) {}

ServiceState::~ServiceState() = default;

}  // namespace qorvane::clientd::app
