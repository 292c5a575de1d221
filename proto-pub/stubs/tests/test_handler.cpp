/*
 * Implements every ClientService call with fixed answers that tests can recognise. Each method
 * first increments the shared atomic `calls` counter. It then returns either a Response built by
 * the local `ok` helper, carrying a message and optional metadata, or an `rpc::Status` error.
 * `servers_for` builds the `list_servers` answers. For regions "big" and "huge" it grows a list of
 * roughly kilobyte-sized servers until the encoded size passes a target near 4194304 bytes, and
 * for "big" it trims the list back under that size.
 */
#include "test_handler.hpp"

#include <fmt/format.h>

namespace qorvane::client::v1::test {

namespace {
// Moves the message and metadata into an `rpc::Response`, which converts to the `UnaryResult` the
// coroutines return; default metadata is empty.
template <class M>
rpc::UnaryResult<M> ok(M message, rpc::Metadata md = {}) {
  return rpc::Response<M>{std::move(message), std::move(md)};
}
}  // namespace

ListServersResponse servers_for(const std::string& region) {
  ListServersResponse out;
  if (region == "big" || region == "huge") {
    // Each entry: 2 bytes of key and length, then a Server of about 1000 bytes.
    const std::size_t target = region == "big" ? 4194304 - 2000 : 4194304 + 2000;
    // `total` is recomputed on each pass before the push: the encoded list so far, plus the new
    // server, plus a margin of 5. The loop stops as soon as that estimate reaches `target`.
    std::size_t total = 0;
    for (int i = 0; total < target; ++i) {
      Server s{fmt::format("srv-{}", i), std::string(960, 'r'), "online", static_cast<std::uint32_t>(i), "api.example"};
      total = proto::encoded_len(out) + proto::encoded_len(s) + 5;
      out.servers.push_back(std::move(s));
    }
    // The loop can overshoot, so "big" drops trailing servers until the real encoded size is at
    // most 4194304, while "huge" keeps its excess.
    if (region == "big") {
      while (proto::encoded_len(out) > 4194304) out.servers.pop_back();
    }
    return out;
  }
  // Any other region, even an empty one, gets three servers with capacities 0, 10 and 20; "eu"
  // yields ids "eu-0", "eu-1" and "eu-2".
  for (int i = 0; i < 3; ++i) {
    out.servers.push_back(
        Server{fmt::format("{}-{}", region, i), region, "online", static_cast<std::uint32_t>(10 * i), "api.example"});
  }
  return out;
}

ClientService::Result<StatusResponse> TestClientService::status(rpc::Request<StatusRequest>) const {
  // `calls` is a mutable atomic, so these const handlers can count invocations even when called
  // concurrently.
  ++calls;
  StatusResponse r{true, "0.2.0", 42, ConnectionStatus{ConnectionState::Connected, "gw-1", "10.0.0.2", "203.0.113.7"}};
  co_return ok(std::move(r));
}

ClientService::Result<LoginResponse> TestClientService::login(rpc::Request<LoginRequest> request) const {
  ++calls;
  if (request.message.username == "ok") co_return ok(LoginResponse{1, -1});
  co_return rpc::Status(rpc::Code::Unauthenticated, "Login failed: " + request.message.username);
}

ClientService::Result<LogoutResponse> TestClientService::logout(rpc::Request<LogoutRequest>) const {
  ++calls;
  co_return ok(LogoutResponse{});
}

ClientService::Result<GetAuthStatusResponse> TestClientService::get_auth_status(
    rpc::Request<GetAuthStatusRequest> request) const {
  ++calls;
  GetAuthStatusResponse r;
  // Without an "x-user" entry the response stays at its defaults, meaning not logged in. The
  // "x-served-by" reply metadata is added in both cases.
  if (auto user = request.metadata.get("x-user")) {
    r.is_logged_in = true;
    r.username = std::string(*user);
    r.access_expires_at = 100;
    r.refresh_expires_at = 200;
  }
  rpc::Metadata md;
  md.append("x-served-by", "qorvane");
  co_return ok(std::move(r), std::move(md));
}

ClientService::Result<GetAccountInfoResponse> TestClientService::get_account_info(
    rpc::Request<GetAccountInfoRequest>) const {
  ++calls;
  co_return ok(GetAccountInfoResponse{"user@example.com", "User", "Pro", "active", 1700000000, true});
}

ClientService::Result<GetKillSwitchStatusResponse> TestClientService::get_kill_switch_status(
    rpc::Request<GetKillSwitchStatusRequest>) const {
  ++calls;
  co_return ok(GetKillSwitchStatusResponse{true, false});
}

ClientService::Result<ListServersResponse> TestClientService::list_servers(
    rpc::Request<ListServersRequest> request) const {
  ++calls;
  co_return ok(servers_for(request.message.region));
}

ClientService::Result<ConnectVpnResponse> TestClientService::connect_vpn(
    rpc::Request<ConnectVpnRequest> request) const {
  ++calls;
  const std::string& id = request.message.server_id;
  if (id == "bad") co_return rpc::Status(rpc::Code::InvalidArgument, "Invalid server ID");
  // An id longer than 64 bytes is replaced by its decimal length, so a 100-byte id comes back as
  // "100".
  ConnectVpnResponse r{id.size() > 64 ? std::to_string(id.size()) : id, "10.0.0.2", "203.0.113.7"};
  co_return ok(std::move(r));
}

ClientService::Result<DisconnectVpnResponse> TestClientService::disconnect_vpn(
    rpc::Request<DisconnectVpnRequest>) const {
  ++calls;
  // Fails on every call, whatever the request holds.
  co_return rpc::Status(rpc::Code::FailedPrecondition, "Not connected");
}

ClientService::Result<SetKillSwitchResponse> TestClientService::set_kill_switch(
    rpc::Request<SetKillSwitchRequest> request) const {
  ++calls;
  co_return ok(SetKillSwitchResponse{request.message.enabled, request.message.allow_lan});
}

}  // namespace qorvane::client::v1::test
