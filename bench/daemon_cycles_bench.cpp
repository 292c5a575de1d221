// The daemon as a process through thousands of cycles, as fast as it answers
// (no pause of our own between calls). One cycle, each call on a connection
// of its own as the command-line client makes them:
//   connect (answered once connected), a kill-switch change while connected
//   (allow-lan on in odd cycles, off in even ones), status (must say
//   connected), the account details, disconnect, a kill-switch change while
//   disconnected (off after odd cycles, on after even ones: every other
//   connect starts with the kill switch off).
// The provider hands out 60 s access tokens, and the daemon renews a token
// with less than 300 s to run before every call that needs one: the connect
// and the account call each refresh, two refreshes a cycle.
//
// After every 1,000 cycles (QV_BENCH_STEP) it prints one line:
//   "cycles=<n> rss_kib=<VmRSS> anon_kib=<RssAnon> private_dirty_kib=<smaps_rollup>
//    refreshes=<n> failed=<n> secs=<n>"
// and at the end "cycles_done=<n> growth_kib=<rss after the last step - rss
// after the first>". Ctrl+C ends the cycles early, with a last line of figures.
// Goal: after 5,000 cycles within 1 MiB (1,024 KiB) of after 1,000.
//
//   daemon_cycles_bench            the daemon on the platform stand-ins, the
//                                  stand-in provider in this process;
//   daemon_cycles_bench --netns    the daemon on the Linux backend in a network
//                                  namespace of its own (its /etc an overlay),
//                                  the provider program and a wireguard-go peer
//                                  in another; root only (skipped otherwise).
//
// QV_BENCH_CYCLES sets the number of cycles (default 5,000), QV_BENCH_STEP
// the cycles between two lines (default 1,000), QV_BENCH_LOG the daemon's log
// filter (default: its own, info). The daemon inherits this program's
// environment (MALLOC_ARENA_MAX=2, for instance, reaches it).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/proto/client_v1.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/provider.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "qorvane/testing/tunnel_sockets.hpp"

#include "proc_status.hpp"

namespace {

namespace fs = std::filesystem;
namespace v1 = qorvane::client::v1;
using qorvane::testing::DaemonProcess;
using qorvane::testing::run_io;
using qorvane::bench::status_kib;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

long private_dirty_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Private_Dirty:", 0) == 0) return std::strtol(line.c_str() + 14, nullptr, 10);
  }
  return -1;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::strtol(v, nullptr, 10);
  return n > 0 ? n : fallback;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

template <class F>
std::string error_of(F&& call) {
  auto result = run_io(std::forward<F>(call));
  return result.ok() ? std::string() : result.error().message();
}

// One cycle; "" or what went wrong.
std::string cycle(const DaemonProcess& d, long i) {
  const bool odd = i % 2 == 1;
  std::string e = error_of([&](auto ex) {
    v1::ConnectVpnRequest request{"nl-ams-1"};
    return d.client(ex).connect_vpn(std::move(request));
  });
  if (!e.empty()) return "connect: " + e;
  e = error_of([&](auto ex) {
    v1::SetKillSwitchRequest request{true, odd};
    return d.client(ex).set_kill_switch(std::move(request));
  });
  if (!e.empty()) return "kill switch while connected: " + e;
  auto status = run_io([&](auto ex) { return d.client(ex).status(v1::StatusRequest{}); });
  if (!status.ok()) return "status: " + status.error().message();
  if (!status->message.connection || status->message.connection->state != v1::ConnectionState::Connected) {
    return "status: not connected";
  }
  e = error_of([&](auto ex) { return d.client(ex).get_account_info(v1::GetAccountInfoRequest{}); });
  if (!e.empty()) return "account: " + e;
  e = error_of([&](auto ex) { return d.client(ex).disconnect_vpn(v1::DisconnectVpnRequest{}); });
  if (!e.empty()) return "disconnect: " + e;
  e = error_of([&](auto ex) {
    v1::SetKillSwitchRequest request{!odd, false};
    return d.client(ex).set_kill_switch(std::move(request));
  });
  if (!e.empty()) return "kill switch while disconnected: " + e;
  return {};
}

// ---- the Linux backend in network namespaces ----

