/*
 * Test support for running network tests inside throwaway Linux network namespaces. Namespace
 * creates a namespace with `ip netns add` under a name that carries the test process's pid, runs
 * commands in it through `ip netns exec`, and on destruction ends what still runs inside it before
 * deleting it. sweep_stale_namespaces removes namespaces whose creating process has gone. Code
 * that must run inside a namespace is forked, and the child joins the namespace with setns;
 * results come back through the exit status or a pipe. probe_tcp and probe_udp classify
 * reachability as passed, refused or timed out against listeners started by serve. NamespaceTest
 * computes once per suite why the tests cannot run, and SetUp skips each test while that reason is
 * non-empty.
 */
#include "netns.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "qorvane/testing/tunnel_sockets.hpp"

// Declared so posix_spawnp can hand the test process's own environment to the spawned tools.
extern char** environ;

namespace qorvane::clientd::netns_test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Names take the shape "qvl<pid>-<role>", e.g. pid 4242 gives "qvl4242-"; sweep_stale_namespaces
// parses this shape back to find namespaces whose creator has exited.
std::string prefix() { return "qvl" + std::to_string(::getpid()) + "-"; }

// Moves the calling thread into the namespace bound at /run/netns/<name>, so it is only called in
// forked children. The descriptor can be closed right after setns because membership does not
// depend on it staying open.
bool enter(const std::string& name) {
  const int fd = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::setns(fd, CLONE_NEWNET) == 0;
  ::close(fd);
  return ok;
}

// The child exits with fn's return value, or with 121 when joining the namespace fails and fn
// never ran. Ignoring SIGPIPE makes writes to a closed peer fail with EPIPE instead of killing the
// child. The parent gets the pid, or -1 if fork failed.
pid_t fork_in(const std::string& ns, const std::function<int()>& fn, int keep_fd = -1) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)keep_fd;
    ::signal(SIGPIPE, SIG_IGN);
    int rc = 121;
    if (enter(ns)) rc = fn();
    ::_exit(rc);
  }
  return pid;
}

// Retries on EINTR; returns the exit code, or -1 when the child died from a signal or waitpid
// failed.
int wait_for(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

sockaddr_storage socket_address(const std::string& address, int port, socklen_t& len) {
  sockaddr_storage ss{};
  if (address.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET6, address.c_str(), &a->sin6_addr);
    len = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    ::inet_pton(AF_INET, address.c_str(), &a->sin_addr);
    len = sizeof(sockaddr_in);
  }
  return ss;
}

// One probe in a child inside the namespace; the child writes "<outcome> <detail>".
Probe probe(const Namespace& ns, const std::string& address, int port, bool tcp, std::chrono::milliseconds limit) {
  int fds[2];
  // A failure to create the pipe is reported as TimedOut with the detail "pipe".
  if (::pipe2(fds, O_CLOEXEC) != 0) return {Outcome::TimedOut, {}, "pipe"};
  // Timing starts before the fork, so elapsed includes the namespace join.
  const auto start = Clock::now();
  const pid_t pid = fork_in(ns.name(), [&]() {
    ::close(fds[0]);
    socklen_t len = 0;
    const sockaddr_storage to = socket_address(address, port, len);
    const int s = ::socket(to.ss_family, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Verdict kept when poll expires with nothing ready.
    std::string result = "T timed out";
    // With a nonblocking socket, EINPROGRESS is the normal TCP result; for UDP, connect only fixes
    // the peer. Any other error is an immediate refusal.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), len) != 0 && errno != EINPROGRESS) {
      result = std::string("R connect: ") + std::strerror(errno);
    } else if (!tcp && ::send(s, "ping", 4, 0) != 4) {
      result = std::string("R send: ") + std::strerror(errno);
    } else {
      // A TCP socket turns writable once the handshake ends either way, so SO_ERROR decides; a UDP
      // socket turns readable on a reply or a pending error.
      pollfd p{s, static_cast<short>(tcp ? POLLOUT : POLLIN), 0};
      if (::poll(&p, 1, static_cast<int>(limit.count())) == 1) {
        if (tcp) {
          int err = 0;
          socklen_t l = sizeof err;
          ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &l);
          result = err == 0 ? "P connected" : std::string("R ") + std::strerror(err);
        } else {
          char buf[16];
          const ssize_t n = ::recv(s, buf, sizeof buf, 0);
          result = n == 4 ? "P echo" : std::string("R recv: ") + std::strerror(errno);
        }
      }
    }
    (void)!::write(fds[1], result.data(), result.size());
    return 0;
  });
  ::close(fds[1]);
  std::string text;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  wait_for(pid);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (text.empty()) return {Outcome::TimedOut, elapsed, "no result"};
  // The first letter is the verdict and substr(2) drops "X ": "R connect: Connection refused"
  // gives Refused with "connect: Connection refused".
  const Outcome o = text[0] == 'P' ? Outcome::Passed : text[0] == 'R' ? Outcome::Refused : Outcome::TimedOut;
  return {o, elapsed, text.substr(2)};
}

