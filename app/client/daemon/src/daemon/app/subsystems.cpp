#include "daemon/app/subsystems.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "adapters/dns/netsh/netsh_dns.hpp"
#include "adapters/dns/resolver/resolver_dns.hpp"
#include "adapters/firewall/nft/nft_enforcement.hpp"
#include "adapters/firewall/wfp/wfp_firewall.hpp"
#include "adapters/wg/nt_wireguard.hpp"
#include "adapters/wg/wireguard_go.hpp"
#include "api/address_book.hpp"
#include "api/api_error.hpp"
#include "api/dns_resolver.hpp"
#include "api/tls_connector.hpp"
#include "daemon/app/account.hpp"
#include "daemon/app/connect.hpp"
#include "daemon/app/connect_error.hpp"
#include "daemon/app/gateway_cache.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/app/stopping.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/vpn/endpoint_resolution.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "qorvane/client_common/paths.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/backend.hpp"
#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/platform/system_resolvers.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "qorvane_clientd";

class StateBackend;

}  // namespace

// The connect flow's own refusals are errors of one link that it makes
// itself; give them their kind, so that the status is chosen by kind. An
// error that came from the provider or the network carries an ApiError or a
// cause and is never taken for one of these, whatever its words.
common::Error classify_connect_failure(common::Error error) {
  if (error.has_source() || error.find<api::ApiError>() != nullptr || error.find<api::AuthError>() != nullptr ||
      error.find<ConnectRefusal>() != nullptr) {
    return error;
  }
  const std::string& text = error.message();
  std::optional<ConnectRefusal> kind;
  if (text == "Already connected or connecting") {
    kind = ConnectRefusal::AlreadyConnected;
  } else if (text == "Invalid server ID" || text.rfind("Invalid server ID: ", 0) == 0) {
    kind = ConnectRefusal::InvalidServerId;
  } else if (text.rfind("Unknown gateway ID: ", 0) == 0) {
    kind = ConnectRefusal::UnknownGatewayId;
  }
  if (!kind) return error;
  return common::Error::with_payload(*kind, text);
}

namespace {

class StateBackend final : public grpc::Backend {
 public:
  explicit StateBackend(std::shared_ptr<ServiceState> state) : state_(std::move(state)) {}

  vpn::VpnState vpn_state() override { return state_->vpn->state(); }
  std::optional<vpn::ConnectionInfo> connection_info() override { return state_->vpn->connection_info(); }
  common::Result<std::uint64_t> vpn_disconnect() override { return state_->vpn->disconnect(); }
  bool vpn_is_current(std::uint64_t generation) override { return state_->vpn->is_current(generation); }
  std::optional<std::uint64_t> vpn_reset_attempt(std::uint64_t generation) override {
    return state_->vpn->reset_attempt(generation);
  }

  Task<void> invalidate_gateway_client() override { co_await app::invalidate_gateway_client(*state_); }

  Task<common::Result<disco::v1::ListGatewaysResponse>> list_gateways(std::optional<std::string> region) override {
    auto list = [region = std::move(region)](const api::GatewayClient& client) {
      return client.list_gateways(region, std::nullopt);
    };
    // A stop ends a read under way (a connection to a silent address waits
    // out its connect limit): no stop waits on the network.
    auto read = app::read_on_gateway(*state_, std::move(list));
    co_return co_await or_stopped(state_->stopping, std::move(read));
  }

  Task<common::Result<client::v1::ConnectVpnResponse>> establish_connection(std::string server_id) override {
    auto out = co_await app::establish_connection(*state_, std::move(server_id));
    if (!out.ok()) co_return classify_connect_failure(std::move(out).error());
    co_return out;
  }

  Task<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info() override {
    auto fetch = app::fetch_account_info(*state_);
    co_return co_await or_stopped(state_->stopping, std::move(fetch));
  }

