#pragma once
// The records the desktop program's commands answer its web page with, built
// from the daemon's replies, and their JSON: compact, keys in the order of the
// fields below (lower camel case), every key present. An optional text is
// null when the daemon sent the empty text; an optional time is null unless
// it is greater than 0. Text that is not valid UTF-8 is written with U+FFFD
// in place of the bad bytes, so writing never fails.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/proto/client_v1.hpp"

namespace qorvane::gui {

enum class ConnectionStateView { disconnected, connecting, connected };

struct DaemonView {
  bool running = false;
  std::string version;  // "" stays a string
  std::int64_t uptime_seconds = 0;
  friend bool operator==(const DaemonView&, const DaemonView&) = default;
};

struct ConnectionView {
  ConnectionStateView state = ConnectionStateView::disconnected;
  std::optional<std::string> server_id;
  std::optional<std::string> assigned_ip;
  std::optional<std::string> external_ip;
  friend bool operator==(const ConnectionView&, const ConnectionView&) = default;
};

struct AuthView {
  bool is_logged_in = false;
  std::optional<std::string> username;
  std::optional<std::int64_t> access_expires_at;
  std::optional<std::int64_t> refresh_expires_at;
  friend bool operator==(const AuthView&, const AuthView&) = default;
};

struct AccountView {
  std::optional<std::string> email;
  std::optional<std::string> display_name;
  std::optional<std::string> subscription_plan;
  std::optional<std::string> subscription_status;
  std::optional<std::int64_t> subscription_renews_at;
  bool subscription_is_recurring = false;
  friend bool operator==(const AccountView&, const AccountView&) = default;
};

struct KillSwitchView {
  bool enabled = false;
  bool allow_lan = false;
  friend bool operator==(const KillSwitchView&, const KillSwitchView&) = default;
};

struct Overview {
  DaemonView daemon;
  ConnectionView connection;
  AuthView auth;
  std::optional<AccountView> account;  // null: none obtained
  KillSwitchView kill_switch;
  friend bool operator==(const Overview&, const Overview&) = default;
};

struct ServerView {
  std::string id;
  std::string region;
  std::string status;
  std::uint32_t capacity = 0;
  std::optional<std::string> public_api_address;
  friend bool operator==(const ServerView&, const ServerView&) = default;
};

struct LoginResultView {
  std::optional<std::int64_t> access_expires_at;
  std::optional<std::int64_t> refresh_expires_at;
  friend bool operator==(const LoginResultView&, const LoginResultView&) = default;
};

struct ConnectResultView {
  std::optional<std::string> server_id;
  std::optional<std::string> assigned_ip;
  std::optional<std::string> external_ip;
  friend bool operator==(const ConnectResultView&, const ConnectResultView&) = default;
};

// State 2 "connecting", 3 "connected", anything else "disconnected".
ConnectionStateView to_state_view(client::v1::ConnectionState state) noexcept;

// The overview from the replies of Status, GetAuthStatus, GetAccountInfo
// (none: `account` null) and GetKillSwitchStatus; the texts are moved.
Overview assemble_overview(client::v1::StatusResponse status, client::v1::GetAuthStatusResponse auth,
                           std::optional<client::v1::GetAccountInfoResponse> account, bool kill_switch_enabled,
                           bool kill_switch_allow_lan);

// One view per server, in the daemon's order.
std::vector<ServerView> to_server_views(std::vector<client::v1::Server> servers);

LoginResultView to_login_result_view(const client::v1::LoginResponse& reply);
ConnectResultView to_connect_result_view(client::v1::ConnectVpnResponse reply);

// The JSON text of each reply.
std::string to_json_text(const Overview& view);
std::string to_json_text(const KillSwitchView& view);
std::string to_json_text(const LoginResultView& view);
std::string to_json_text(const ConnectResultView& view);
std::string to_json_text(const std::vector<ServerView>& views);

}  // namespace qorvane::gui
