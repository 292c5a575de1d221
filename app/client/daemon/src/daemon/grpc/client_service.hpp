#pragma once
// The daemon's local control service: the ten ClientService handlers over
// the shared service state.

#include <memory>

#include "daemon/grpc/backend.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/stubs/client_service.hpp"

namespace qorvane::clientd::app {
struct ServiceState;
}

namespace qorvane::clientd::grpc {

// The daemon's version, reported by Status.
inline constexpr std::string_view DAEMON_VERSION = "0.2.0";

// The longest texts a local request may carry, far beyond any real value;
// a longer one is refused with INVALID_ARGUMENT before any work.
inline constexpr std::size_t MAX_USERNAME_BYTES = 512;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;
inline constexpr std::size_t MAX_REGION_BYTES = 128;
inline constexpr std::size_t MAX_SERVER_ID_BYTES = 1024;

// StatusResponse from the VPN manager's state and record (read in that
// order) and the time since `started_at`.
client::v1::StatusResponse build_status(std::chrono::steady_clock::time_point started_at, Backend& backend);

class DaemonClientService final : public client::v1::ClientService {
 public:
  DaemonClientService(std::shared_ptr<app::ServiceState> state, std::shared_ptr<Backend> backend);
  ~DaemonClientService() override;

  Result<client::v1::StatusResponse> status(rpc::Request<client::v1::StatusRequest> request) const override;
  Result<client::v1::LoginResponse> login(rpc::Request<client::v1::LoginRequest> request) const override;
  Result<client::v1::LogoutResponse> logout(rpc::Request<client::v1::LogoutRequest> request) const override;
  Result<client::v1::GetAuthStatusResponse> get_auth_status(
      rpc::Request<client::v1::GetAuthStatusRequest> request) const override;
  Result<client::v1::GetAccountInfoResponse> get_account_info(
      rpc::Request<client::v1::GetAccountInfoRequest> request) const override;
  Result<client::v1::GetKillSwitchStatusResponse> get_kill_switch_status(
      rpc::Request<client::v1::GetKillSwitchStatusRequest> request) const override;
  Result<client::v1::ListServersResponse> list_servers(
      rpc::Request<client::v1::ListServersRequest> request) const override;
  Result<client::v1::ConnectVpnResponse> connect_vpn(rpc::Request<client::v1::ConnectVpnRequest> request) const override;
  Result<client::v1::DisconnectVpnResponse> disconnect_vpn(
      rpc::Request<client::v1::DisconnectVpnRequest> request) const override;
  Result<client::v1::SetKillSwitchResponse> set_kill_switch(
      rpc::Request<client::v1::SetKillSwitchRequest> request) const override;

 private:
  std::shared_ptr<app::ServiceState> state_;
  std::shared_ptr<Backend> backend_;
};

}  // namespace qorvane::clientd::grpc
