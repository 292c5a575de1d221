/*
 * A fake client service answers each RPC from answers set by the test and logs every call, and a
 * world serves it on a Unix socket and runs the real client binary against it as a child process.
 * Each handler stores its request fields and method name under one mutex, may wait, then returns
 * its configured answer, and the test reads the logs through copying accessors. ClientWorld::serve
 * must come before any run that needs the fake; it owns an io_context on its own thread, which
 * stop takes down in a fixed order. run starts the client with files for its standard streams and
 * a rebuilt environment, waits for it, and returns its exit status and both outputs.
 */
#include "support/fake_daemon.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <stdexcept>

#include "qorvane/testing/build_tree.hpp"

extern char** environ;

namespace qorvane::cli::test {

namespace asio = boost::asio;

namespace {
// An error in the answer passes through unchanged; a value is wrapped into a response with an
// empty second part.
template <class M>
rpc::UnaryResult<M> answer(const Answer<M>& a) {
  if (!a.ok()) return a.error();
  return rpc::Response<M>{a.value(), {}};
}
}  // namespace

// Resolved once on first use; being static, the returned reference and the c_str taken from it in
// run stay valid for the whole process.
const std::string& client_binary() {
  static const std::string path = testing::build_file(QV_CLIENT_BINARY_IN_BUILD);
  return path;
}

// The name and the delay are taken under the lock, but the wait happens after it is released, so a
// slow call never blocks other handlers or the test's readers. A delay of zero skips the timer.
asio::awaitable<void> FakeClientService::record(std::string method) const {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(method));
    wait = delay;
  }
  if (wait.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, wait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

FakeClientService::Result<v1::StatusResponse> FakeClientService::status(rpc::Request<v1::StatusRequest>) const {
  co_await record("Status");
  co_return answer(current(status_answer));
}
// The request is stored before record runs, so once "Login" appears in calls() its request is
// already in logins(); list_servers, connect_vpn and set_kill_switch keep the same order.
FakeClientService::Result<v1::LoginResponse> FakeClientService::login(rpc::Request<v1::LoginRequest> request) const {
  {
    std::lock_guard lock(mutex_);
    logins_.push_back(request.message);
  }
  co_await record("Login");
  co_return answer(current(login_answer));
}
FakeClientService::Result<v1::LogoutResponse> FakeClientService::logout(rpc::Request<v1::LogoutRequest>) const {
  co_await record("Logout");
  co_return answer(current(logout_answer));
}
FakeClientService::Result<v1::GetAuthStatusResponse> FakeClientService::get_auth_status(
    rpc::Request<v1::GetAuthStatusRequest>) const {
  co_await record("GetAuthStatus");
  co_return answer(current(auth_answer));
}
FakeClientService::Result<v1::GetAccountInfoResponse> FakeClientService::get_account_info(
    rpc::Request<v1::GetAccountInfoRequest>) const {
  co_await record("GetAccountInfo");
  co_return answer(current(account_answer));
}
FakeClientService::Result<v1::GetKillSwitchStatusResponse> FakeClientService::get_kill_switch_status(
    rpc::Request<v1::GetKillSwitchStatusRequest>) const {
  co_await record("GetKillSwitchStatus");
  co_return answer(current(kill_switch_answer));
}
FakeClientService::Result<v1::ListServersResponse> FakeClientService::list_servers(
    rpc::Request<v1::ListServersRequest> request) const {
  {
    std::lock_guard lock(mutex_);
    regions_.push_back(request.message.region);
  }
  co_await record("ListServers");
  co_return answer(current(servers_answer));
}
FakeClientService::Result<v1::ConnectVpnResponse> FakeClientService::connect_vpn(
    rpc::Request<v1::ConnectVpnRequest> request) const {
  {
    std::lock_guard lock(mutex_);
    connect_ids_.push_back(request.message.server_id);
  }
  co_await record("ConnectVpn");
  co_return answer(current(connect_answer));
}
FakeClientService::Result<v1::DisconnectVpnResponse> FakeClientService::disconnect_vpn(
    rpc::Request<v1::DisconnectVpnRequest>) const {
  co_await record("DisconnectVpn");
  co_return answer(current(disconnect_answer));
}
FakeClientService::Result<v1::SetKillSwitchResponse> FakeClientService::set_kill_switch(
    rpc::Request<v1::SetKillSwitchRequest> request) const {
  {
    std::lock_guard lock(mutex_);
    kill_switch_requests_.push_back(request.message);
  }
  co_await record("SetKillSwitch");
  // With no fixed answer the reply echoes the request, so enabling with allow_lan true reports
  // enabled with allow_lan true.
  const auto fixed = current(set_kill_switch_answer);
  if (fixed) co_return answer(*fixed);
  v1::SetKillSwitchResponse echo;
  echo.enabled = request.message.enabled;
  echo.allow_lan = request.message.allow_lan;
  co_return rpc::Response<v1::SetKillSwitchResponse>{echo, {}};
}

// Taking and dropping the mutex returns only once no handler is inside a locked section, so calls
// that already reached their lock are fully recorded afterwards.
void FakeClientService::settle() const { std::lock_guard lock(mutex_); }

// Each accessor returns a copy made under the lock, so the test can read while the server thread
// keeps appending.
std::vector<std::string> FakeClientService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<v1::LoginRequest> FakeClientService::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}
std::vector<std::string> FakeClientService::connect_ids() const {
  std::lock_guard lock(mutex_);
  return connect_ids_;
}
std::vector<std::string> FakeClientService::regions() const {
  std::lock_guard lock(mutex_);
  return regions_;
}
std::vector<v1::SetKillSwitchRequest> FakeClientService::kill_switch_requests() const {
  std::lock_guard lock(mutex_);
  return kill_switch_requests_;
}

