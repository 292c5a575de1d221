// The desktop program beside a minimal WebKitGTK program, on an Xvfb display
// of the bench's own, in interleaved rounds:
// - ready: from exec to the program's first overview call reaching a fake
//   daemon (its Status request), and to the minimal program's load end;
// - memory: resident memory of the whole process tree (the program and its
//   web processes) once idle, 3 s after ready.
// Last line: gui_ready_ratio=<x> gui_rss_ratio=<y> (medians, program / minimal).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "display.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "test_handler.hpp"

namespace {

namespace asio = boost::asio;
namespace v1 = qorvane::client::v1;
using Clock = std::chrono::steady_clock;
// Each round measures the program and then the minimal program once; the loop stops after the
// first round in which either one fails.
constexpr int kRounds = 5;
// How long measure polls for readiness before giving up; a sample that never becomes ready keeps
// ready_ms and rss_mib at -1.
constexpr auto kLimit = std::chrono::seconds(60);
constexpr auto kIdle = std::chrono::seconds(3);

// The stand-in daemon: answers as the tests' service does and notes when the first Status arrives.
class RecordingService final : public v1::ClientService {
 public:
  // Steady-clock ticks since the clock's epoch at the first Status call, or 0 while none has
  // arrived; it is written on the server thread and read on the main thread, which resets it each
  // round.
  mutable std::atomic<Clock::rep> first_status{0};

  template <class T>
  using R = v1::ClientService::Result<T>;
  R<v1::StatusResponse> status(qorvane::rpc::Request<v1::StatusRequest> r) const override {
    Clock::rep none = 0;
    // The exchange succeeds only while the value is still 0, so later Status calls in the same
    // round keep the first timestamp.
    first_status.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    return inner_.status(std::move(r));
  }
  R<v1::LoginResponse> login(qorvane::rpc::Request<v1::LoginRequest> r) const override { return inner_.login(std::move(r)); }
  R<v1::LogoutResponse> logout(qorvane::rpc::Request<v1::LogoutRequest> r) const override { return inner_.logout(std::move(r)); }
  R<v1::GetAuthStatusResponse> get_auth_status(qorvane::rpc::Request<v1::GetAuthStatusRequest> r) const override {
    return inner_.get_auth_status(std::move(r));
  }
  R<v1::GetAccountInfoResponse> get_account_info(qorvane::rpc::Request<v1::GetAccountInfoRequest> r) const override {
    return inner_.get_account_info(std::move(r));
  }
  R<v1::GetKillSwitchStatusResponse> get_kill_switch_status(
      qorvane::rpc::Request<v1::GetKillSwitchStatusRequest> r) const override {
    return inner_.get_kill_switch_status(std::move(r));
  }
  R<v1::ListServersResponse> list_servers(qorvane::rpc::Request<v1::ListServersRequest> r) const override {
    return inner_.list_servers(std::move(r));
  }
  R<v1::ConnectVpnResponse> connect_vpn(qorvane::rpc::Request<v1::ConnectVpnRequest> r) const override {
    return inner_.connect_vpn(std::move(r));
  }
  R<v1::DisconnectVpnResponse> disconnect_vpn(qorvane::rpc::Request<v1::DisconnectVpnRequest> r) const override {
    return inner_.disconnect_vpn(std::move(r));
  }
  R<v1::SetKillSwitchResponse> set_kill_switch(qorvane::rpc::Request<v1::SetKillSwitchRequest> r) const override {
    return inner_.set_kill_switch(std::move(r));
  }

 private:
  v1::test::TestClientService inner_;
};

// Reads VmRSS in KiB; substr(6) drops the "VmRSS:" key, and stol skips the padding and stops
// before " kB". Returns 0 when the file or line is missing, so a process that has just exited adds
// nothing to a tree total.
long rss_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The resident memory of `pid` and every process below it.
long tree_rss_kib(pid_t pid) {
  long total = rss_kib(pid);
  std::error_code ec;
  // Walks every thread's children list and recurses into each child. The error_code overload makes
  // a vanished process give an empty walk instead of throwing.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child;
    while (in >> child) total += tree_rss_kib(child);
  }
  return total;
}

struct Sample {
  // -1 means not measured.
  double ready_ms = -1;
  double rss_mib = -1;
};

struct Spawned {
  pid_t pid = -1;
  int out = -1;  // the child's standard output
};

