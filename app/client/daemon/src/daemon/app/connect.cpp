#include "daemon/app/connect.hpp"

#include "adapters/dns/dns_adapter.hpp"
#include "api/address_book.hpp"
#include "api/gateway_connect.hpp"
#include "daemon/app/gateway_cache.hpp"
#include "daemon/app/stopping.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "daemon/vpn/endpoint_resolution.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "qorvane/client_common/endpoints.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::daemon::app";
constexpr std::size_t kMaxServerIdLength = 2048;

// Undoes a connect attempt that did not finish. Armed until the tunnel is up
// with its policy and DNS; a request dropped while armed (its caller went
// away) is rolled back by the destructor, so no attempt stays Connecting.
class Rollback {
 public:
  Rollback(ServiceState& state, std::uint64_t attempt) : state_(state), attempt_(attempt) {}
  Rollback(const Rollback&) = delete;
  Rollback& operator=(const Rollback&) = delete;
  ~Rollback() {
    if (!armed_) return;
    log::warn(kLog, "Connect request ended before it finished; rolling back");
    run();
  }

  void disarm() { armed_ = false; }

  // The flow's change of the policy alone is in force (the gateway
  // connections kept from before it stay, see after_policy_commit).
  void policy_changed() { block_ = true; }

  // The flow's change of the routes (the tunnel with its policy); a
  // rollback meanwhile is part of it.
  void changing_routes(RouteChange change) {
    change_ = std::move(change);
    routes_ = true;
  }
  void routes_changed() { change_.end(); }

  // Rolls back now and hands `error` on. Changing the routes back waits for
  // a token refresh on the wire to end first (at the daemon's stop, within
  // the stop's limit for it); changing the policy alone back waits for
  // nothing (every policy admits the daemon's own connections: it cuts no
  // refresh). Armed until then, so that a request dropped during that wait
  // still rolls back.
  boost::asio::awaitable<common::Error> fail(common::Error error) {
    if (const auto* kind = error.find<ConnectRefusal>(); kind && *kind == ConnectRefusal::DaemonStopping) {
      log::info(kLog, "Daemon stopping; rolling back the connect under way");
    }
    if (!change_ && routes_) change_ = co_await RouteChange::begin(state_);
    // Ended by a disconnect meanwhile: whatever failed with it (a call whose
    // connection the disconnect dropped, the record of a newer attempt), the
    // answer says what happened.
    if (const auto* kind = error.find<ConnectRefusal>(); !(kind && *kind == ConnectRefusal::DaemonStopping)) {
      if (auto ended = state_.vpn->check_current(attempt_); !ended.ok()) error = std::move(ended).error();
    }
    armed_ = false;
    run();
    change_.end();
    co_return error;
  }

 private:
  void run() {
    // A disconnect that ended the attempt has taken everything down itself.
    const std::optional<std::uint64_t> reset = state_.vpn->reset_attempt(attempt_);
    // Routes changed back strand the connections made over them; a policy
    // changed back strands none of the daemon's own (after_policy_commit).
    if (reset && routes_) drop_gateway_connections(state_);
    if (!reset || !block_) return;
    // The blocked policy, unless a newer connect began meanwhile.
    if (auto st = state_.kill_switch->apply_disconnected(state_.vpn->while_current(*reset));
        !st.ok() && state_.vpn->is_current(*reset)) {
      log::error(kLog, "Failed to restore the blocked kill switch state after a failed connect: {}",
                 st.error().message());
    }
    if (!routes_) after_policy_commit(state_);
  }

  ServiceState& state_;
  const std::uint64_t attempt_;
  bool armed_ = true;
  bool block_ = false;
  bool routes_ = false;
  // From changing_routes on the routes lead into the tunnel: a rollback
  // changes them back. A request dropped midway (the daemon stopping) rolls
  // back without waiting for a refresh.
  RouteChange change_;
};