  common::Status apply_disconnected(std::uint64_t generation) override {
    return state_->kill_switch->apply_disconnected(state_->vpn->while_current(generation));
  }
  common::Status apply_connected(const vpn::ConnectionInfo& connection) override {
    auto still_connected = [vpn = state_->vpn, &connection]() -> common::Status {
      if (vpn->state() != vpn::VpnState::Connected || vpn->connection_info() != connection) {
        return common::Error("the connection has ended");
      }
      return {};
    };
    return state_->kill_switch->apply_connected(connection, still_connected);
  }
  common::Result<killswitch::KillSwitchChoice> configure_kill_switch(bool enabled, bool allow_lan) override {
    return state_->kill_switch->configure(enabled, allow_lan);
  }
  Task<void> before_kill_switch_change(bool enabled, bool allow_lan) override {
    (void)allow_lan;
    if (enabled && !lookups_pass_the_table()) co_await look_up_gateway_names();
  }
  Task<void> after_kill_switch_change(bool enabled, bool allow_lan) override {
    (void)allow_lan;
    if (enabled && lookups_pass_the_table()) co_await look_up_gateway_names();
  }
  killswitch::KillSwitchChoice kill_switch_status() override { return state_->kill_switch->status(); }

  Task<common::Result<qorvane::auth::v1::AuthTokens>> login(std::string username, std::string password) override {
    // A stop ends a sign-in under way too (its connection may wait on a
    // silent address).
    auto login = state_->auth->login(std::move(username), std::move(password));
    co_return co_await or_stopped(state_->stopping, std::move(login));
  }
  Task<common::Status> clear_auth_state() override { co_return co_await state_->auth->clear_auth_state(); }
  Task<std::optional<client_common::AuthState>> auth_state() override { co_return co_await state_->auth->current_state(); }

 private:
  // Whether the daemon's own lookups pass a blocking table: its queries carry
  // its mark (the Linux backend) and go to resolvers the table can admit, not
  // to a local stub whose upstream servers are unknown.
  static bool lookups_pass_the_table() {
    if (!platform::own_socket_mark()) return false;
    const std::vector<std::string> resolvers = platform::upstream_resolvers();
    return std::none_of(resolvers.begin(), resolvers.end(), platform::is_loopback_resolver);
  }

  // Every change to a blocking policy looks a name with no proved address up
  // again, so that what it offered last (a captive portal's answer) does not
  // outlive the network that gave it. A silent resolver leaves what was
  // offered as it was.
  Task<void> look_up_gateway_names() {
    const std::shared_ptr<api::GatewayAddressBook> book = state_->gateway_settings.address_book;
    if (!book) co_return;
    const LookupsBeforeBlocking tried =
        co_await look_up_before_blocking(state_->gateway_settings.addresses, book, kLookUpBeforeBlocking);
    if (state_->kill_switch->status().enabled) warn_if_nothing_passable(state_->gateway_settings.addresses, *book, tried);
  }

  std::shared_ptr<ServiceState> state_;
};

}  // namespace

std::shared_ptr<adapters::wg::WireGuardAdapter> build_wireguard_adapter() {
  // An unknown backend setting fails the start when the firewall is opened.
  if (platform::selected_backend() == platform::Backend::Linux) {
    return std::make_shared<adapters::wg::WireGuardGo>(std::string(adapters::wg::kInterfaceName),
                                                       adapters::wg::kWireGuardGoProgram);
  }
  return adapters::wg::new_wireguard_adapter();
}

asio::awaitable<void> clear_leftover_tunnel(adapters::wg::WireGuardAdapter& wireguard, adapters::dns::DnsAdapter& dns) {
  if (const std::optional<std::string> leftover = wireguard.leftover_interface()) {
    log::info(kLog, "Removing the tunnel interface {} and its DNS setting left by an earlier run", *leftover);
    auto reverted = co_await dns.revert(*leftover);
    if (!reverted.ok()) log::warn(kLog, "Failed to revert DNS on leftover interface {}: {}", *leftover, reverted.error().message());
    if (auto removed = wireguard.remove_leftover_interface(); !removed.ok()) {
      log::warn(kLog, "Failed to remove leftover tunnel interface {}: {}", *leftover, removed.error());
    }
  }
  // The endpoint's route stays when its tunnel went with the daemon.
  if (auto routes = wireguard.remove_leftover_routes(); !routes.ok()) {
    log::warn(kLog, "Failed to remove the tunnel routes left by an earlier run: {}", routes.error());
  } else if (routes.value() > 0) {
    log::info(kLog, "Removed {} tunnel route(s) left by an earlier run", routes.value());
  }
}

