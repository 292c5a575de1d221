#pragma once
// A stand-in daemon for the client's tests: a ClientService whose answers a
// test sets, served on the pipe's socket in a temporary pipe folder, and a
// runner that starts qorvane_client against it and collects what it printed.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::cli::test {

namespace v1 = client::v1;

template <class M>
using Answer = common::Result<M, rpc::Status>;

// Answers what the test put in; records every request.
class FakeClientService final : public v1::ClientService {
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

  // Answers (defaults: success with empty messages).
  Answer<v1::StatusResponse> status_answer = v1::StatusResponse{};
  Answer<v1::LoginResponse> login_answer = v1::LoginResponse{};
  Answer<v1::LogoutResponse> logout_answer = v1::LogoutResponse{};
  Answer<v1::GetAuthStatusResponse> auth_answer = v1::GetAuthStatusResponse{};
  Answer<v1::GetAccountInfoResponse> account_answer = v1::GetAccountInfoResponse{};
  Answer<v1::GetKillSwitchStatusResponse> kill_switch_answer = v1::GetKillSwitchStatusResponse{};
  Answer<v1::ListServersResponse> servers_answer = v1::ListServersResponse{};
  Answer<v1::ConnectVpnResponse> connect_answer = v1::ConnectVpnResponse{};
  Answer<v1::DisconnectVpnResponse> disconnect_answer = v1::DisconnectVpnResponse{};
  // Unset: echo the request.
  std::optional<Answer<v1::SetKillSwitchResponse>> set_kill_switch_answer;
  // How long every call waits before it answers.
  std::chrono::milliseconds delay{0};

  // What was asked, in order: method names and the interesting requests.
  std::vector<std::string> calls() const;
  std::vector<v1::LoginRequest> logins() const;
  std::vector<std::string> connect_ids() const;
  std::vector<std::string> regions() const;
  std::vector<v1::SetKillSwitchRequest> kill_switch_requests() const;

  // Takes and leaves the lock under which the server reads the answers and
  // the delay. A client run already orders the test's changes to them (made
  // before the client starts or after it has ended) and the server's reads
  // (made while it runs), through the process and its socket; taking the same
  // lock on both sides shows that order to the thread sanitizer as well.
  void settle() const;

 private:
  boost::asio::awaitable<void> record(std::string method) const;
  // A copy of an answer, read under the lock.
  template <class T>
  T current(const T& answer) const {
    std::lock_guard lock(mutex_);
    return answer;
  }

  mutable std::mutex mutex_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<v1::LoginRequest> logins_;
  mutable std::vector<std::string> connect_ids_;
  mutable std::vector<std::string> regions_;
  mutable std::vector<v1::SetKillSwitchRequest> kill_switch_requests_;
};

// What a client run left behind.
struct RunOutput {
  int exit_status = -1;  // the exit status, or 128 + the signal
  std::string out;
  std::string err;
};

// How a run starts beyond its arguments, input and environment.
struct RunSetup {
  // Standard descriptors (0 to 2) that the client starts with closed.
  std::vector<int> closed;
  // Resource limits set before the client starts, as options of prlimit(1)
  // such as "--nofile=4".
  std::vector<std::string> limits;
};

// The qorvane_client program of this build.
const std::string& client_binary();

// A temporary world for client runs: program data, user folder, pipe folder.
class ClientWorld {
 public:
  ClientWorld();
  ~ClientWorld();

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path pipe_dir() const { return dir_ / "pipe"; }
  std::filesystem::path socket_path() const { return dir_ / "pipe" / "qorvane" / "clientd"; }
  // Writes <program data>/qorvane/client.toml.
  void write_system_config(std::string_view toml) const;

  // Serves `service` on the default pipe until the world ends.
  void serve(std::shared_ptr<FakeClientService> service);
  void stop();
  // Before a client starts and once it has ended: see FakeClientService::settle.
  void settle() const;

  // The environment of a client run (extra entries win).
  std::vector<std::string> environment(const std::map<std::string, std::string>& extra = {}) const;

  // Runs qorvane_client with `args`, standard input from `input`, standard
  // output and error captured, in a session of its own (no terminal).
  // With `reader_gone`, standard output is a pipe whose reader has closed it.
  RunOutput run(const std::vector<std::string>& args, std::string_view input = {},
                const std::map<std::string, std::string>& extra_env = {}, bool reader_gone = false,
                const RunSetup& setup = {}) const;

 private:
  testing::TempDir dir_;
  struct Server;
  std::unique_ptr<Server> server_;
};

}  // namespace qorvane::cli::test
