/*
 * Serves and calls ClientService. The server value keeps a vector of unary method objects, one per
 * path, each bound to a member function of the shared, const handler, and finds them by exact
 * path. The encoding limit is copied into every method object when the table is built, so setting
 * it rebuilds the table, while the decoding limit is only stored in the settings. The client
 * stubs, stamped out by a macro, send each request as one unary call on the channel.
 */
#include "qorvane/stubs/client_service.hpp"

#include <algorithm>
#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::client::v1 {

namespace {
// Wraps one handler member function with its path and the shared handler; of the settings only the
// encoding limit is passed, as the value it has now.
template <class Req, class Resp>
std::unique_ptr<rpc::ServerMethod> method(
    const char* path, const std::shared_ptr<const ClientService>& handler,
    boost::asio::awaitable<rpc::UnaryResult<Resp>> (ClientService::*fn)(rpc::Request<Req>) const,
    const rpc::ServiceSettings& settings) {
  return std::make_unique<stubs::UnaryMethod<ClientService, Req, Resp>>(path, handler, fn,
                                                                        settings.max_encoding_message_size);
}
}  // namespace

ClientServiceServer::ClientServiceServer(std::shared_ptr<const ClientService> handler) : handler_(std::move(handler)) {
  build_methods();
}

// Copies share the handler pointer and the settings, but each builds its own method table, since
// the unique_ptr entries cannot be copied.
ClientServiceServer::ClientServiceServer(const ClientServiceServer& other)
    : handler_(other.handler_), settings_(other.settings_) {
  build_methods();
}

ClientServiceServer::~ClientServiceServer() = default;

// No rebuild here: the method objects were built without the decoding limit.
ClientServiceServer& ClientServiceServer::max_decoding_message_size(std::size_t limit) {
  settings_.max_decoding_message_size = limit;
  return *this;
}

// Rebuild, or the method objects would keep the encoding limit they were built with.
ClientServiceServer& ClientServiceServer::max_encoding_message_size(std::size_t limit) {
  settings_.max_encoding_message_size = limit;
  build_methods();
  return *this;
}

void ClientServiceServer::build_methods() {
  const auto& h = handler_;
  const auto& s = settings_;
  methods_ = {
      method("/qorvane.client.v1.ClientService/Status", h, &ClientService::status, s),
      method("/qorvane.client.v1.ClientService/Login", h, &ClientService::login, s),
      method("/qorvane.client.v1.ClientService/Logout", h, &ClientService::logout, s),
      method("/qorvane.client.v1.ClientService/GetAuthStatus", h, &ClientService::get_auth_status, s),
      method("/qorvane.client.v1.ClientService/GetAccountInfo", h, &ClientService::get_account_info, s),
      method("/qorvane.client.v1.ClientService/GetKillSwitchStatus", h, &ClientService::get_kill_switch_status, s),
      method("/qorvane.client.v1.ClientService/ListServers", h, &ClientService::list_servers, s),
      method("/qorvane.client.v1.ClientService/ConnectVpn", h, &ClientService::connect_vpn, s),
      method("/qorvane.client.v1.ClientService/DisconnectVpn", h, &ClientService::disconnect_vpn, s),
      method("/qorvane.client.v1.ClientService/SetKillSwitch", h, &ClientService::set_kill_switch, s),
  };
}

// Linear, case-sensitive search returning null when no path matches; the pointer is owned by
// methods_ and stays valid only until the next build_methods, for example after
// max_encoding_message_size replaces the whole table.
const rpc::ServerMethod* ClientServiceServer::find_method(std::string_view path) const {
  for (const auto& m : methods_) {
    if (m->path() == path) return m.get();
  }
  return nullptr;
}

// The path is the service prefix with the stringised Method appended, so Status gives
// "/qorvane.client.v1.ClientService/Status".
#define QV_CLIENT_CALL(fn, Method, Req, Resp)                                                          \
  ClientServiceClient::Result<Resp> ClientServiceClient::fn(rpc::Request<Req> request) {               \
    return stubs::unary_call<Resp>(channel_, "/qorvane.client.v1.ClientService/" #Method, \
                                   std::move(request));                                                \
  }

QV_CLIENT_CALL(status, Status, StatusRequest, StatusResponse)
QV_CLIENT_CALL(login, Login, LoginRequest, LoginResponse)
QV_CLIENT_CALL(logout, Logout, LogoutRequest, LogoutResponse)
QV_CLIENT_CALL(get_auth_status, GetAuthStatus, GetAuthStatusRequest, GetAuthStatusResponse)
QV_CLIENT_CALL(get_account_info, GetAccountInfo, GetAccountInfoRequest, GetAccountInfoResponse)
QV_CLIENT_CALL(get_kill_switch_status, GetKillSwitchStatus, GetKillSwitchStatusRequest, GetKillSwitchStatusResponse)
QV_CLIENT_CALL(list_servers, ListServers, ListServersRequest, ListServersResponse)
QV_CLIENT_CALL(connect_vpn, ConnectVpn, ConnectVpnRequest, ConnectVpnResponse)
QV_CLIENT_CALL(disconnect_vpn, DisconnectVpn, DisconnectVpnRequest, DisconnectVpnResponse)
QV_CLIENT_CALL(set_kill_switch, SetKillSwitch, SetKillSwitchRequest, SetKillSwitchResponse)

#undef QV_CLIENT_CALL

}  // namespace qorvane::client::v1
