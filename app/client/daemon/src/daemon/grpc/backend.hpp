#pragma once
// What the local service handlers need of the authentication manager, the
// VPN manager, the kill switch and the provider API client, as one
// interface. The daemon's own implementation works on the service state
// (daemon/app/state_backend.hpp); tests put fakes in its place.

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/killswitch/kill_switch.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/proto/auth_v1.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/proto/disco_v1.hpp"

namespace qorvane::clientd::grpc {

class Backend {
 public:
  template <class T>
  using Task = boost::asio::awaitable<T>;

  virtual ~Backend() = default;

  // ---- VPN manager
  virtual vpn::VpnState vpn_state() = 0;
  virtual std::optional<vpn::ConnectionInfo> connection_info() = 0;
  // "Not connected" when disconnected; otherwise drops the tunnel and ends a
  // connect under way. Returns the generation the disconnect began.
  virtual common::Result<std::uint64_t> vpn_disconnect() = 0;
  // Whether the connection (or connect attempt) `generation` is the latest one.
  virtual bool vpn_is_current(std::uint64_t generation) = 0;
  // As vpn_disconnect, but only while `generation` is current; the
  // generation the reset began, or none when it had ended already.
  virtual std::optional<std::uint64_t> vpn_reset_attempt(std::uint64_t generation) = 0;

  // ---- gateway client cache and provider calls
  virtual Task<void> invalidate_gateway_client() = 0;
  // The cached (or a new) gateway client, then its gateway list.
  virtual Task<common::Result<disco::v1::ListGatewaysResponse>> list_gateways(std::optional<std::string> region) = 0;
  virtual Task<common::Result<client::v1::ConnectVpnResponse>> establish_connection(std::string server_id) = 0;
  virtual Task<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info() = 0;

  // ---- kill switch
  // The blocked policy after the disconnect that began `generation`; nothing
  // once a newer connect began (its own policy stays).
  virtual common::Status apply_disconnected(std::uint64_t generation) = 0;
  // The connected policy for `connection`; nothing once that connection has
  // ended (a disconnect's own policy stays).
  virtual common::Status apply_connected(const vpn::ConnectionInfo& connection) = 0;
  // Around a change of the kill switch: a blocking one looks the gateway's
  // names with no proved address up again (bounded) and lets their answer
  // through. Where the table admits the daemon's own lookups that happens
  // after the change is in force and saved; where it cannot (the stand-ins,
  // or a local stub resolver whose upstream servers cannot be read: its
  // queries out are another process's), before it, while lookups still pass.
  virtual Task<void> before_kill_switch_change(bool /*enabled*/, bool /*allow_lan*/) { co_return; }
  virtual Task<void> after_kill_switch_change(bool /*enabled*/, bool /*allow_lan*/) { co_return; }
  // Stores the choice and applies the policy of the VPN state at the moment
  // of the change.
  virtual common::Result<killswitch::KillSwitchChoice> configure_kill_switch(bool enabled, bool allow_lan) = 0;
  virtual killswitch::KillSwitchChoice kill_switch_status() = 0;

  // ---- authentication manager
  virtual Task<common::Result<qorvane::auth::v1::AuthTokens>> login(std::string username, std::string password) = 0;
  virtual Task<common::Status> clear_auth_state() = 0;
  virtual Task<std::optional<client_common::AuthState>> auth_state() = 0;
};

}  // namespace qorvane::clientd::grpc