std::shared_ptr<vpn::VpnManager> build_vpn_manager(std::shared_ptr<adapters::wg::WireGuardAdapter> wireguard) {
  return std::make_shared<vpn::VpnManager>(std::move(wireguard));
}

common::Result<platform::Backend> platform_backend() {
  if (auto backend = platform::selected_backend()) return *backend;
  return common::Error(fmt::format("Unknown platform backend '{}' in {} (expected \"standin\" or \"linux\")",
                                   platform::backend_setting_text(), platform::kBackendVariable));
}

common::Status set_up_own_traffic(const common::config::ClientdConfig& config) {
  auto backend = platform_backend();
  if (!backend.ok()) return std::move(backend).error();
  std::string why;
  const std::optional<platform::SocketMark> mark = platform::socket_mark_setting(&why);
  if (!mark) {
    const char* text = std::getenv(platform::kSocketMarkVariable);
    return common::Error(fmt::format("Bad firewall mark '{}' in {}: {} (expected VALUE or VALUE/MASK, e.g. \"0x{:08x}/0x{:08x}\")",
                                     text != nullptr ? text : "", platform::kSocketMarkVariable, why,
                                     platform::kDefaultSocketMark.value, platform::kDefaultSocketMark.mask));
  }
  if (backend.value() != platform::Backend::Linux) {
    platform::set_own_socket_mark(std::nullopt);
    return {};
  }
  platform::set_own_socket_mark(*mark);
  // The gateway's ports, and the one of a server address that names none.
  constexpr std::uint16_t kHttpsPort = 443;
  std::vector<std::uint16_t> ports{kHttpsPort};
  if (auto settings = GatewayClientConfig::from_config(config); settings.ok()) {
    for (const auto& address : settings->addresses) ports.push_back(address.port_or_default());
  }
  adapters::firewall::nft::admit_own_traffic(*mark, ports);
  // A server's API port joins them for as long as a channel to it lives.
  api::set_own_port_admission([](std::uint16_t port) -> std::shared_ptr<void> {
    auto admitted = adapters::firewall::nft::admit_own_gateway_port(port);
    if (!admitted.ok()) {
      log::warn(kLog, "The daemon's own connections to port {} are not admitted: {}", port, admitted.error().message());
      return nullptr;
    }
    return std::move(admitted).value();
  });
  log::info(kLog, "The daemon's own provider traffic carries the firewall mark 0x{:08x}/0x{:08x}", mark->value,
            mark->mask);
  return {};
}

common::Result<std::unique_ptr<killswitch::FirewallAdapter>> open_firewall() {
  auto backend = platform_backend();
  if (!backend.ok()) return std::move(backend).error();
  const bool linux_backend = backend.value() == platform::Backend::Linux;
  // On Linux what the engine records is in force only while its table is
  // (a reboot takes the table, not the engine's file): the log says which.
  std::function<bool()> in_force;
  if (linux_backend) in_force = [] { return adapters::firewall::nft::nft_table_present(); };
  auto firewall = adapters::firewall::wfp::open_wfp_engine(linux_backend ? adapters::firewall::wfp::Enforcement::Nftables
                                                                         : adapters::firewall::wfp::Enforcement::Wfp,
                                                           true, std::move(in_force));
  if (!firewall.ok() || !linux_backend) return firewall;
  if (auto enforced = adapters::firewall::nft::enable_nft_enforcement(); !enforced.ok()) {
    return std::move(enforced).error();
  }
  return firewall;
}

