/*
 * Each function here carries one GUI command to the daemon. It opens its own ClientService
 * connection, makes its calls in a fixed order, and returns the first failed open or call at once
 * as an AppError. Commands with a single call go through call_once. get_overview keeps one
 * connection for several calls. login skips the typed login method and encodes its own frame, so
 * that the plain-text credentials can be overwritten early. Replies become view records through
 * the to_*_view helpers and assemble_overview.
 */
#include "client/client.hpp"

#include "qorvane/proto/codec.hpp"
#include "qorvane/sdk/daemon_client.hpp"
#include "qorvane/stubs/unary.hpp"

namespace qorvane::gui::client {

namespace v1 = qorvane::client::v1;
using sdk::AppError;
using sdk::status_to_app_error;

namespace {

// Absent and blank input both give the empty string, so the request cannot tell them apart: "  eu
// " becomes "eu" and "   " becomes "".
std::string trimmed(const std::optional<std::string>& text) {
  return text ? std::string(trim_white_space(*text)) : std::string();
}

// A command of one call: a connection of its own, the call, the connection
// dropped again before the reply is handed on.
template <class Resp, class Req>
Outcome<Resp> call_once(v1::ClientServiceClient::Result<Resp> (v1::ClientServiceClient::*method)(Req), Req request) {
  auto opened = co_await sdk::open_daemon_client();
  if (!opened.ok()) co_return std::move(opened).error();
  // `method` is a pointer to a ClientServiceClient member, applied to the open client; the request
  // is moved in, so each call_once uses up its request.
  auto reply = co_await (opened.value().*method)(std::move(request));
  // Status failures become an AppError here, so callers only pass `.error()` on unchanged.
  if (!reply.ok()) co_return status_to_app_error(std::move(reply).error());
  co_return std::move(reply.value().message);
}

}  // namespace

Outcome<Overview> get_overview() {
  auto opened = co_await sdk::open_daemon_client();
  if (!opened.ok()) co_return std::move(opened).error();
  // One connection serves all the calls below; `daemon` refers into `opened`, which lives until
  // the coroutine ends.
  v1::ClientServiceClient& daemon = opened.value();

  v1::StatusRequest status_request;
  // The three required calls run in order and the first failure ends the command: a failed Status
  // means auth and kill switch are never asked.
  auto status = co_await daemon.status(std::move(status_request));
  if (!status.ok()) co_return status_to_app_error(std::move(status).error());

  v1::GetAuthStatusRequest auth_request;
  auto auth = co_await daemon.get_auth_status(std::move(auth_request));
  if (!auth.ok()) co_return status_to_app_error(std::move(auth).error());

  v1::GetKillSwitchStatusRequest kill_switch_request;
  auto kill_switch = co_await daemon.get_kill_switch_status(std::move(kill_switch_request));
  if (!kill_switch.ok()) co_return status_to_app_error(std::move(kill_switch).error());

  // The account only adds detail: whatever stops it leaves `account` null.
  std::optional<v1::GetAccountInfoResponse> account;
  // Only a signed-in user is asked for account info, and a failed answer is dropped without an
  // error.
  if (auth.value().message.is_logged_in) {
    v1::GetAccountInfoRequest account_request;
    auto info = co_await daemon.get_account_info(std::move(account_request));
    if (info.ok()) account = std::move(info.value().message);
  }
  // `ks` refers into `kill_switch`, which is still alive at the co_return; only its two flags go
  // into the overview.
  const v1::GetKillSwitchStatusResponse& ks = kill_switch.value().message;
  co_return assemble_overview(std::move(status.value().message), std::move(auth.value().message), std::move(account),
                              ks.enabled, ks.allow_lan);
}

Outcome<std::vector<ServerView>> list_servers(std::optional<std::string> region) {
  v1::ListServersRequest request;
  request.region = trimmed(region);
  auto call = call_once<v1::ListServersResponse>(&v1::ClientServiceClient::list_servers, std::move(request));
  // The call is built first and then awaited; its error is already an AppError, so it is passed on
  // as is.
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return to_server_views(std::move(reply.value().servers));
}

Outcome<LoginResultView> login(Secret username, Secret password) {
  auto opened = co_await sdk::open_daemon_client();
  if (!opened.ok()) co_return std::move(opened).error();

  // Encoded here rather than by the client's login call, so that the request's
  // strings can be overwritten as soon as the frame exists.
  rpc::Bytes frame;
  {
    v1::LoginRequest request;
    // Only the user name is trimmed; the password is copied byte for byte, so spaces around it
    // stay part of it.
    request.username.assign(trim_white_space(username.view()));
    request.password.assign(password.view());
    frame = stubs::encode_frame(request);
    // Both strings are overwritten inside the block, before `request` is destroyed, so after this
    // only the encoded frame holds the credentials.
    wipe(request.password);
    wipe(request.username);
  }
  // Assigning an empty Secret overwrites the old buffer through Secret's move assignment, so the
  // password is gone before the round trip to the daemon, not at the end of the coroutine.
  password = Secret();
  rpc::Channel channel = opened.value().channel();
  std::string path = "/qorvane.client.v1.ClientService/Login";
  auto call = channel.unary(std::move(path), std::move(frame));
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return status_to_app_error(std::move(reply).error());
  auto decoded = proto::decode<v1::LoginResponse>(reply.value().message);
  // A reply that does not decode as LoginResponse becomes an Internal status carrying the
  // decoder's text, so it reaches the page the same way a daemon error does.
  if (!decoded.ok()) co_return status_to_app_error(rpc::Status(rpc::Code::Internal, decoded.error().text()));
  co_return to_login_result_view(decoded.value());
}

Outcome<ConnectResultView> connect(std::optional<std::string> server_id) {
  v1::ConnectVpnRequest request;
  request.server_id = trimmed(server_id);
  auto call = call_once<v1::ConnectVpnResponse>(&v1::ClientServiceClient::connect_vpn, std::move(request));
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return std::move(reply).error();
  // The whole response goes into the view conversion, unlike list_servers, which passes on only
  // its servers.
  co_return to_connect_result_view(std::move(reply.value()));
}

Outcome<void> disconnect() {
  auto call = call_once<v1::DisconnectVpnResponse>(&v1::ClientServiceClient::disconnect_vpn, v1::DisconnectVpnRequest());
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return std::move(reply).error();
  // A default Result<void, AppError> is the success value; the reply's content is discarded.
  co_return common::Result<void, AppError>();
}

Outcome<void> logout() {
  auto call = call_once<v1::LogoutResponse>(&v1::ClientServiceClient::logout, v1::LogoutRequest());
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return std::move(reply).error();
  co_return common::Result<void, AppError>();
}

Outcome<KillSwitchView> set_kill_switch(bool enabled, bool allow_lan) {
  v1::SetKillSwitchRequest request;
  request.enabled = enabled;
  request.allow_lan = allow_lan;
  auto call = call_once<v1::SetKillSwitchResponse>(&v1::ClientServiceClient::set_kill_switch, std::move(request));
  auto reply = co_await std::move(call);
  if (!reply.ok()) co_return std::move(reply).error();
  // The view is built from the daemon's reply, not from the values requested, so the page sees
  // what the daemon answered.
  co_return KillSwitchView{reply.value().enabled, reply.value().allow_lan};
}

}  // namespace qorvane::gui::client