common::Error refresh_wait_error(std::chrono::milliseconds limit) {
  return common::Error(fmt::format(
      "Connect gave up after {} s waiting for a token refresh in progress to end; nothing was changed, try again",
      std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
}

}  // namespace

common::Result<GatewayAssignment> read_gateway_assignment(const gateway::v1::ConnectVpnResponse& reply) {
  if (!reply.wg_config) return common::Error("No WireGuard config in response");
  const gateway::v1::WireGuardConfig& wg = *reply.wg_config;
  if (wg.address.size() != 4) return common::Error("Invalid IP address length");
  GatewayAssignment out;
  out.assigned_ip = vpn::Ipv4Address(static_cast<std::uint8_t>(wg.address[0]), static_cast<std::uint8_t>(wg.address[1]),
                                     static_cast<std::uint8_t>(wg.address[2]), static_cast<std::uint8_t>(wg.address[3]));
  out.gateway_public_key.assign(wg.pubkey.begin(), wg.pubkey.end());
  out.endpoint_host = wg.endpoint_address;
  out.endpoint_port = static_cast<std::uint16_t>(wg.endpoint_port & 0xFFFFu);
  return out;
}

boost::asio::awaitable<common::Result<client::v1::ConnectVpnResponse>> establish_connection(ServiceState& state,
                                                                                            std::string server_id) {
  ConnectOptions options;
  co_return co_await establish_connection(state, std::move(server_id), std::move(options));
}

boost::asio::awaitable<common::Result<client::v1::ConnectVpnResponse>> establish_connection(
    ServiceState& state, std::string server_id, ConnectOptions options) {
  // Anyone on the machine can ask for a connect: keep what one request can make us log and look up small.
  if (server_id.size() > kMaxServerIdLength) co_return common::Error("Invalid server ID: too long");
  // From the daemon's stop on, every wait below ends at once (unless_stopped)
  // and the attempt rolls back.
  if (state.stopping.is_cancelled()) co_return daemon_stopping();

  // A disconnect (or a lost tunnel's end) under way is waited for: the
  // checks below see the state it leaves, and no attempt begins while its
  // steps run, so they never meet an attempt newer than the connection they end.
  auto end_wait = state.connection_end_mutex.lock();
  std::optional<common::AsyncMutex::Guard> end_guard = co_await unless_stopped(state.stopping, std::move(end_wait));
  if (!end_guard) co_return daemon_stopping();

  // 1. A connect under way or a tunnel up is told first (begin_connect checks again).
  if (state.vpn->state() != vpn::VpnState::Disconnected) co_return common::Error("Already connected or connecting");
  // Nobody signed in: refused before anything changes (the firewall above all).
  if (auto signed_in = co_await state.auth->check_signed_in(); !signed_in.ok()) {
    co_return std::move(signed_in).error();
  }

  // 1-3. State check, key pair and Connecting in one step.
  auto attempt = state.vpn->begin_connect(server_id);
  end_guard.reset();
  if (!attempt) co_return common::Error("Already connected or connecting");
  // The wait for a token refresh on the wire before the change of the routes below.
  const auto refresh_deadline = std::chrono::steady_clock::now() + options.refresh_wait;
  Rollback rollback(state, attempt->id);
  // Every later change of shared state belongs to this attempt: once a
  // disconnect has ended it, the change is not made.
  const auto current = state.vpn->while_current(attempt->id);

  // 4. The gateway address, parsed once here.
  std::optional<client_common::GatewayAddress> gateway_address;
  if (!server_id.empty()) {
    std::optional<std::string> text = client_common::normalize_endpoint(server_id);
    if (!text) {
      auto client = co_await or_stopped(state.stopping, gateway_client(state));
      if (!client.ok()) co_return co_await rollback.fail(std::move(client).error());
      auto list = co_await or_stopped(state.stopping, client->list_gateways(std::nullopt, std::nullopt));
      if (!list.ok()) co_return co_await rollback.fail(std::move(list).error());
      text = client_common::find_gateway_endpoint(list->gateways, server_id);
      if (!text) co_return co_await rollback.fail(common::Error(fmt::format("Unknown gateway ID: {}", server_id)));
    }
    auto parsed = client_common::GatewayAddress::parse(std::move(*text));
    if (!parsed.ok()) {
      co_return co_await rollback.fail(common::Error(fmt::format("Invalid server ID: {}", parsed.error().message())));
    }
    // The bearer token goes only over TLS to a server the configured CA vouches for.
    if (!parsed->is_https()) {
      co_return co_await rollback.fail(common::Error(
          fmt::format("Invalid server ID: {} (the gateway address must use https)", parsed.value())));
    }
    gateway_address = std::move(parsed).value();
  }

  // 5. Let the gateway through: API ports over TCP, then the WireGuard port over UDP.
  // A host name is taken at the addresses the policy lets through (those a
  // handshake proved, else the last answer offered) without waiting on a
  // lookup; only a name with none is looked up (its queries marked, through
  // the table) for a bounded time (a stop ends the wait).
  const std::vector<client_common::GatewayAddress> bypass_addresses =
      gateway_address ? std::vector<client_common::GatewayAddress>{*gateway_address} : state.gateway_settings.addresses;
  std::optional<vpn::Resolver> looked_up = co_await unless_stopped(
      state.stopping, vpn::known_or_looked_up(state.gateway_settings.address_book, bypass_addresses, options.resolver));
  if (!looked_up) co_return co_await rollback.fail(daemon_stopping());
  const vpn::Resolver resolver = std::move(*looked_up);
  auto api_bypass = vpn::resolve_gateway_endpoints(bypass_addresses, std::nullopt, vpn::BypassProtocol::Tcp,
                                                   resolver);
  if (!api_bypass.ok()) co_return co_await rollback.fail(std::move(api_bypass).error());
  auto wg_bypass = vpn::resolve_gateway_endpoints(bypass_addresses, vpn::WIREGUARD_PORT, vpn::BypassProtocol::Udp,
                                                  resolver);
  if (!wg_bypass.ok()) co_return co_await rollback.fail(std::move(wg_bypass).error());
  std::vector<vpn::BypassEndpoint> bypass = std::move(api_bypass).value();
  bypass.insert(bypass.end(), wg_bypass->begin(), wg_bypass->end());
  // The connect's phase moves on whatever the choice; with the kill switch
  // on, its policy goes in at once (it admits the daemon's own connections,
  // a refresh on the wire among them, so it waits for none), and the gateway
  // connections kept from before carry the calls below as with the kill
  // switch off (unless the firewall needs fresh ones, see after_policy_commit).
  if (auto st = state.kill_switch->apply_connecting(std::move(bypass), current); !st.ok()) {
    rollback.policy_changed();
    co_return co_await rollback.fail(std::move(st).error());
  }
  rollback.policy_changed();
  after_policy_commit(state);

  // 6. The client that carries the connect call.
  std::optional<api::GatewayClient> client;
  if (server_id.empty()) {
    auto cached = co_await or_stopped(state.stopping, gateway_client(state));
    if (!cached.ok()) co_return co_await rollback.fail(std::move(cached).error());
    client.emplace(std::move(cached).value());
  } else {
    if (!gateway_address) co_return co_await rollback.fail(common::Error("Invalid server ID"));
    log::debug(kLog, "Creating uncached gateway client: address={}", *gateway_address);
    auto fresh = co_await or_stopped(state.stopping, api::connect_to_gateway(state.gateway_settings, *gateway_address));
    if (!fresh.ok()) co_return co_await rollback.fail(std::move(fresh).error());
    client.emplace(std::move(fresh).value());
  }

  // 7. The access token.
  auto token = co_await or_stopped(state.stopping, state.auth->valid_access_token());
  if (!token.ok()) co_return co_await rollback.fail(std::move(token).error());

  // 8. The remote ConnectVpn, only while this attempt is current: the
  // provider admits the key of each such call, and one admitted for an
  // ended attempt after the next attempt's would lead the assigned address
  // to a key that no tunnel holds.
  if (auto st = state.vpn->check_current(attempt->id); !st.ok()) co_return co_await rollback.fail(std::move(st).error());
  gateway::v1::ConnectVpnRequest request;
  request.public_key = attempt->public_key;
  common::Result<gateway::v1::ConnectVpnResponse> reply = common::Error("ConnectVpn not made");
  if (options.connect_call) {
    reply = co_await or_stopped(state.stopping, options.connect_call(*client, std::move(request), std::move(token).value()));
  } else {
    reply = co_await or_stopped(state.stopping, client->connect_vpn(std::move(request), std::move(token).value()));
  }
  if (!reply.ok()) co_return co_await rollback.fail(std::move(reply).error());

  // 9. The reply.
  auto assignment = read_gateway_assignment(reply.value());
  if (!assignment.ok()) co_return co_await rollback.fail(std::move(assignment).error());
  const vpn::Ipv4Address assigned = assignment->assigned_ip;
  const std::uint16_t port = assignment->endpoint_port;
  const std::string endpoint_host = assignment->endpoint_host;
  // The endpoint's name: a fresh lookup (through the kill switch's table),
  // the addresses a tunnel through them proved when it fails or is slow.
  auto endpoint_ip = co_await or_stopped(
      state.stopping, vpn::find_peer_endpoint(state.gateway_settings.address_book, endpoint_host, port,
                                              options.resolver));
  if (!endpoint_ip.ok()) co_return co_await rollback.fail(std::move(endpoint_ip).error());

  // 10-13. The change of the routes, from the narrowing of the policy to the
  // WireGuard endpoint on: it waits for a token refresh on the wire to end
  // (within the connect's limit: past it the connect fails rather than cut
  // the refresh), and no refresh starts until the tunnel is up with its
  // policy (one made in between would be held by the narrowed policy).
  auto change = co_await unless_stopped(state.stopping, RouteChange::begin_by(state, refresh_deadline));
  if (!change) co_return co_await rollback.fail(daemon_stopping());
  if (!*change) co_return co_await rollback.fail(refresh_wait_error(options.refresh_wait));
  rollback.changing_routes(std::move(**change));

  // 10. Narrow the exception to the WireGuard endpoint.
  state.vpn->set_peer_endpoint(endpoint_host, endpoint_ip.value(), port, attempt->id);
  if (auto info = state.vpn->connection_info()) {
    if (auto st = state.kill_switch->apply_connecting_from_info(*info, current); !st.ok()) {
      co_return co_await rollback.fail(std::move(st).error());
    }
  }

  // 11. The tunnel.
  if (auto st = state.vpn->connect_tunnel(server_id, assigned, std::move(assignment->gateway_public_key), endpoint_host,
                                          endpoint_ip.value(), port, attempt->id);
      !st.ok()) {
    log::error(kLog, "WireGuard connection setup failed after gateway connect: {}", st.error().message());
    co_return co_await rollback.fail(std::move(st).error());
  }
  // The gateway connections made before the tunnel (the authentication
  // manager's among them) are routed into it now and dead: dropped at once,
  // so that no call (a token refresh above all) waits on one, and nothing
  // queued on one reaches the provider when the routes change back.
  drop_gateway_connections(state);

  // 12. The connection record.
  log::info(kLog, "WireGuard connection established; collecting connection info");
  auto info = state.vpn->connection_info();
  if (!info) {
    // Only a disconnect clears the record, and it has already taken everything down.
    rollback.disarm();
    co_return common::Error("VPN connection info missing after connect");
  }
  log::debug(kLog, "Connection info available after connect: interface={}, endpoint={}:{}, assigned_ip={}",
             info->interface, info->endpoint, info->endpoint_port, info->assigned_ip.to_string());

  // 13. The connected policy.
  log::debug(kLog, "Applying connected kill switch state");
  if (auto st = state.kill_switch->apply_connected(*info, current); !st.ok()) {
    log::error(kLog, "Failed to apply connected kill switch state: {}", st.error().message());
    co_return co_await rollback.fail(std::move(st).error());
  }
  log::debug(kLog, "Connected kill switch state applied");
  // A stop meanwhile: the tunnel goes again before its DNS is set.
  if (state.stopping.is_cancelled()) co_return co_await rollback.fail(daemon_stopping());
  rollback.routes_changed();

  // 14. The tunnel DNS.
  if (assigned.is_unspecified()) {
    log::error(kLog, "Gateway returned unspecified assigned IP after connect");
    co_return co_await rollback.fail(common::Error("VPN assigned IP not available"));
  }
  const std::string dns_server = killswitch::vpn_dns_server(assigned).to_string();
  log::debug(kLog, "Configuring VPN DNS: interface={}, server={}", info->interface, dns_server);
  {
    auto dns_guard = co_await state.dns_mutex.lock();
    // A disconnect holds the DNS lock from its revert to the tunnel's removal:
    // checked here, the attempt's DNS is set either before that revert or not at all.
    if (auto st = state.vpn->check_current(attempt->id); !st.ok()) co_return co_await rollback.fail(std::move(st).error());
    std::vector<std::string> servers = {dns_server};
    auto configured = co_await state.dns->configure(info->interface, std::move(servers));
    if (!configured.ok()) {
      log::error(kLog, "Failed to configure VPN DNS: interface={}, server={}, error={}", info->interface, dns_server,
                 configured.error().message());
      // Reverted while the interface is still there, then the tunnel goes.
      auto reverted = co_await state.dns->revert(info->interface);
      (void)reverted;  // revert logs its own failure
      co_return co_await rollback.fail(std::move(configured).error());
    }
  }
  log::debug(kLog, "VPN DNS configured successfully");
  rollback.disarm();

  // 15. Drop the client made before the tunnel existed.
  const client_common::GatewayAddress probe_address = client->address;
  log::info(kLog, "VPN connected; invalidating cached gateway client before post-connect API calls: address={}",
            probe_address);
  co_await invalidate_gateway_client(state);
  client.reset();

  // 16. The external address, through the tunnel.
  ProbeOps probe_ops = std::move(options.probe);
  const std::optional<std::uint64_t> probe_attempt = attempt->id;
  std::optional<std::optional<std::string>> probed = co_await unless_stopped(
      state.stopping, probe_external_ip(state, probe_address, std::move(probe_ops), probe_attempt));
  // 17. The answer is decided under the lock a disconnect (or a lost
  // tunnel's end) holds from its start to its end: one that began before
  // this point has taken the tunnel down by now, and the connect says so,
  // whatever the probe found (a fetch made once the routes were back went
  // outside the tunnel); one that comes later ends a connection that has
  // answered. A tunnel reported lost is over too, its end on its way.
  std::optional<common::AsyncMutex::Guard> answer_guard;
  if (probed) {
    auto answer_wait = state.connection_end_mutex.lock();
    answer_guard = co_await unless_stopped(state.stopping, std::move(answer_wait));
  }
  std::optional<common::Error> taken_back;
  if (!answer_guard || state.stopping.is_cancelled()) {
    answer_guard.reset();
    taken_back = daemon_stopping();
  } else if (auto up = state.vpn->check_up(attempt->id); !up.ok()) {
    log::info(kLog, "The connection ended before the connect answered: {}", up.error().message());
    co_return std::move(up).error();
  } else if (!state.vpn->tunnel_up(attempt->id)) {
    // A tunnel whose process died is down (its routes gone, so that the
    // probe may have asked outside it) before its loss is reported, if it
    // ever is: the connect ends it itself, under the lock.
    log::warn(kLog, "The tunnel went down before the connect answered; taking it down");
    taken_back = common::Error(std::string(vpn::ATTEMPT_ENDED));
  }
  if (taken_back) {
    // Taken back as a failed connect (at a stop, or with its tunnel down),
    // its DNS first, while the interface is still there.
    {
      auto dns_guard = co_await state.dns_mutex.lock();
      if (state.vpn->is_current(attempt->id)) {
        auto reverted = co_await state.dns->revert(info->interface);
        (void)reverted;  // revert logs its own failure
      }
    }
    co_return co_await rollback.fail(std::move(*taken_back));
  }
  answer_guard.reset();
  const std::optional<std::string> external = std::move(*probed);
  // A TLS call through the tunnel verified the gateway: the endpoint's address has proved itself.
  if (external && !vpn::IpAddress::parse(endpoint_host)) {
    api::keep_verified(state.gateway_settings.address_book, state.gateway_settings.blocking, endpoint_host,
                       endpoint_ip.value());
  }
  client::v1::ConnectVpnResponse response;
  response.server_id = server_id;
  response.assigned_ip = assigned.to_string();
  response.external_ip = external.value_or("");
  co_return response;
}

}  // namespace qorvane::clientd::app