// ---- ClientWorld ----------------------------------------------------------------

struct ClientWorld::Server {
  // Kept here as well as inside the server wrapper so settle can reach the fake.
  std::shared_ptr<const FakeClientService> service;
  // Runs only on the thread below; the listener and the server use its executor.
  asio::io_context ioc;
  std::unique_ptr<rpc::UnixListener> listener;
  std::unique_ptr<rpc::Server> server;
  std::thread thread;
};

ClientWorld::ClientWorld() {
  std::filesystem::create_directories(pipe_dir() / "qorvane");
  std::filesystem::create_directories(root() / "programdata" / "qorvane");
  std::filesystem::create_directories(root() / "appdata");
}

ClientWorld::~ClientWorld() { stop(); }

void ClientWorld::write_system_config(std::string_view toml) const {
  testing::write_file(root() / "programdata" / "qorvane" / "client.toml", toml);
}

// The listener is bound first, and a bind failure throws with the error's chain text. The serve
// coroutine is queued detached before the thread starts, so the context has work from its first
// moment; the thread holds a raw pointer, which stays valid because stop joins it before server_
// is reset.
void ClientWorld::serve(std::shared_ptr<FakeClientService> service) {
  server_ = std::make_unique<Server>();
  server_->service = service;
  auto bound = rpc::UnixListener::bind(server_->ioc.get_executor(), socket_path().string());
  if (!bound.ok()) throw std::runtime_error(bound.error().chain_text());
  server_->listener = std::move(bound).value();
  auto value = std::make_shared<v1::ClientServiceServer>(std::move(service));
  server_->server = std::make_unique<rpc::Server>(server_->ioc.get_executor(), value);
  asio::co_spawn(server_->ioc, server_->server->serve(*server_->listener), asio::detached);
  server_->thread = std::thread([s = server_.get()] { s->ioc.run(); });
}

// The server and the context are stopped, the thread joined, and only then the listener closed and
// the state freed. Without a served fake it does nothing, which lets the destructor call it in
// every case.
void ClientWorld::stop() {
  if (!server_) return;
  server_->server->stop();
  server_->ioc.stop();
  if (server_->thread.joinable()) server_->thread.join();
  // Once the server's thread is gone: the listener is its thread's alone.
  server_->listener->close();
  server_.reset();
}

void ClientWorld::settle() const {
  if (server_) server_->service->settle();
}

// Copies the test's environment into a sorted map, skipping entries without '=' and letting a
// later duplicate name win, drops every QORVANE_ variable and NO_COLOR, points PROGRAMDATA,
// APPDATA and QORVANE_PIPE_DIR into the world, then applies extra, which can replace any of them,
// as the real-daemon test does with QORVANE_PIPE_DIR.
std::vector<std::string> ClientWorld::environment(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (auto it = env.begin(); it != env.end();) {
    // The client's own configuration variables come only from the test.
    it = it->first.rfind("QORVANE_", 0) == 0 ? env.erase(it) : std::next(it);
  }
  env.erase("NO_COLOR");
  env["PROGRAMDATA"] = (root() / "programdata").string();
  env["APPDATA"] = (root() / "appdata").string();
  env["QORVANE_PIPE_DIR"] = pipe_dir().string();
  for (const auto& [k, v] : extra) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// Every run reuses the same three files under root, so each run overwrites the previous run's
// input and outputs.
RunOutput ClientWorld::run(const std::vector<std::string>& args, std::string_view input,
                           const std::map<std::string, std::string>& extra_env, bool reader_gone,
                           const RunSetup& setup) const {
  const auto in_path = root() / "stdin";
  const auto out_path = root() / "stdout";
  const auto err_path = root() / "stderr";
  testing::write_file(in_path, input);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  int closed_pipe[2] = {-1, -1};
  // With reader_gone the child's stdout is the write end of a pipe whose read end is already
  // closed, so a write raises SIGPIPE, left at its default below, and the stdout file is emptied
  // so the output read back is empty. If pipe fails, the ordinary file is used.
  if (reader_gone && ::pipe(closed_pipe) == 0) {
    ::close(closed_pipe[0]);
    posix_spawn_file_actions_adddup2(&actions, closed_pipe[1], 1);
    testing::write_file(out_path, "");
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int fd : setup.closed) posix_spawn_file_actions_addclose(&actions, fd);
  // Nothing of the test process beyond the three (a runner's pipes) reaches the client.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // No controlling terminal; the signals a client may meet start at their defaults.
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  // Limits come from prlimit(1), which sets them and starts the client.
  const char* program = setup.limits.empty() ? client_binary().c_str() : "/usr/bin/prlimit";
  std::vector<std::string> argv_text;
  if (!setup.limits.empty()) {
    argv_text.push_back(program);
    argv_text.insert(argv_text.end(), setup.limits.begin(), setup.limits.end());
    argv_text.push_back("--");
  }
  argv_text.push_back(client_binary());
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers point into argv_text and env_text, which must outlive posix_spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = environment(extra_env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Settling before the spawn and again after the wait lines the fake's recorded calls up with
  // this run.
  settle();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its copy of the write end, leaving the child as its only holder.
  if (closed_pipe[1] >= 0) ::close(closed_pipe[1]);
  if (rc != 0) throw std::runtime_error("cannot start the client");
  int wstatus = 0;
  // waitpid is repeated when a signal interrupts it, so wstatus always comes from the child.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  settle();
  RunOutput out;
  // A normal exit reports its code; a death by signal reports 128 plus the signal number, so a
  // client killed by SIGPIPE on Linux gives 141.
  out.exit_status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  out.out = testing::read_file(out_path);
  out.err = testing::read_file(err_path);
  return out;
}

}  // namespace qorvane::cli::test