std::shared_ptr<api::DnsResolver> build_dns_resolver(boost::asio::any_io_executor executor) {
  auto resolver = api::DnsResolver::create(std::move(executor), [] { return platform::upstream_resolvers(); });
  // The table in force admits the daemon's queries to the new resolvers before the first goes out.
  resolver->set_servers_changed([](const std::vector<std::string>& servers) {
    if (auto admitted = adapters::firewall::nft::admit_own_resolvers(servers); !admitted.ok()) {
      log::error(kLog, "Failed to let the daemon's lookups through the kill switch to the resolvers now in use: {}",
                 admitted.error().chain_text());
    }
  });
  return resolver;
}

std::shared_ptr<api::GatewayAddressBook> open_address_book(const std::vector<client_common::GatewayAddress>& addresses,
                                                           std::shared_ptr<api::DnsResolver> resolver) {
  std::vector<std::string> hosts;
  for (const auto& address : addresses) hosts.push_back(address.host());
  api::GatewayAddressBook::Lookup lookup;
  std::function<void()> cancel;
  if (resolver) {
    lookup = [resolver](const std::string& host, std::uint16_t, std::function<void(api::PendingLookup::Answer)> done) {
      resolver->resolve(host, std::move(done));
    };
    cancel = [resolver] { resolver->stop(); };
  }
  return std::make_shared<api::GatewayAddressBook>(client_common::data_dir() / "gateway-addresses.json",
                                                   std::move(hosts), std::move(lookup), std::move(cancel));
}

