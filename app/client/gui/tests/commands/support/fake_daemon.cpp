/*
 * Serves a scripted ClientService over a Unix socket so the command layer's tests can talk to it
 * like a daemon. Each RPC method funnels into handle(), which records the call and its request
 * under the service mutex, copies the configured answer, optionally waits while the service is
 * held, and then returns that answer. FakeDaemon::serve() binds the listener, wraps it in a
 * connection-counting source, and runs an rpc::Server on its own io_context thread. stop() tears
 * this down in a fixed order: release held calls, stop the server and context, join the thread,
 * close the listener, then drop everything. The test thread and the server thread share the
 * recordings and answers through the mutex, and the hold flag and waiting count through atomics.
 */
#include "support/fake_daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>
#include <thread>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"

namespace qorvane::gui::test {

namespace asio = boost::asio;

// Req is taken by value, so recordings keep their own copy. The `if constexpr` chain records only
// the four request kinds whose fields tests inspect; other methods leave just their name in
// calls_.
template <class M, class Req>
FakeService::Result<M> FakeService::handle(std::string method, Req request, Answer<M> Answers::*answer) const {
  // Starts as a default success and is replaced by a copy of the configured answer while the lock
  // is held. This lets a test change answers_ afterwards without affecting a call already in
  // progress.
  Answer<M> reply = M{};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(method);
    if constexpr (std::is_same_v<Req, v1::LoginRequest>) logins_.push_back(request);
    if constexpr (std::is_same_v<Req, v1::ListServersRequest>) regions_.push_back(request.region);
    if constexpr (std::is_same_v<Req, v1::ConnectVpnRequest>) server_ids_.push_back(request.server_id);
    if constexpr (std::is_same_v<Req, v1::SetKillSwitchRequest>) kill_switch_requests_.push_back(request);
    reply = answers_.*answer;
  }
  // held_ and waiting_ are atomics and are read outside the lock. A test that calls hold() after
  // this check does not stall the call.
  if (held_) {
    ++waiting_;
    // Waiting on a 2 ms timer suspends only this coroutine. The io_context thread keeps accepting
    // and serving other calls, which is what lets waiting() count more than one held call.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (held_) {
      timer.expires_after(std::chrono::milliseconds(2));
      co_await timer.async_wait(asio::use_awaitable);
    }
    --waiting_;
  }
  // A configured error becomes the RPC's failure status. No response message is sent.
  if (!reply.ok()) co_return std::move(reply).error();
  // Success wraps the answer's value with a default-constructed second field.
  co_return rpc::Response<M>{std::move(reply).value(), {}};
}

// Each expansion defines one override that hands its method name, the moved request message and
// the matching Answers member to handle().
#define QV_FAKE_METHOD(fn, Req, Resp, name, member)                                      \
  FakeService::Result<v1::Resp> FakeService::fn(rpc::Request<v1::Req> request) const { \
    return handle<v1::Resp>(name, std::move(request.message), &Answers::member);                  \
  }

// Some Answers members differ from their method names (auth, account, kill_switch, servers,
// connect, disconnect). The last macro argument must name the member, not the method.
QV_FAKE_METHOD(status, StatusRequest, StatusResponse, "Status", status)
QV_FAKE_METHOD(login, LoginRequest, LoginResponse, "Login", login)
QV_FAKE_METHOD(logout, LogoutRequest, LogoutResponse, "Logout", logout)
QV_FAKE_METHOD(get_auth_status, GetAuthStatusRequest, GetAuthStatusResponse, "GetAuthStatus", auth)
QV_FAKE_METHOD(get_account_info, GetAccountInfoRequest, GetAccountInfoResponse, "GetAccountInfo", account)
QV_FAKE_METHOD(get_kill_switch_status, GetKillSwitchStatusRequest, GetKillSwitchStatusResponse, "GetKillSwitchStatus",
               kill_switch)
QV_FAKE_METHOD(list_servers, ListServersRequest, ListServersResponse, "ListServers", servers)
QV_FAKE_METHOD(connect_vpn, ConnectVpnRequest, ConnectVpnResponse, "ConnectVpn", connect)
QV_FAKE_METHOD(disconnect_vpn, DisconnectVpnRequest, DisconnectVpnResponse, "DisconnectVpn", disconnect)
QV_FAKE_METHOD(set_kill_switch, SetKillSwitchRequest, SetKillSwitchResponse, "SetKillSwitch", set_kill_switch)

#undef QV_FAKE_METHOD

