#pragma once
// A stand-in daemon for the command layer's tests: a ClientService whose
// answers the test sets, served on the default pipe's socket under a
// temporary pipe folder. It counts the connections it accepts and records
// every call; calls can be held until the test lets them go.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::gui::test {

namespace v1 = client::v1;

template <class M>
using Answer = common::Result<M, rpc::Status>;

class FakeService final : public v1::ClientService {
 public:
  Result<v1::StatusResponse> status(rpc::Request<v1::StatusRequest> request) const override;
  Result<v1::LoginResponse> login(rpc::Request<v1::LoginRequest> request) const override;
  Result<v1::LogoutResponse> logout(rpc::Request<v1::LogoutRequest> request) const override;
  Result<v1::GetAuthStatusResponse> get_auth_status(rpc::Request<v1::GetAuthStatusRequest> request) const override;
  Result<v1::GetAccountInfoResponse> get_account_info(rpc::Request<v1::GetAccountInfoRequest> request) const override;
  Result<v1::GetKillSwitchStatusResponse> get_kill_switch_status(
      rpc::Request<v1::GetKillSwitchStatusRequest> request) const override;
  Result<v1::ListServersResponse> list_servers(rpc::Request<v1::ListServersRequest> request) const override;
  Result<v1::ConnectVpnResponse> connect_vpn(rpc::Request<v1::ConnectVpnRequest> request) const override;
  Result<v1::DisconnectVpnResponse> disconnect_vpn(rpc::Request<v1::DisconnectVpnRequest> request) const override;
  Result<v1::SetKillSwitchResponse> set_kill_switch(rpc::Request<v1::SetKillSwitchRequest> request) const override;

  // The answers (defaults: success with empty messages).
  struct Answers {
    Answer<v1::StatusResponse> status = v1::StatusResponse{};
    Answer<v1::LoginResponse> login = v1::LoginResponse{};
    Answer<v1::LogoutResponse> logout = v1::LogoutResponse{};
    Answer<v1::GetAuthStatusResponse> auth = v1::GetAuthStatusResponse{};
    Answer<v1::GetAccountInfoResponse> account = v1::GetAccountInfoResponse{};
    Answer<v1::GetKillSwitchStatusResponse> kill_switch = v1::GetKillSwitchStatusResponse{};
    Answer<v1::ListServersResponse> servers = v1::ListServersResponse{};
    Answer<v1::ConnectVpnResponse> connect = v1::ConnectVpnResponse{};
    Answer<v1::DisconnectVpnResponse> disconnect = v1::DisconnectVpnResponse{};
    Answer<v1::SetKillSwitchResponse> set_kill_switch = v1::SetKillSwitchResponse{};
  };
  // Changes the answers (under the service's lock: the server reads them on its own thread).
  template <class F>
  void answer(F change) {
    std::lock_guard lock(mutex_);
    change(answers_);
  }

  // While held, every call waits (without blocking the server) until released.
  void hold() { held_ = true; }
  void release() { held_ = false; }
  // Calls waiting right now.
  int waiting() const { return waiting_; }

  // Method names in the order the calls arrived.
  std::vector<std::string> calls() const;
  std::vector<v1::LoginRequest> logins() const;
  std::vector<std::string> regions() const;
  std::vector<std::string> server_ids() const;
  std::vector<v1::SetKillSwitchRequest> kill_switch_requests() const;
  void clear();

 private:
  template <class M, class Req>
  Result<M> handle(std::string method, Req request, Answer<M> Answers::*answer) const;

  Answers answers_;

  std::atomic<bool> held_{false};
  mutable std::atomic<int> waiting_{0};
  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<v1::LoginRequest> logins_;
  mutable std::vector<std::string> regions_;
  mutable std::vector<std::string> server_ids_;
  mutable std::vector<v1::SetKillSwitchRequest> kill_switch_requests_;
};

// The environment of the command layer's daemon connection: program data,
// user folder and configuration home under `root`, pipes under `pipe_dir`,
// no QORVANE_CLIENT__SOCKET_PATH. Create it before the command layer, so
// that it is in place before the layer's threads start and stays until they
// are gone.
class ClientEnvironment {
 public:
  ClientEnvironment(const std::filesystem::path& root, const std::filesystem::path& pipe_dir);

 private:
  testing::ScopedEnv program_data_;
  testing::ScopedEnv app_data_;
  testing::ScopedEnv pipe_dir_;
  testing::ScopedEnv config_home_;
  testing::ScopedEnv socket_path_;
};

// The fake service on the default pipe of a client environment of its own.
class FakeDaemon {
 public:
  FakeDaemon();
  ~FakeDaemon();

  const testing::TempDir& dir() const { return dir_; }
  FakeService& service() { return *service_; }
  // Writes <program data>/qorvane/client.toml.
  void write_system_config(std::string_view toml) const;

  void serve();
  void stop();
  // Connections accepted so far, and open right now.
  std::size_t accepted() const;
  std::size_t open_connections() const;

 private:
  testing::TempDir dir_;
  ClientEnvironment environment_{dir_.path(), dir_ / "pipe"};
  std::shared_ptr<FakeService> service_ = std::make_shared<FakeService>();
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace qorvane::gui::test