boost::asio::awaitable<LookupsBeforeBlocking> look_up_before_blocking(
    const std::vector<client_common::GatewayAddress>& addresses, std::shared_ptr<api::GatewayAddressBook> book,
    std::chrono::milliseconds limit) {
  struct Running {
    std::string host;
    std::shared_ptr<api::PendingLookup> lookup;
    // Set once the answer was offered and the offer told to the book's
    // observer (the kill switch's bypass): a lookup's answer is published
    // before that, and a policy that went in on the answer alone would lack
    // what the lookup found until the observer's own commit came after it.
    std::shared_ptr<std::atomic<bool>> offered;
  };
  std::vector<Running> running;
  for (const auto& address : addresses) {
    // A name with a proved address is not looked up; one with only an offer is, and its answer replaces the offer.
    if (vpn::IpAddress::parse(address.host()) || !book->kept(address.host()).empty()) continue;
    const bool again = std::any_of(running.begin(), running.end(), [&](const auto& r) { return r.host == address.host(); });
    if (again) continue;
    auto lookup = book->look_up(address.host(), address.port_or_default());
    auto offered = std::make_shared<std::atomic<bool>>(false);
    lookup->on_done([book, host = address.host(), serial = lookup->serial(), offered](const api::PendingLookup::Answer& answer) {
      if (answer.ok()) book->offer(host, answer.value(), serial);
      offered->store(true);
    });
    running.push_back(Running{address.host(), std::move(lookup), std::move(offered)});
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  const auto until = std::chrono::steady_clock::now() + limit;
  const auto all_done = [&] {
    return std::all_of(running.begin(), running.end(), [](const Running& r) { return r.offered->load(); });
  };
  while (!all_done() && std::chrono::steady_clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
  LookupsBeforeBlocking out;
  for (const auto& [host, lookup, offered] : running) {
    const auto answer = lookup->answer();
    std::string outcome;
    if (!answer) {
      outcome = fmt::format("no answer within {:.1f} s", std::chrono::duration<double>(limit).count());
    } else if (!answer->ok()) {
      outcome = answer->error().message();
    } else {
      std::string found;
      for (const auto& ip : answer->value()) found += (found.empty() ? "" : ", ") + ip.to_string();
      outcome = found.empty() ? std::string("no addresses") : "answered " + found;
    }
    out.emplace_back(host, std::move(outcome));
  }
  co_return out;
}

std::vector<killswitch::BypassEndpoint> resolve_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                                       const api::GatewayAddressBook& book) {
  return vpn::known_bypass(addresses, book).endpoints;
}

void warn_if_nothing_passable(const std::vector<client_common::GatewayAddress>& addresses,
                              const api::GatewayAddressBook& book, const LookupsBeforeBlocking& tried) {
  const vpn::AvailableBypass bypass = vpn::known_bypass(addresses, book);
  if (!bypass.endpoints.empty() || addresses.empty()) return;
  std::string names, what;
  for (const auto& address : addresses) {
    const std::string& host = address.host();
    if (names.find(host) != std::string::npos) continue;
    names += (names.empty() ? "" : ", ") + host;
    auto looked = std::find_if(tried.begin(), tried.end(), [&](const auto& t) { return t.first == host; });
    what += fmt::format("{}{}: no address proved by an earlier sign-in; {}", what.empty() ? "" : "; ", host,
                        looked != tried.end() ? "its lookup: " + looked->second
                                              : std::string("not looked up"));
  }
  log::warn(kLog,
            "The kill switch lets no connection to the gateway through yet: nothing passable is known of {} ({}). "
            "Sign-in and connect look the name up again through the kill switch; while the resolvers stay silent "
            "(a local resolver whose upstream servers cannot be read forwards nothing the kill switch blocks) they "
            "cannot reach it. The way out: turn the kill switch off (qorvane_client killswitch disable), sign in "
            "once, and turn it on again; or configure the gateway by IP address",
            names, what);
}

void follow_gateway_addresses(api::GatewayAddressBook& book, std::vector<client_common::GatewayAddress> addresses,
                              std::shared_ptr<killswitch::KillSwitch> kill_switch,
                              std::shared_ptr<vpn::VpnManager> /*vpn: the kill switch keeps the phase itself*/) {
  // The book outlives nothing it is told here; it is held by pointer to keep it free of a cycle.
  // Changes come from several threads: each bypass is read and committed as one step, so the
  // last commit holds the last state.
  auto serial = std::make_shared<std::mutex>();
  std::function<void()> follow = [book = &book, addresses = std::move(addresses), kill_switch = std::move(kill_switch),
                                  serial] {
    std::lock_guard lock(*serial);
    auto bypass = vpn::kept_bypass(addresses, *book);
    if (bypass == kill_switch->static_bypass()) return;
    if (auto st = kill_switch->replace_static_bypass(std::move(bypass)); !st.ok()) {
      log::error(kLog, "Failed to let the gateway's new addresses through the kill switch: {}", st.error().chain_text());
    }
  };
  book.set_observer(follow);
  // A change made before the observer was set (a lookup's late answer) is not lost.
  follow();
}

std::shared_ptr<killswitch::KillSwitch> build_kill_switch(std::vector<killswitch::BypassEndpoint> bypass,
                                                          std::unique_ptr<killswitch::FirewallAdapter> firewall,
                                                          killswitch::KillSwitchChoice choice,
                                                          const std::shared_ptr<vpn::VpnManager>& /*vpn*/) {
  // The daemon starts disconnected: the kill switch starts idle.
  auto kill_switch = std::make_shared<killswitch::KillSwitch>(std::move(bypass), std::move(firewall));
  if (auto configured = kill_switch->configure(choice.enabled, choice.allow_lan); !configured.ok()) {
    log::error(kLog, "Failed to configure kill switch at start-up: {}", configured.error().chain_text());
    kill_switch->keep_choice(choice);
  }
  return kill_switch;
}

// The tools run on the blocking pool: a DNS change never holds up a connection's executor.
std::unique_ptr<adapters::dns::DnsAdapter> build_dns_adapter(boost::asio::thread_pool* blocking) {
  if (platform::selected_backend() == platform::Backend::Linux) {
    auto dns = std::make_unique<adapters::dns::ResolverDns>(blocking, adapters::dns::ResolverDns::detect_mode(),
                                                            adapters::dns::kResolvConf);
    dns->restore_leftover();
    return dns;
  }
  return std::make_unique<adapters::dns::NetshDns>(blocking);
}

std::shared_ptr<grpc::Backend> build_backend(std::shared_ptr<ServiceState> state) {
  return std::make_shared<StateBackend>(std::move(state));
}

}  // namespace qorvane::clientd::app
