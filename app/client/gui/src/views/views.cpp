/*
 * Turns the daemon's client::v1 replies into view structs, and those views into compact JSON text
 * for the page. The assemble and to_*_view functions move strings out of the replies. They turn
 * empty strings and times at or below zero into empty optionals, which json_of and or_null then
 * write as null. The keys keep their insertion order, and text_of dumps the result with invalid
 * UTF-8 replaced. Every connection state other than connecting or connected shows as disconnected.
 */
#include "qorvane/gui/views.hpp"

#include <nlohmann/json.hpp>

namespace qorvane::gui {

namespace v1 = client::v1;
using Json = nlohmann::ordered_json;  // keys in insertion order

namespace {

// An empty string means absent: "" gives nullopt, and any other text is moved into the optional.
std::optional<std::string> optional_text(std::string&& text) {
  if (text.empty()) return std::nullopt;
  return std::move(text);
}

// A time of zero or below counts as unset. For example, 0 and -5 give nullopt, while 3600 stays
// 3600.
std::optional<std::int64_t> optional_time(std::int64_t seconds) {
  if (seconds > 0) return seconds;
  return std::nullopt;
}

// An unset optional becomes JSON null, so the page sees every key whether or not it holds a value.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The disconnected case breaks out to the shared return, so a value outside the three enumerators
// also reads "disconnected".
std::string_view state_text(ConnectionStateView state) {
  switch (state) {
    case ConnectionStateView::connecting:
      return "connecting";
    case ConnectionStateView::connected:
      return "connected";
    case ConnectionStateView::disconnected:
      break;
  }
  return "disconnected";
}

Json json_of(const KillSwitchView& v) {
  Json j = Json::object();
  j["enabled"] = v.enabled;
  j["allowLan"] = v.allow_lan;
  return j;
}

Json json_of(const ServerView& v) {
  Json j = Json::object();
  j["id"] = v.id;
  j["region"] = v.region;
  j["status"] = v.status;
  j["capacity"] = v.capacity;
  j["publicApiAddress"] = or_null(v.public_api_address);
  return j;
}

// Each nested object is built on its own and moved in, so the output order is daemon, connection,
// auth, account, killSwitch.
Json json_of(const Overview& v) {
  Json daemon = Json::object();
  daemon["running"] = v.daemon.running;
  daemon["version"] = v.daemon.version;
  daemon["uptimeSeconds"] = v.daemon.uptime_seconds;

  Json connection = Json::object();
  connection["state"] = state_text(v.connection.state);
  connection["serverId"] = or_null(v.connection.server_id);
  connection["assignedIp"] = or_null(v.connection.assigned_ip);
  connection["externalIp"] = or_null(v.connection.external_ip);

  Json auth = Json::object();
  auth["isLoggedIn"] = v.auth.is_logged_in;
  auth["username"] = or_null(v.auth.username);
  auth["accessExpiresAt"] = or_null(v.auth.access_expires_at);
  auth["refreshExpiresAt"] = or_null(v.auth.refresh_expires_at);

  // account stays JSON null when no account info was given, rather than becoming an object full of
  // nulls.
  Json account = nullptr;
  if (v.account) {
    const AccountView& a = *v.account;
    account = Json::object();
    account["email"] = or_null(a.email);
    account["displayName"] = or_null(a.display_name);
    account["subscriptionPlan"] = or_null(a.subscription_plan);
    account["subscriptionStatus"] = or_null(a.subscription_status);
    account["subscriptionRenewsAt"] = or_null(a.subscription_renews_at);
    account["subscriptionIsRecurring"] = a.subscription_is_recurring;
  }

  Json j = Json::object();
  j["daemon"] = std::move(daemon);
  j["connection"] = std::move(connection);
  j["auth"] = std::move(auth);
  j["account"] = std::move(account);
  j["killSwitch"] = json_of(v.kill_switch);
  return j;
}

// Compact; bytes that are not UTF-8 become U+FFFD instead of failing.
std::string text_of(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace

// Every state other than Connecting and Connected, whatever its value, maps to disconnected.
ConnectionStateView to_state_view(v1::ConnectionState state) noexcept {
  switch (state) {
    case v1::ConnectionState::Connecting:
      return ConnectionStateView::connecting;
    case v1::ConnectionState::Connected:
      return ConnectionStateView::connected;
    default:
      return ConnectionStateView::disconnected;
  }
}

// The replies are taken by value so their strings can be moved into the view instead of copied.
Overview assemble_overview(v1::StatusResponse status, v1::GetAuthStatusResponse auth,
                           std::optional<v1::GetAccountInfoResponse> account, bool kill_switch_enabled,
                           bool kill_switch_allow_lan) {
  Overview o;
  o.daemon = DaemonView{status.running, std::move(status.version), status.uptime_seconds};
  // Without a connection block in the status, the overview keeps its default connection view.
  if (status.connection) {
    v1::ConnectionStatus& c = *status.connection;
    o.connection = ConnectionView{to_state_view(c.state), optional_text(std::move(c.server_id)),
                                  optional_text(std::move(c.assigned_ip)), optional_text(std::move(c.external_ip))};
  }
  o.auth = AuthView{auth.is_logged_in, optional_text(std::move(auth.username)), optional_time(auth.access_expires_at),
                    optional_time(auth.refresh_expires_at)};
  // The account view is set only when account info was fetched, so to_json_text writes account as
  // null otherwise.
  if (account) {
    v1::GetAccountInfoResponse& a = *account;
    o.account = AccountView{optional_text(std::move(a.email)),
                            optional_text(std::move(a.display_name)),
                            optional_text(std::move(a.subscription_plan)),
                            optional_text(std::move(a.subscription_status)),
                            optional_time(a.subscription_renews_at),
                            a.subscription_is_recurring};
  }
  o.kill_switch = KillSwitchView{kill_switch_enabled, kill_switch_allow_lan};
  return o;
}

std::vector<ServerView> to_server_views(std::vector<v1::Server> servers) {
  std::vector<ServerView> views;
  // One view per server, in the same order as the input.
  views.reserve(servers.size());
  for (v1::Server& s : servers) {
    views.push_back(ServerView{std::move(s.id), std::move(s.region), std::move(s.status), s.capacity,
                               optional_text(std::move(s.public_api_address))});
  }
  return views;
}

// Only the two expiry times are kept, each empty when the reply's value is zero or below.
LoginResultView to_login_result_view(const v1::LoginResponse& reply) {
  return LoginResultView{optional_time(reply.access_expires_at), optional_time(reply.refresh_expires_at)};
}

ConnectResultView to_connect_result_view(v1::ConnectVpnResponse reply) {
  return ConnectResultView{optional_text(std::move(reply.server_id)), optional_text(std::move(reply.assigned_ip)),
                           optional_text(std::move(reply.external_ip))};
}

std::string to_json_text(const Overview& view) { return text_of(json_of(view)); }

std::string to_json_text(const KillSwitchView& view) { return text_of(json_of(view)); }

// The login result holds just the two expiry keys, each null when unset.
std::string to_json_text(const LoginResultView& view) {
  Json j = Json::object();
  j["accessExpiresAt"] = or_null(view.access_expires_at);
  j["refreshExpiresAt"] = or_null(view.refresh_expires_at);
  return text_of(j);
}

std::string to_json_text(const ConnectResultView& view) {
  Json j = Json::object();
  j["serverId"] = or_null(view.server_id);
  j["assignedIp"] = or_null(view.assigned_ip);
  j["externalIp"] = or_null(view.external_ip);
  return text_of(j);
}

// A JSON array of server objects in the order given; an empty list gives "[]".
std::string to_json_text(const std::vector<ServerView>& views) {
  Json j = Json::array();
  for (const ServerView& v : views) j.push_back(json_of(v));
  return text_of(j);
}

}  // namespace qorvane::gui