// Runs `path` with no arguments and exactly `env` as its whole environment. Its stdout goes into a
// pipe and its stderr to /dev/null. If pipe2 fails, both fields stay -1; if only the spawn fails,
// pid is -1 but `out` is still open, so finish must still be called.
Spawned spawn(const std::string& path, const std::vector<std::string>& env) {
  int fds[2];
  // O_CLOEXEC keeps both pipe ends out of the child; dup2 onto fd 1 gives the child a stdout
  // without that flag.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv{const_cast<char*>(path.c_str()), nullptr};
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  Spawned s;
  if (posix_spawn(&s.pid, path.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) s.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  // After this, the child holds the only write end.
  close(fds[1]);
  s.out = fds[0];
  return s;
}

// Only the direct child gets SIGTERM; it is then reaped, which blocks until it exits.
void finish(Spawned& s) {
  if (s.pid > 0) {
    kill(s.pid, SIGTERM);
    waitpid(s.pid, nullptr, 0);
  }
  if (s.out >= 0) close(s.out);
}

// Polls `ready` every 2 ms until it yields a time or kLimit passes. The elapsed time is measured
// to the returned time, not to the poll that saw it, so the program's server-side timestamp is not
// rounded up to the poll. Memory is read kIdle later. `s` is always finished, ready or not.
Sample measure(Spawned s, Clock::time_point start, const std::function<std::optional<Clock::time_point>()>& ready) {
  Sample sample;
  const auto end = start + kLimit;
  std::optional<Clock::time_point> at;
  while (!(at = ready()) && Clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (at) {
    sample.ready_ms = std::chrono::duration<double, std::milli>(*at - start).count();
    std::this_thread::sleep_for(kIdle);
    sample.rss_mib = tree_rss_kib(s.pid) / 1024.0;
  }
  finish(s);
  return sample;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // Takes the upper middle for an even count: {1, 2, 3, 4} gives 3; an empty vector gives 0.
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  auto display = qorvane::gui::test::Display::start();
  if (!display) {
    std::fprintf(stderr, "gui_bench: Xvfb is not available\n");
    return 1;
  }
  const auto dir = display->folder();
  // Prepares the folders and an empty client.toml that the environment below points into; the
  // listener's socket is bound inside pipe/qorvane.
  std::filesystem::create_directories(dir / "pipe" / "qorvane");
  std::filesystem::create_directories(dir / "programdata");
  std::filesystem::create_directories(dir / "appdata" / "qorvane" / "qorvane" / "config");
  std::ofstream(dir / "appdata" / "qorvane" / "qorvane" / "config" / "client.toml");

  // The fake daemon runs single-threaded on `runner`, while the main thread spawns programs and
  // polls.
  asio::io_context ioc(1);
  auto listener = qorvane::rpc::UnixListener::bind(ioc.get_executor(), (dir / "pipe" / "qorvane" / "clientd").string());
  if (!listener.ok()) return 1;
  auto service = std::make_shared<RecordingService>();
  qorvane::rpc::ServerOptions options;
  options.single_threaded = true;
  qorvane::rpc::Server server(ioc.get_executor(), std::make_shared<v1::ClientServiceServer>(service), options);
  asio::co_spawn(ioc, server.serve(*listener.value()), asio::detached);
  std::thread runner([&] { ioc.run(); });

  std::vector<std::string> env{"PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1", "QORVANE_LOG=error",
                               "PROGRAMDATA=" + (dir / "programdata").string(),
                               "APPDATA=" + (dir / "appdata").string(),
                               "QORVANE_PIPE_DIR=" + (dir / "pipe").string()};
  // Adds the display's variables, skipping any that are empty.
  for (const auto& [k, v] : display->environment()) {
    if (!v.empty()) env.push_back(k + "=" + v);
  }

  std::vector<double> gui_ms, gui_mib, min_ms, min_mib;
  bool failed = false;
  for (int round = 0; round < kRounds && !failed; ++round) {
    // Cleared before each spawn, so that the readiness check sees only this round's first Status.
    service->first_status = 0;
    auto start = Clock::now();
    Sample gui = measure(spawn(qorvane::testing::build_file(QV_GUI_BINARY_IN_BUILD), env), start, [&]() -> std::optional<Clock::time_point> {
      const auto at = service->first_status.load();
      if (at == 0) return std::nullopt;
      // Rebuilds the time point from the stored tick count.
      return Clock::time_point(Clock::duration(at));
    });
    start = Clock::now();
    // Kept in a named variable because the ready check polls its `out` fd while measure, which
    // works on a copy, is running.
    Spawned minimal = spawn(qorvane::testing::build_file(QV_MINIMAL_WEBKIT_IN_BUILD), env);
    Sample base = measure(minimal, start, [&]() -> std::optional<Clock::time_point> {
      pollfd p{minimal.out, POLLIN, 0};
      char buf[64];
      // A zero timeout makes this a non-blocking check; any bytes read count as the page having
      // loaded.
      if (poll(&p, 1, 0) == 1 && read(minimal.out, buf, sizeof buf) > 0) return Clock::now();
      return std::nullopt;
    });
    // A failed round is still printed and recorded, but it ends the loop.
    if (gui.ready_ms < 0) {
      std::fprintf(stderr, "gui_bench: qorvane_client_gui made no overview call within 60 s\n");
      failed = true;
    }
    if (base.ready_ms < 0) {
      std::fprintf(stderr, "gui_bench: the minimal WebKitGTK program did not load its page within 60 s\n");
      failed = true;
    }
    std::printf("round %d: gui ready %.0f ms, %.1f MiB; minimal ready %.0f ms, %.1f MiB\n", round + 1, gui.ready_ms,
                gui.rss_mib, base.ready_ms, base.rss_mib);
    std::fflush(stdout);
    gui_ms.push_back(gui.ready_ms);
    gui_mib.push_back(gui.rss_mib);
    min_ms.push_back(base.ready_ms);
    min_mib.push_back(base.rss_mib);
  }

  server.stop();
  // The close is posted so that it runs on the io_context's thread. Together with server.stop,
  // this lets ioc.run return and `runner` be joined.
  asio::post(ioc, [&] { listener.value()->close(); });
  runner.join();
  // On failure, no medians are printed.
  if (failed) return 1;
  std::printf("gui_ready_ms=%.0f minimal_ready_ms=%.0f gui_rss_mib=%.1f minimal_rss_mib=%.1f\n", median(gui_ms),
              median(min_ms), median(gui_mib), median(min_mib));
  // Program over minimal: medians of 900 ms and 300 ms print 3.00.
  std::printf("gui_ready_ratio=%.2f gui_rss_ratio=%.2f\n", median(gui_ms) / median(min_ms),
              median(gui_mib) / median(min_mib));
  return 0;
}