// The processes whose network namespace is the one bound at `/run/netns/<name>`.
std::vector<pid_t> processes_in(const std::string& name, std::string_view comm) {
  struct stat ns{};
  std::vector<pid_t> pids;
  if (::stat(("/run/netns/" + name).c_str(), &ns) != 0) return pids;
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    struct stat own{};
    if (::stat(("/proc/" + pid + "/ns/net").c_str(), &own) != 0 || own.st_ino != ns.st_ino || own.st_dev != ns.st_dev) {
      continue;
    }
    if (!comm.empty()) {
      std::string text;
      std::getline(std::ifstream("/proc/" + pid + "/comm"), text);
      if (text != comm) continue;
    }
    pids.push_back(static_cast<pid_t>(std::stoi(pid)));
  }
  return pids;
}

// Ends what still runs inside the namespace (a tunnel process that outlived
// its daemon): SIGTERM first, so that wireguard-go removes its socket.
void end_processes_in(const std::string& name) {
  auto left = processes_in(name, {});
  if (left.empty()) return;
  for (pid_t pid : left) ::kill(pid, SIGTERM);
  // Polls every 20 ms for up to 3 s; whatever is still listed afterwards gets SIGKILL.
  const auto until = Clock::now() + std::chrono::seconds(3);
  while (!(left = processes_in(name, {})).empty() && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  for (pid_t pid : left) ::kill(pid, SIGKILL);
}

}  // namespace

// Checks prerequisites in order and returns the first failure as a readable reason; an empty
// string means everything is present. The nft check runs in a temporary namespace that is deleted
// when probe_ns leaves scope.
std::string unavailable_reason() {
  if (::geteuid() != 0) return "needs root (network namespaces, nftables, wireguard-go)";
  if (std::string isolated = qorvane::testing::isolate_tunnel_sockets(); !isolated.empty()) return isolated;
  if (run({"ip", "netns", "list"}) != 0) return "the ip tool cannot list network namespaces";
  if (!fs::exists("/dev/net/tun")) return "no /dev/net/tun";
  if (!fs::exists("/usr/bin/wireguard-go") || !fs::exists("/usr/bin/wg")) return "wireguard-go or wg is not installed";
  Namespace probe_ns("probe");
  if (probe_ns.run({"nft", "list", "ruleset"}) != 0) return "nftables is unavailable inside a network namespace";
  return {};
}

// Spawns argv through a PATH lookup with stdin from /dev/null and stdout and stderr sharing one
// pipe. All output is read before waiting, so the child cannot block on a full pipe. Returns the
// exit code, or -1 on pipe or spawn failure or death by signal.
int run(const std::vector<std::string>& argv, std::string* output) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  pid_t pid = -1;
  // posix_spawnp reports failure through its return value; a nonzero value means no child exists,
  // so there is nothing to wait for.
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  if (output != nullptr) *output = out;
  if (rc != 0) return -1;
  return wait_for(pid);
}

void must(const std::vector<std::string>& argv) {
  std::string out;
  // ASSERT_EQ returns only from this helper; the calling test keeps running after a failure, whose
  // message holds the command line and its combined output.
  const int rc = run(argv, &out);
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  ASSERT_EQ(rc, 0) << cmd << "\n" << out;
}

// A failed add is recorded as a nonfatal test failure and the object is still built. Loopback is
// brought up because a new namespace starts with lo down, which would leave local addresses
// unreachable.
Namespace::Namespace(const std::string& role) : name_(prefix() + role) {
  std::string out;
  if (netns_test::run({"ip", "netns", "add", name_}, &out) != 0) {
    ADD_FAILURE() << "ip netns add " << name_ << ": " << out;
  }
  netns_test::run({"ip", "netns", "exec", name_, "ip", "link", "set", "lo", "up"});
}

Namespace::~Namespace() {
  // Processes are ended first so that none keeps the namespace alive once its name is removed.
  end_processes_in(name_);
  netns_test::run({"ip", "netns", "delete", name_});
}