std::vector<std::string> FakeService::calls() const {
  // Each accessor returns a copy taken under the lock, so the test can read it while the server
  // thread is still appending.
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<v1::LoginRequest> FakeService::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}
std::vector<std::string> FakeService::regions() const {
  std::lock_guard lock(mutex_);
  return regions_;
}
std::vector<std::string> FakeService::server_ids() const {
  std::lock_guard lock(mutex_);
  return server_ids_;
}
std::vector<v1::SetKillSwitchRequest> FakeService::kill_switch_requests() const {
  std::lock_guard lock(mutex_);
  return kill_switch_requests_;
}
// Clears only the recordings. The configured answers and the hold state stay as they are.
void FakeService::clear() {
  std::lock_guard lock(mutex_);
  calls_.clear();
  logins_.clear();
  regions_.clear();
  server_ids_.clear();
  kill_switch_requests_.clear();
}

// ---- FakeDaemon -------------------------------------------------------------

namespace {
// Counts the connections the listener hands to the server.
class CountingSource final : public rpc::ConnectionSource {
 public:
  explicit CountingSource(std::unique_ptr<rpc::UnixListener> listener) : listener_(std::move(listener)) {}
  // Counts only successful accepts. A failed next() is passed on to the server uncounted.
  asio::awaitable<common::Result<rpc::IncomingConnection>> next() override {
    auto connection = co_await listener_->next();
    if (connection.ok()) ++accepted;
    co_return connection;
  }
  void close() { listener_->close(); }
  // Atomic because the server thread increments it while accepted() reads it from the test thread.
  std::atomic<std::size_t> accepted{0};

 private:
  std::unique_ptr<rpc::UnixListener> listener_;
};
}  // namespace

// Declaration order matters on destruction: thread, server and source are destroyed before ioc.
// stop() has already joined the thread by then.
struct FakeDaemon::Server {
  asio::io_context ioc;
  std::unique_ptr<CountingSource> source;
  std::unique_ptr<rpc::Server> server;
  std::thread thread;
};

// socket_path_ is given no value, while the other four variables point under root or at pipe_dir.
ClientEnvironment::ClientEnvironment(const std::filesystem::path& root, const std::filesystem::path& pipe_dir)
    : program_data_("PROGRAMDATA", (root / "programdata").string()),
      app_data_("APPDATA", (root / "appdata").string()),
      pipe_dir_("QORVANE_PIPE_DIR", pipe_dir.string()),
      config_home_("XDG_CONFIG_HOME", (root / "config").string()),
      socket_path_("QORVANE_CLIENT__SOCKET_PATH", std::nullopt) {
  // write_system_config writes client.toml into programdata/qorvane, so that folder must exist
  // beforehand.
  std::filesystem::create_directories(root / "programdata" / "qorvane");
  std::filesystem::create_directories(root / "appdata");
}

// serve() binds its socket inside pipe/qorvane, and environment_ sets the pipe folder to
// dir_/pipe. The client therefore looks where the listener is.
FakeDaemon::FakeDaemon() { std::filesystem::create_directories(dir_ / "pipe" / "qorvane"); }

FakeDaemon::~FakeDaemon() { stop(); }

void FakeDaemon::write_system_config(std::string_view toml) const {
  testing::write_file(dir_ / "programdata" / "qorvane" / "client.toml", toml);
}

void FakeDaemon::serve() {
  server_ = std::make_unique<Server>();
  auto bound = rpc::UnixListener::bind(server_->ioc.get_executor(), (dir_ / "pipe" / "qorvane" / "clientd").string());
  // A bind failure, such as a socket already in use, throws with the full error chain instead of
  // serving nothing.
  if (!bound.ok()) throw std::runtime_error(bound.error().chain_text());
  server_->source = std::make_unique<CountingSource>(std::move(bound).value());
  // The server shares ownership of service_, so FakeService outlives any in-flight handler even
  // after server_ is reset.
  auto value = std::make_shared<v1::ClientServiceServer>(service_);
  server_->server = std::make_unique<rpc::Server>(server_->ioc.get_executor(), value);
  asio::co_spawn(server_->ioc, server_->server->serve(*server_->source), asio::detached);
  // The thread captures a raw Server pointer. This is valid only because stop() joins the thread
  // before server_.reset().
  server_->thread = std::thread([s = server_.get()] { s->ioc.run(); });
}

void FakeDaemon::stop() {
  if (!server_) return;
  // Releasing first lets held calls leave their timer loops instead of being cut off mid-wait.
  service_->release();
  server_->server->stop();
  server_->ioc.stop();
  if (server_->thread.joinable()) server_->thread.join();
  // Once the server's thread is gone: the listener is its thread's alone.
  server_->source->close();
  // After reset, accepted() and open_connections() report 0. A later serve() builds a fresh server
  // and count.
  server_.reset();
}

std::size_t FakeDaemon::accepted() const { return server_ ? server_->source->accepted.load() : 0; }

// Reports the server's live connection count, in contrast to the cumulative accept count above.
std::size_t FakeDaemon::open_connections() const { return server_ ? server_->server->connection_count() : 0; }

}  // namespace qorvane::gui::test
