#pragma once
// A ClientService handler with fixed, recognisable answers, shared by the
// stubs tests and the interop server.

#include <atomic>
#include <string>

#include "qorvane/stubs/client_service.hpp"

namespace qorvane::client::v1::test {

// Answers:
//  - status: running, "0.2.0", uptime 42, connected to "gw-1";
//  - login: "ok" signs in (expiry 1 and -1); any other name fails with
//    UNAUTHENTICATED "Login failed: {username}";
//  - logout: empty response;
//  - get_auth_status: signed in as the value of the request's "x-user"
//    metadata; answers with the metadata "x-served-by: qorvane";
//  - get_account_info: fixed account;
//  - get_kill_switch_status: enabled, LAN blocked;
//  - list_servers: region "big" lists servers adding up to just under 4 MiB,
//    "huge" to just over; other regions three servers of that region;
//  - connect_vpn: echoes server_id (its length in decimal when longer than
//    64 bytes); "bad" fails with INVALID_ARGUMENT "Invalid server ID";
//  - disconnect_vpn: FAILED_PRECONDITION "Not connected";
//  - set_kill_switch: echoes the request.
class TestClientService : public ClientService {
 public:
  Result<StatusResponse> status(rpc::Request<StatusRequest> request) const override;
  Result<LoginResponse> login(rpc::Request<LoginRequest> request) const override;
  Result<LogoutResponse> logout(rpc::Request<LogoutRequest> request) const override;
  Result<GetAuthStatusResponse> get_auth_status(rpc::Request<GetAuthStatusRequest> request) const override;
  Result<GetAccountInfoResponse> get_account_info(rpc::Request<GetAccountInfoRequest> request) const override;
  Result<GetKillSwitchStatusResponse> get_kill_switch_status(
      rpc::Request<GetKillSwitchStatusRequest> request) const override;
  Result<ListServersResponse> list_servers(rpc::Request<ListServersRequest> request) const override;
  Result<ConnectVpnResponse> connect_vpn(rpc::Request<ConnectVpnRequest> request) const override;
  Result<DisconnectVpnResponse> disconnect_vpn(rpc::Request<DisconnectVpnRequest> request) const override;
  Result<SetKillSwitchResponse> set_kill_switch(rpc::Request<SetKillSwitchRequest> request) const override;

  mutable std::atomic<int> calls{0};
};

// The servers list_servers answers for a region.
ListServersResponse servers_for(const std::string& region);

}  // namespace qorvane::client::v1::test