void Namespace::must(std::vector<std::string> argv) const {
  // argv is taken by value, so prefixing it leaves the caller's vector untouched.
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  netns_test::must(argv);
}

int Namespace::run(std::vector<std::string> argv, std::string* output) const {
  argv.insert(argv.begin(), {"ip", "netns", "exec", name_});
  return netns_test::run(argv, output);
}

void NamespaceTest::SetUpTestSuite() {
  // Sweeping first removes leftovers of crashed earlier runs. The reason is computed once and
  // shared by every test through the static reason_, which TearDownTestSuite frees.
  sweep_stale_namespaces();
  reason_ = new std::string(unavailable_reason());
}

void NamespaceTest::TearDownTestSuite() {
  delete reason_;
  reason_ = nullptr;
}

void NamespaceTest::SetUp() {
  // Relies on SetUpTestSuite having set reason_.
  if (!reason_->empty()) GTEST_SKIP() << "namespace tests skipped: " << *reason_;
}

// Only entries shaped "qvl<digits>-..." are considered, and one is stale when its pid has no /proc
// entry: "qvl77-server" is removed once pid 77 is gone. Namespaces of live processes, this one
// included, are kept.
void sweep_stale_namespaces() {
  std::error_code ec;
  for (fs::directory_iterator it("/run/netns", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("qvl", 0) != 0) continue;
    const auto dash = name.find('-');
    if (dash == std::string::npos) continue;
    const std::string pid = name.substr(3, dash - 3);
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::exists("/proc/" + pid)) continue;
    end_processes_in(name);
    run({"ip", "netns", "delete", name});
  }
}

std::vector<pid_t> processes_in(const Namespace& ns, std::string_view comm) { return processes_in(ns.name(), comm); }

// Checks the condition at least once, then every 20 ms; the last check can fall just past the
// deadline.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool tunnel_socket_listening(const Namespace& ns, const std::string& interface) {
  std::string table;
  // Read from inside the namespace because /proc/net/unix lists only the sockets of the reader's
  // network namespace.
  if (ns.run({"cat", "/proc/net/unix"}, &table) != 0) return false;
  const std::string path = "/var/run/wireguard/" + interface + ".sock";
  std::istringstream lines(table);
  for (std::string line; std::getline(lines, line);) {
    // Num RefCount Protocol Flags Type St Inode Path; Flags 00010000: listening.
    std::istringstream fields(line);
    std::string num, refs, protocol, flags, type, state, inode, at;
    // Lines with fewer than eight fields, such as unnamed sockets, fail extraction and are
    // skipped.
    if (fields >> num >> refs >> protocol >> flags >> type >> state >> inode >> at && at == path &&
        flags == "00010000") {
      return true;
    }
  }
  return false;
}

std::uint64_t counter_packets(const Namespace& ns, const std::string& table, const std::string& counter) {
  std::vector<std::string> argv{"nft", "list", "counter"};
  // The table is split on spaces, so "inet filter" becomes two arguments: `nft list counter inet
  // filter <counter>`.
  for (std::size_t at = 0, space; at < table.size(); at = space + 1) {
    space = std::min(table.find(' ', at), table.size());
    argv.push_back(table.substr(at, space - at));
  }
  argv.push_back(counter);
  std::string out;
  // The all-ones value marks failure, either from the command or from finding no "packets N" in
  // its output.
  if (ns.run(argv, &out) != 0) return ~std::uint64_t{0};
  static const std::regex packets("packets ([0-9]+)");
  std::smatch m;
  return std::regex_search(out, m, packets) ? std::stoull(m[1]) : ~std::uint64_t{0};
}