// In a child before its exec: standard output and error to `log` (the
// parent's unwritten stdio buffers are left alone: exec drops them).
bool to_log(const std::string& log, int mode) {
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | mode, 0644);
  return fd >= 0 && ::dup2(fd, 1) >= 0 && ::dup2(fd, 2) >= 0;
}

int run(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!to_log(log, O_APPEND)) ::_exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// A program left running, its output to `log`; ended with SIGTERM (then SIGKILL) when dropped.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& log, std::vector<std::string> env = {}) {
    pid_ = ::fork();
    if (pid_ == 0) {
      if (!to_log(log, O_TRUNC)) ::_exit(126);
      for (auto& e : env) ::putenv(e.data());
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
  }
  ~Background() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int k = 0; k < 100; ++k) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(50ms);
    }
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

 private:
  pid_t pid_ = -1;
};

// Namespaces "qvb<pid>-<role>": removed with what runs inside them when
// dropped, and those of an earlier run that was killed at the next start.
class Netns {
 public:
  explicit Netns(const std::string& role) : name_("qvb" + std::to_string(::getpid()) + "-" + role) {
    ok_ = run({"ip", "netns", "add", name_}) == 0 && exec({"ip", "link", "set", "lo", "up"}) == 0;
  }
  ~Netns() { remove(name_); }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  int exec(std::vector<std::string> argv, const std::string& log = "/dev/null") const {
    argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
    return run(argv, log);
  }

  static void remove(const std::string& name) {
    std::string pids;
    for (int round = 0; round < 2; ++round) {
      const std::string list = "/tmp/qvb-pids-" + std::to_string(::getpid());
      fs::remove(list);
      run({"ip", "netns", "pids", name}, list);
      std::istringstream in(read_text(list));
      fs::remove(list);
      for (long pid; in >> pid;) ::kill(static_cast<pid_t>(pid), round == 0 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(300ms);
    }
    run({"ip", "netns", "del", name});
  }
  // Those of runs whose process is gone.
  static void sweep() {
    std::error_code ec;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator("/run/netns", ec)) names.push_back(e.path().filename().string());
    for (const std::string& n : names) {
      if (n.rfind("qvb", 0) != 0) continue;
      const long pid = std::strtol(n.c_str() + 3, nullptr, 10);
      if (pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0) remove(n);
    }
  }

 private:
  std::string name_;
  bool ok_ = false;
};

// Ctrl+C (or SIGTERM) ends the cycles early: the last figures are printed
// and everything made is removed as at the end.
std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop = true; }

constexpr const char* kApi = "203.0.113.6";
constexpr const char* kEndpoint = "203.0.113.5";

}  // namespace

