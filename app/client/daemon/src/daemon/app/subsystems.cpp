#include "daemon/app/subsystems.hpp"

#include <mutex>

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/grpc/backend.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "qorvane_clientd";

common::Error unavailable(std::string_view what) { return common::Error(std::string(what) + " is not available"); }

class NoFirewall final : public killswitch::FirewallAdapter {
 public:
  killswitch::FirewallResult apply(const killswitch::FirewallPolicy&) override { return {}; }
  killswitch::FirewallResult clear() override { return {}; }
};

class NoDns final : public adapters::dns::DnsAdapter {
 public:
  asio::awaitable<common::Status> configure(std::string, std::vector<std::string>) override { co_return common::Status{}; }
  asio::awaitable<common::Status> revert(std::string) override { co_return common::Status{}; }
};

class StateBackend final : public grpc::Backend {
 public:
  explicit StateBackend(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  vpn::VpnState vpn_state() override { return vpn::VpnState::Disconnected; }
  std::optional<vpn::ConnectionInfo> connection_info() override { return std::nullopt; }
  common::Status vpn_disconnect() override { return common::Error("Not connected"); }

  Task<void> invalidate_gateway_client() override {
    auto guard = co_await state_->gateway_client_mutex.lock();
    state_->gateway_client.reset();
  }
  Task<common::Result<disco::v1::ListGatewaysResponse>> list_gateways(std::optional<std::string>) override {
    co_return unavailable("The gateway list");
  }
  Task<common::Result<client::v1::ConnectVpnResponse>> establish_connection(std::string) override {
    co_return unavailable("The VPN connection manager");
  }
  Task<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info() override {
    co_return unavailable("The account details");
  }

  common::Status apply_disconnected() override { return {}; }
  common::Status apply_connected(const vpn::ConnectionInfo&) override { return {}; }
  common::Result<killswitch::KillSwitchChoice> configure_kill_switch(bool enabled, bool allow_lan, vpn::VpnState,
                                                                     const std::optional<vpn::ConnectionInfo>&) override {
    std::lock_guard lock(mutex_);
    choice_ = {enabled, allow_lan};
    return choice_;
  }
  killswitch::KillSwitchChoice kill_switch_status() override {
    std::lock_guard lock(mutex_);
    return choice_;
  }

  Task<common::Result<qorvane::auth::v1::AuthTokens>> login(std::string username, std::string password) override {
    co_return co_await state_->auth->login(std::move(username), std::move(password));
  }
  Task<common::Status> clear_auth_state() override { co_return co_await state_->auth->clear_auth_state(); }
  Task<std::optional<client_common::AuthState>> auth_state() override { co_return co_await state_->auth->current_state(); }

 private:
  std::shared_ptr<ServiceState> state_;
  std::mutex mutex_;
  killswitch::KillSwitchChoice choice_;
};

}  // namespace

std::shared_ptr<vpn::VpnManager> build_vpn_manager() { return nullptr; }

common::Result<std::unique_ptr<killswitch::FirewallAdapter>> open_firewall() {
  return std::unique_ptr<killswitch::FirewallAdapter>(std::make_unique<NoFirewall>());
}

common::Result<std::vector<killswitch::BypassEndpoint>> resolve_bypass(const std::vector<std::string>&) {
  return std::vector<killswitch::BypassEndpoint>{};
}

std::shared_ptr<killswitch::KillSwitch> build_kill_switch(std::vector<killswitch::BypassEndpoint>,
                                                          std::unique_ptr<killswitch::FirewallAdapter>,
                                                          killswitch::KillSwitchChoice,
                                                          const std::shared_ptr<vpn::VpnManager>&) {
  (void)kLog;
  return nullptr;
}

std::unique_ptr<adapters::dns::DnsAdapter> build_dns_adapter() { return std::make_unique<NoDns>(); }

std::shared_ptr<grpc::Backend> build_backend(std::shared_ptr<ServiceState> state) {
  return std::make_shared<StateBackend>(std::move(state));
}

}  // namespace qorvane::clientd::app