int udp_socket(const std::string& address, int port, const std::string& device) {
  socklen_t len = 0;
  const sockaddr_storage at = socket_address(address, port, len);
  const int s = ::socket(at.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  const int one = 1;
  ::setsockopt(s, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  // When a device is given, the socket only uses that interface; any failure closes it and returns
  // -1.
  if ((!device.empty() && ::setsockopt(s, SOL_SOCKET, SO_BINDTODEVICE, device.c_str(),
                                       static_cast<socklen_t>(device.size())) != 0) ||
      ::bind(s, reinterpret_cast<const sockaddr*>(&at), len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

bool send_to(int s, const std::string& address, int port, std::string_view text) {
  socklen_t len = 0;
  const sockaddr_storage to = socket_address(address, port, len);
  // True only when the whole datagram went out.
  return ::sendto(s, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), len) ==
         static_cast<ssize_t>(text.size());
}

// Serves UDP forever: reply decides per datagram whether and what to answer the sender. It returns
// only with 10 when the socket cannot be set up, so it suits a child's exit code. Datagrams over
// 512 bytes are truncated.
int answer_datagrams(const std::string& address, int port,
                     const std::function<std::optional<std::string>(std::string_view)>& reply) {
  const int s = udp_socket(address, port);
  if (s < 0) return 10;
  for (;;) {
    char buf[512];
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const auto out = reply({buf, static_cast<std::size_t>(n)});
    if (out) ::sendto(s, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
  }
}

// Runs fn synchronously in the namespace and returns its exit code, 121 when the join failed, or
// -1 when it died from a signal.
int in_namespace(const Namespace& ns, const std::function<int()>& fn) { return wait_for(fork_in(ns.name(), fn)); }

Child::Child(const Namespace& ns, std::function<int()> fn) : pid_(fork_in(ns.name(), fn)) {}

// Polls every 10 ms without blocking. Once reaped, pid_ becomes -1 so the destructor does nothing;
// on timeout it returns -1 and the child stays owned.
int Child::wait(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (pid_ > 0) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    if (Clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

Child::~Child() {
  if (pid_ <= 0) return;
  // SIGTERM first, so that a wireguard-go child removes its interface and socket.
  ::kill(pid_, SIGTERM);
  // Allows 300 × 10 ms = 3 s after SIGTERM, then SIGKILL and a blocking reap, so no zombie
  // remains.
  for (int i = 0; i < 300; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  wait_for(pid_);
}

std::unique_ptr<Child> serve(const Namespace& ns, const std::vector<std::string>& addresses, int tcp_port,
                             int udp_port) {
  // For each address the child binds a UDP socket on udp_port and a TCP listener on tcp_port,
  // skipping a protocol whose port is 0. TCP connections are accepted and closed at once, enough
  // for probe_tcp; datagrams are echoed to their sender for probe_udp. Exit codes 10, 11 and 12
  // mark bind, listen and poll failures, and is_tcp matches fds by index.
  return std::make_unique<Child>(ns, [addresses, tcp_port, udp_port]() {
    std::vector<pollfd> fds;
    std::vector<bool> is_tcp;
    for (const auto& a : addresses) {
      for (int tcp = 0; tcp < 2; ++tcp) {
        const int port = tcp ? tcp_port : udp_port;
        if (port == 0) continue;
        socklen_t len = 0;
        const sockaddr_storage at = socket_address(a, port, len);
        const int s = ::socket(at.ss_family, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        const int one = 1;
        ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Keeps an IPv6 socket to IPv6 traffic, so it cannot clash with an IPv4 bind on the same
        // port.
        if (at.ss_family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
        // Addresses may still be tentative for a moment after they are added.
        ::setsockopt(s, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
        if (::bind(s, reinterpret_cast<const sockaddr*>(&at), len) != 0) return 10;
        if (tcp && ::listen(s, 64) != 0) return 11;
        fds.push_back({s, POLLIN, 0});
        is_tcp.push_back(tcp != 0);
      }
    }
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 12;
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0) continue;
        if (is_tcp[i]) {
          const int c = ::accept(fds[i].fd, nullptr, nullptr);
          if (c >= 0) ::close(c);
        } else {
          char buf[512];
          sockaddr_storage from{};
          socklen_t fl = sizeof from;
          const ssize_t n = ::recvfrom(fds[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n > 0) ::sendto(fds[i].fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      }
    }
  });
}

const char* outcome_text(Outcome o) {
  switch (o) {
    case Outcome::Passed: return "passes";
    case Outcome::Refused: return "refused";
    case Outcome::TimedOut: return "timed out";
  }
  // Only reached for a value outside the enumerators.
  return "?";
}

Probe probe_tcp(const Namespace& ns, const std::string& address, int port, std::chrono::milliseconds limit) {
  return probe(ns, address, port, true, limit);
}

Probe probe_udp(const Namespace& ns, const std::string& address, int port, std::chrono::milliseconds limit) {
  return probe(ns, address, port, false, limit);
}

// Probes every 100 ms until one passes or the limit expires; each probe's own time limit adds to
// the wait, so the total can exceed `limit`.
bool warm_up(const std::function<Probe()>& p, std::chrono::seconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (p().outcome == Outcome::Passed) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

}  // namespace qorvane::clientd::netns_test