int bench(bool netns) {
  const long cycles = env_number("QV_BENCH_CYCLES", 5000);
  const long step = env_number("QV_BENCH_STEP", 1000);
  qorvane::testing::TempDir tmp;
  std::unique_ptr<qorvane::testing::TestProvider> provider;
  std::unique_ptr<Netns> client_ns, gateway_ns;
  std::vector<std::unique_ptr<Background>> servers;
  DaemonProcess d;
  if (const char* level = std::getenv("QV_BENCH_LOG")) d.set_env("QORVANE_LOG", level);
  const fs::path provider_log = tmp / "provider.log";

  if (!netns) {
    qorvane::testing::ProviderOptions options;
    options.ca_dir = tmp.path();
    options.access_lifetime = 60s;
    provider = std::make_unique<qorvane::testing::TestProvider>(std::move(options));
    qorvane::testing::write_file(d.config_file(),
                                 qorvane::testing::provider_config(provider->ca_path(), provider->address()));
  } else {
    if (::geteuid() != 0) {
      std::printf("skipped: the namespace run needs root\n");
      return 0;
    }
    if (!fs::exists("/usr/bin/wireguard-go")) {
      std::printf("skipped: no /usr/bin/wireguard-go\n");
      return 0;
    }
    // The tunnels' control sockets go to a /run/wireguard of this run's own,
    // never the machine's (where an installed daemon keeps its own tunnel's).
    if (std::string isolated = qorvane::testing::isolate_tunnel_sockets(); !isolated.empty()) {
      std::printf("skipped: %s\n", isolated.c_str());
      return 0;
    }
    Netns::sweep();
    client_ns = std::make_unique<Netns>("client");
    gateway_ns = std::make_unique<Netns>("gateway");
    if (!client_ns->ok() || !gateway_ns->ok()) {
      std::printf("skipped: network namespaces cannot be made here\n");
      return 0;
    }
    const std::string c = client_ns->name(), g = gateway_ns->name();
    const std::string wg = "qvbg" + std::to_string(::getpid() % 100000);
    const std::string setup_log = (tmp / "setup.log").string();
    auto must = [&](int rc, const char* what) {
      if (rc != 0) {
        throw std::runtime_error(std::string("namespace set-up failed at ") + what + ":\n" + read_text(setup_log) +
                                 read_text(provider_log));
      }
    };
    // client 10.233.0.2 <-> gateway 10.233.0.1, which holds the provider and the WireGuard endpoint.
    must(run({"ip", "link", "add", "qvc0", "netns", c, "type", "veth", "peer", "name", "qvg0", "netns", g}, setup_log),
         "veth");
    must(client_ns->exec({"ip", "addr", "add", "10.233.0.2/24", "dev", "qvc0"}, setup_log), "client address");
    must(client_ns->exec({"ip", "link", "set", "qvc0", "up"}, setup_log), "client link");
    must(client_ns->exec({"ip", "route", "add", "default", "via", "10.233.0.1"}, setup_log), "client route");
    must(gateway_ns->exec({"ip", "addr", "add", "10.233.0.1/24", "dev", "qvg0"}, setup_log), "gateway address");
    must(gateway_ns->exec({"ip", "link", "set", "qvg0", "up"}, setup_log), "gateway link");
    must(gateway_ns->exec({"ip", "addr", "add", std::string(kApi) + "/32", "dev", "lo"}, setup_log), "api address");
    must(gateway_ns->exec({"ip", "addr", "add", std::string(kEndpoint) + "/32", "dev", "lo"}, setup_log),
         "endpoint address");
    servers.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", g, "/usr/bin/wireguard-go", wg}, (tmp / "gateway-wg.log").string(),
        std::vector<std::string>{"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"}));
    bool up = false;
    for (int k = 0; k < 200 && !up; ++k) {
      up = gateway_ns->exec({"wg", "show", wg}) == 0;
      if (!up) std::this_thread::sleep_for(100ms);
    }
    must(up ? 0 : 1, "wireguard-go");
    const std::string key = (tmp / "gateway.key").string();
    must(run({"sh", "-c", "umask 077 && wg genkey > '" + key + "'"}, setup_log), "key");
    must(gateway_ns->exec({"wg", "set", wg, "private-key", key, "listen-port", "51820"}, setup_log), "wg set");
    must(gateway_ns->exec({"ip", "addr", "add", "10.66.64.1/18", "dev", wg}, setup_log), "tunnel address");
    must(gateway_ns->exec({"ip", "link", "set", wg, "up"}, setup_log), "tunnel link");
    servers.push_back(std::make_unique<Background>(
        std::vector<std::string>{"ip", "netns", "exec", g, qorvane::testing::build_file(QV_TEST_PROVIDER_IN_BUILD),
                                 "--listen", kApi, "--port", "443", "--ca-dir", tmp.path().string(),
                                 "--wg-interface", wg, "--wg-endpoint", std::string(kEndpoint) + ":51820",
                                 "--wg-address", "10.66.77.5", "--access-lifetime", "60"},
        provider_log.string()));
    bool listening = false;
    for (int k = 0; k < 600 && !listening; ++k) {
      listening = read_text(provider_log).find("listening on") != std::string::npos;
      if (!listening) std::this_thread::sleep_for(100ms);
    }
    must(listening ? 0 : 1, "provider");
    qorvane::testing::write_file(d.config_file(),
                                 qorvane::testing::provider_config(tmp / "ca.pem", std::string("https://") + kApi + ":443"));
    // The daemon's /etc is an overlay of its own: the resolver file it writes stays here.
    d.set_launcher({"ip", "netns", "exec", c, "sh", "-c",
                    "o=$(mktemp -d -p \"$0\") && mkdir \"$o/upper\" \"$o/work\" && "
                    "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$o/upper,workdir=$o/work\" /etc && "
                    "exec \"$@\"",
                    d.dir().path().string()});
    d.set_env("QORVANE_PLATFORM_BACKEND", "linux");
  }

  if (!d.start() || !d.wait_ready()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", d.log().c_str());
    return 1;
  }
  {
    std::string e = error_of([&](auto ex) {
      v1::LoginRequest request{"demo@example.net", "demo-password"};
      return d.client(ex).login(std::move(request));
    });
    if (!e.empty()) {
      std::fprintf(stderr, "sign-in failed: %s\n%s\n", e.c_str(), d.log().c_str());
      return 1;
    }
  }
  // The daemon's log is read for its refreshes only at each step (it is on disk).
  auto refreshes = [&]() -> long {
    if (provider) return provider->calls("Refresh");
    return static_cast<long>(count_of(d.log(), "Access token refreshed successfully"));
  };

  std::printf("mode=%s cycles=%ld step=%ld daemon_pid=%d\n", netns ? "netns" : "stand-ins", cycles, step, d.pid());
  std::printf("cycles=0 rss_kib=%ld anon_kib=%ld private_dirty_kib=%ld\n", status_kib(d.pid(), "VmRSS"),
              status_kib(d.pid(), "RssAnon"), private_dirty_kib(d.pid()));
  std::fflush(stdout);
  const auto start = Clock::now();
  long failed = 0, in_a_row = 0, first_rss = -1, last_rss = -1;
  long done = 0;
  for (long i = 1; i <= cycles && !g_stop; ++i) {
    done = i;
    const std::string e = cycle(d, i);
    if (!e.empty()) {
      ++failed;
      if (failed <= 20) std::fprintf(stderr, "cycle %ld: %s\n", i, e.c_str());
      if (++in_a_row >= 20 || !d.running()) {
        const std::string log = d.log();
        const auto tail = log.size() > 8000 ? log.size() - 8000 : 0;
        std::fprintf(stderr, "giving up after %ld failed cycles in a row (daemon %s)\n...%s\n", in_a_row,
                     d.running() ? "running" : ("ended: " + std::to_string(d.wait_exit(1s))).c_str(),
                     log.c_str() + tail);
        // A core file the daemon left (written to its working folder, this run's temporary one).
        if (const char* keep = std::getenv("QV_BENCH_KEEP_LOG")) {
          std::error_code ec;
          for (const auto& file : fs::directory_iterator(d.dir().path(), ec)) {
            if (file.path().filename().string().rfind("core", 0) == 0) {
              fs::copy_file(file.path(), std::string(keep) + "." + file.path().filename().string(),
                            fs::copy_options::overwrite_existing, ec);
            }
          }
          fs::copy_file(d.dir() / "stderr.log", keep, fs::copy_options::overwrite_existing, ec);
        }
        return 1;
      }
      // Whatever state the failure left: back to disconnected.
      (void)error_of([&](auto ex) { return d.client(ex).disconnect_vpn(v1::DisconnectVpnRequest{}); });
    } else {
      in_a_row = 0;
    }
    if (i % step == 0 || i == cycles || g_stop) {
      const long rss = status_kib(d.pid(), "VmRSS");
      if (first_rss < 0) first_rss = rss;
      last_rss = rss;
      std::printf("cycles=%ld rss_kib=%ld anon_kib=%ld private_dirty_kib=%ld refreshes=%ld failed=%ld secs=%.0f\n", i,
                  rss, status_kib(d.pid(), "RssAnon"), private_dirty_kib(d.pid()), refreshes(), failed,
                  std::chrono::duration<double>(Clock::now() - start).count());
      std::fflush(stdout);
    }
  }
  std::printf("cycles_done=%ld growth_kib=%ld\n", done, last_rss - first_rss);
  const int status = d.interrupt_and_wait();
  if (status != 0) std::fprintf(stderr, "daemon exit %d\n%s\n", status, d.log().c_str());
  if (std::getenv("QV_BENCH_KEEP_LOG") != nullptr) {
    std::error_code ec;
    fs::copy_file(d.dir() / "stderr.log", std::getenv("QV_BENCH_KEEP_LOG"), fs::copy_options::overwrite_existing, ec);
  }
  return failed == 0 && status == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGINT, on_stop_signal);
  ::signal(SIGTERM, on_stop_signal);
  // Everything made on the way (namespaces, processes, folders) goes when bench() returns or throws.
  try {
    return bench(argc > 1 && std::string(argv[1]) == "--netns");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
