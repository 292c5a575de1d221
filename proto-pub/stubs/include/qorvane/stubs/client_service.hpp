#pragma once
// The local control service qorvane.client.v1.ClientService: the handler
// interface the daemon implements, the server value it serves, and the
// client the front ends call it with.

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string_view>

#include "qorvane/proto/client_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::client::v1 {

inline constexpr std::string_view kClientServiceName = "qorvane.client.v1.ClientService";

// The ten unary operations, in declaration order. One handler object serves
// every call, from several threads at once, through a read-only reference:
// operations serialise what they must themselves.
//
// An operation runs on its connection's executor and must not block it:
// file access, waits on other threads and long computations go through
// `co_await rpc::run_blocking(request.extensions, fn)` (the server's blocking
// pool, rpc/blocking_pool.hpp); awaiting asynchronous work is fine.
class ClientService {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  virtual ~ClientService() = default;
  virtual Result<StatusResponse> status(rpc::Request<StatusRequest> request) const = 0;
  virtual Result<LoginResponse> login(rpc::Request<LoginRequest> request) const = 0;
  virtual Result<LogoutResponse> logout(rpc::Request<LogoutRequest> request) const = 0;
  virtual Result<GetAuthStatusResponse> get_auth_status(rpc::Request<GetAuthStatusRequest> request) const = 0;
  virtual Result<GetAccountInfoResponse> get_account_info(rpc::Request<GetAccountInfoRequest> request) const = 0;
  virtual Result<GetKillSwitchStatusResponse> get_kill_switch_status(
      rpc::Request<GetKillSwitchStatusRequest> request) const = 0;
  virtual Result<ListServersResponse> list_servers(rpc::Request<ListServersRequest> request) const = 0;
  virtual Result<ConnectVpnResponse> connect_vpn(rpc::Request<ConnectVpnRequest> request) const = 0;
  virtual Result<DisconnectVpnResponse> disconnect_vpn(rpc::Request<DisconnectVpnRequest> request) const = 0;
  virtual Result<SetKillSwitchResponse> set_kill_switch(rpc::Request<SetKillSwitchRequest> request) const = 0;
};

// The server value registered with the gRPC server: the shared handler and
// the message settings (request limit 4 MiB, no response limit, identity
// encoding only). Copies share the handler.
class ClientServiceServer final : public rpc::Service {
 public:
  explicit ClientServiceServer(std::shared_ptr<const ClientService> handler);
  ClientServiceServer(const ClientServiceServer& other);
  ClientServiceServer& operator=(const ClientServiceServer&) = delete;
  ~ClientServiceServer() override;

  // Limits; unset means 4 MiB for requests and none of our own for responses.
  ClientServiceServer& max_decoding_message_size(std::size_t limit);
  ClientServiceServer& max_encoding_message_size(std::size_t limit);

  std::string_view name() const override { return kClientServiceName; }
  const rpc::ServiceSettings& settings() const override { return settings_; }
  const rpc::ServerMethod* find_method(std::string_view path) const override;
  const std::shared_ptr<const ClientService>& handler() const noexcept { return handler_; }

 private:
  void build_methods();

  std::shared_ptr<const ClientService> handler_;
  rpc::ServiceSettings settings_;
  std::array<std::unique_ptr<rpc::ServerMethod>, 10> methods_;
};

// The client of ClientService over one channel (cheap to copy). Each call
// takes a request value (message and metadata) or a bare message.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class ClientServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit ClientServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  Result<StatusResponse> status(rpc::Request<StatusRequest> request);
  Result<LoginResponse> login(rpc::Request<LoginRequest> request);
  Result<LogoutResponse> logout(rpc::Request<LogoutRequest> request);
  Result<GetAuthStatusResponse> get_auth_status(rpc::Request<GetAuthStatusRequest> request);
  Result<GetAccountInfoResponse> get_account_info(rpc::Request<GetAccountInfoRequest> request);
  Result<GetKillSwitchStatusResponse> get_kill_switch_status(rpc::Request<GetKillSwitchStatusRequest> request);
  Result<ListServersResponse> list_servers(rpc::Request<ListServersRequest> request);
  Result<ConnectVpnResponse> connect_vpn(rpc::Request<ConnectVpnRequest> request);
  Result<DisconnectVpnResponse> disconnect_vpn(rpc::Request<DisconnectVpnRequest> request);
  Result<SetKillSwitchResponse> set_kill_switch(rpc::Request<SetKillSwitchRequest> request);

  Result<StatusResponse> status(StatusRequest message) {
    return status(rpc::Request<StatusRequest>{std::move(message), {}, {}});
  }
  Result<LoginResponse> login(LoginRequest message) {
    return login(rpc::Request<LoginRequest>{std::move(message), {}, {}});
  }
  Result<LogoutResponse> logout(LogoutRequest message) {
    return logout(rpc::Request<LogoutRequest>{std::move(message), {}, {}});
  }
  Result<GetAuthStatusResponse> get_auth_status(GetAuthStatusRequest message) {
    return get_auth_status(rpc::Request<GetAuthStatusRequest>{std::move(message), {}, {}});
  }
  Result<GetAccountInfoResponse> get_account_info(GetAccountInfoRequest message) {
    return get_account_info(rpc::Request<GetAccountInfoRequest>{std::move(message), {}, {}});
  }
  Result<GetKillSwitchStatusResponse> get_kill_switch_status(GetKillSwitchStatusRequest message) {
    return get_kill_switch_status(rpc::Request<GetKillSwitchStatusRequest>{std::move(message), {}, {}});
  }
  Result<ListServersResponse> list_servers(ListServersRequest message) {
    return list_servers(rpc::Request<ListServersRequest>{std::move(message), {}, {}});
  }
  Result<ConnectVpnResponse> connect_vpn(ConnectVpnRequest message) {
    return connect_vpn(rpc::Request<ConnectVpnRequest>{std::move(message), {}, {}});
  }
  Result<DisconnectVpnResponse> disconnect_vpn(DisconnectVpnRequest message) {
    return disconnect_vpn(rpc::Request<DisconnectVpnRequest>{std::move(message), {}, {}});
  }
  Result<SetKillSwitchResponse> set_kill_switch(SetKillSwitchRequest message) {
    return set_kill_switch(rpc::Request<SetKillSwitchRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::client::v1
