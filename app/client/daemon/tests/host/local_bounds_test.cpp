// What one local user can make the daemon hold: connections, request bytes
// and memory, against the daemon program itself with clients of another user.

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "daemon/app/local_limits.hpp"
#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/wire.hpp"
#include "qorvane/sdk/daemon_client.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/env.hpp"

namespace qorvane::clientd {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// Sanitizer builds keep memory of their own (shadow memory, quarantine) and
// replace the allocator: resident sizes say nothing there.
constexpr bool kSanitized =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The daemon's resident memory in bytes, from /proc.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

int connect_socket(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits up to `limit` for the byte a child writes on `fd` when it is ready.
bool read_signal(int fd, std::chrono::seconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(limit).count())) != 1) return false;
  char byte = 0;
  return ::read(fd, &byte, 1) == 1;
}

// Where a child of the test runs.
struct ChildPlace {
  // Its limit on open files.
  rlim_t open_files = 8192;
  // The process whose network namespace it joins (none: the test's own).
  pid_t netns_of = -1;
  // Run as this process's user (root), before the child turns to its own.
  std::function<void()> before_dropping;
};

// Moves the calling child into the network namespace of `pid`; false on failure.
bool join_netns_of(pid_t pid) {
  const int ns = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
  if (ns < 0) return false;
  const bool joined = ::setns(ns, CLONE_NEWNET) == 0;
  ::close(ns);
  return joined;
}

// Runs `body` in a child process as user `uid` (group `uid`, with room for
// many descriptors); the child writes one byte to the parent once `body` has
// returned, then holds everything it opened until the parent lets it go.
class AsUser {
 public:
  template <class Body>
  AsUser(uid_t uid, Body body, ChildPlace place = {}) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      if (place.netns_of > 0 && !join_netns_of(place.netns_of)) ::_exit(3);
      const rlimit lim{place.open_files, place.open_files};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(3);
      if (place.before_dropping) place.before_dropping();
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      body();
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) ::_exit(4);
      // A byte or the end of the pipe lets go (the end alone may never come:
      // children forked later hold copies of the writing end).
      char got = 0;
      while (::read(release[0], &got, 1) < 0 && errno == EINTR) {
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    ready_ = ready[0];
    release_ = release[1];
  }
  ~AsUser() { let_go(); }
  AsUser(const AsUser&) = delete;
  AsUser& operator=(const AsUser&) = delete;

  // Waits until the child's body has run.
  bool wait_ready(std::chrono::seconds limit) { return read_signal(ready_, limit); }

  // Ends the child, which closes everything it opened.
  void let_go() {
    if (pid_ <= 0) return;
    const char byte = 1;
    if (::write(release_, &byte, 1) != 1) ::kill(pid_, SIGKILL);
    ::close(release_);
    ::close(ready_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int ready_ = -1;
  int release_ = -1;
};

// Lets user nobody reach the daemon's pipe inside the test's folder.
void open_folder_to_others(const DaemonProcess& d) {
  std::filesystem::permissions(d.dir().path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                   std::filesystem::perms::others_exec);
}

std::string socket_path(const DaemonProcess& d) { return (d.pipe_dir() / "qorvane" / "clientd").string(); }

// One Status call on a fresh connection to the pipe `name` under the pipe
// folder `dir`; true when it answered.
bool status_answers_on(const std::string& name, const std::filesystem::path& dir) {
  return testing::run_io([&](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto client = testing::pipe_client(ex, name, dir);
    client::v1::StatusRequest request;
    auto reply = co_await client.status(request);
    co_return reply.ok();
  });
}

// The same on the daemon's public pipe.
bool status_answers(const DaemonProcess& d) { return status_answers_on(d.pipe_name(), d.pipe_dir()); }

// With the daemon at 1,024 open files, another user holds 1,100 idle
// connections: a new client is still served.
TEST(LocalBounds, ManyIdleConnectionsOfAnotherUserLeaveRoomForOthers) {
  DaemonProcess d;
  d.set_open_file_limit(1024);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string path = socket_path(d);

  AsUser flood(kNobody, [path] {
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i) {
      const int fd = connect_socket(path);
      if (fd >= 0) held.push_back(fd);
    }
    if (held.size() < 1000) ::_exit(5);
  });
  ASSERT_TRUE(flood.wait_ready(60s)) << "the other user could not open its connections";

  const auto started = Clock::now();
  EXPECT_TRUE(status_answers(d)) << d.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  std::cout << "Status beside 1,100 connections of another user: " << took.count() << " ms\n";
  // Served, not fast: a sanitizer build on a busy machine may take long.
  EXPECT_LT(took, DaemonProcess::kWait);

  // Refusals are logged at warn, once for the burst.
  EXPECT_TRUE(d.wait_for_log("Refused a local connection of user 65534")) << d.log();
  const std::string log = d.log();
  std::size_t lines = 0;
  for (std::size_t at = log.find("Refused a local connection"); at != std::string::npos;
       at = log.find("Refused a local connection", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 3u) << log;
  flood.let_go();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// Every connection the limits allow (the other users' total and the
// administrators' reserve) fits under the open-file limit beside the
// daemon's own descriptors, and the reserve is never squeezed out entirely.
TEST(LocalBounds, AllConnectionsFitUnderTheOpenFileLimit) {
  struct Case {
    std::uint64_t open_files;
    std::size_t total;
    std::size_t reserve;
  };
  const Case cases[] = {{1u << 20, 512, 16}, {1024, 512, 16}, {200, 120, 16}, {40, 10, 10}, {3, 1, 0}};
  for (const Case& c : cases) {
    const auto limits = app::LocalLimits::from_env(c.open_files);
    EXPECT_EQ(limits.connections.total, c.total) << c.open_files;
    EXPECT_EQ(limits.connections.admin_reserve, c.reserve) << c.open_files;
    EXPECT_THAT(limits.connections.administrators, ::testing::Contains(0u)) << c.open_files;
  }
}

// Other users fill every connection they may hold together (17 users with
// 32 connections each try 544; 512 are let in); root still has its room:
// Status answers on 16 connections held at once.
TEST(LocalBounds, OtherUsersCannotTakeTheAdministratorsRoom) {
  DaemonProcess d;
  // The other users' connections stay without a preface for the whole test.
  d.set_env("QORVANE_CLIENTD_PREFACE_TIMEOUT_MS", "600000");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string path = socket_path(d);

  constexpr uid_t kFirstUser = 61000;
  std::vector<std::unique_ptr<AsUser>> users;
  for (uid_t u = 0; u < 17; ++u) {
    users.push_back(std::make_unique<AsUser>(kFirstUser + u, [path] {
      std::vector<int> held;
      for (int i = 0; i < 32; ++i) {
        const int fd = connect_socket(path);
        if (fd < 0) ::_exit(5);
        held.push_back(fd);
      }
    }));
  }
  for (auto& user : users) ASSERT_TRUE(user->wait_ready(60s)) << "another user could not connect";
  ASSERT_TRUE(d.wait_for_log("local connections are open (limit 512)")) << d.log();

  const int answered = testing::run_io([&](asio::any_io_executor ex) -> asio::awaitable<int> {
    std::vector<client::v1::ClientServiceClient> clients;
    int ok = 0;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(d.client(ex));
      client::v1::StatusRequest request;
      auto reply = co_await clients.back().status(request);
      if (reply.ok()) ++ok;
    }
    co_return ok;
  });
  EXPECT_EQ(answered, 16) << d.log();
  users.clear();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// A child process of user `uid` that connects to `path` and closes again as
// fast as it can (or, holding, keeps up to kHeld connections open before it
// closes them all), until it is let go; then it reports its connects.
class ConnectFlood {
 public:
  enum class Mode { close, hold };
  static constexpr std::size_t kHeld = 2000;
  struct Count {
    long connects = 0;
    long busy = 0;  // refused at once: the queue was full
  };

  ConnectFlood(uid_t uid, const std::string& path, Mode mode = Mode::close) {
    int started[2];
    int stop[2];
    int report[2];
    if (::pipe(started) != 0 || ::pipe(stop) != 0 || ::pipe(report) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(started[0]);
      ::close(stop[1]);
      ::close(report[0]);
      if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
      Count count;
      std::vector<int> held;
      for (long round = 0;; ++round) {
        for (int i = 0; i < 256; ++i) {
          const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
          if (fd < 0) ::_exit(4);
          const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
          if (connected) {
            ++count.connects;
          } else if (errno == EAGAIN) {
            ++count.busy;
          }
          if (mode == Mode::hold && connected) {
            held.push_back(fd);
          } else {
            ::close(fd);
          }
          if (held.size() >= kHeld) {
            for (int h : held) ::close(h);
            held.clear();
          }
        }
        if (round == 16) {
          const char byte = 1;
          if (::write(started[1], &byte, 1) != 1) ::_exit(5);
        }
        pollfd p{stop[0], POLLIN, 0};
        if (::poll(&p, 1, 0) != 0) break;
      }
      if (::write(report[1], &count, sizeof count) != static_cast<ssize_t>(sizeof count)) ::_exit(6);
      ::_exit(0);
    }
    ::close(started[1]);
    ::close(stop[0]);
    ::close(report[1]);
    started_ = started[0];
    stop_ = stop[1];
    report_ = report[0];
  }
  ~ConnectFlood() { stop(); }
  ConnectFlood(const ConnectFlood&) = delete;
  ConnectFlood& operator=(const ConnectFlood&) = delete;

  // Waits until the flood runs.
  bool wait_started(std::chrono::seconds limit) { return read_signal(started_, limit); }

  // Ends the flood; what it counted.
  Count stop() {
    Count count;
    if (pid_ <= 0) return count;
    const char byte = 1;
    if (::write(stop_, &byte, 1) != 1) ::kill(pid_, SIGKILL);
    if (::read(report_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) count = {};
    ::close(started_);
    ::close(stop_);
    ::close(report_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
    return count;
  }

 private:
  pid_t pid_ = -1;
  int started_ = -1;
  int stop_ = -1;
  int report_ = -1;
};

// Status calls of this process (root), one after the other, each on a
// connection of its own opened as the front ends open theirs.
struct CallsMade {
  int answered = 0;
  Clock::duration slowest{};
};
CallsMade status_calls_through_sdk(const DaemonProcess& d, int calls, const std::string& pipe_name = {}) {
  testing::ScopedEnv pipes("QORVANE_PIPE_DIR", d.pipe_dir().string());
  testing::ScopedEnv user_folder("APPDATA", (d.dir() / "appdata").string());
  testing::ScopedEnv socket_env("QORVANE_CLIENT__SOCKET_PATH", pipe_name.empty() ? d.pipe_name() : pipe_name);
  common::config::ConfigArgs args;
  args.skip_system_config = true;
  CallsMade made;
  for (int i = 0; i < calls; ++i) {
    const auto started = Clock::now();
    const bool ok = testing::run_io([&](asio::any_io_executor) -> asio::awaitable<bool> {
      auto client = co_await sdk::connect_daemon(args);
      if (!client.ok()) co_return false;
      client::v1::StatusRequest request;
      auto reply = co_await client.value().status(request);
      co_return reply.ok();
    });
    made.slowest = std::max(made.slowest, Clock::now() - started);
    if (ok) ++made.answered;
  }
  return made;
}

long long ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// One user connects and closes again in a tight loop; root's Status calls,
// each on a connection of its own opened as the front ends open theirs, are
// all answered meanwhile.
TEST(LocalBounds, OneUsersConnectFloodLeavesRootItsCalls) {
  if (kSanitized) GTEST_SKIP() << "the flood is run against the optimised daemon only";
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);

  ConnectFlood flood(kNobody, socket_path(d));
  ASSERT_TRUE(flood.wait_started(60s));
  const CallsMade calls = status_calls_through_sdk(d, 8);
  const ConnectFlood::Count count = flood.stop();
  std::cout << "root's Status beside one user's connect flood: " << calls.answered << " of 8 answered, slowest "
            << ms(calls.slowest) << " ms; the flood made " << count.connects << " connects, " << count.busy
            << " refused as busy\n";
  EXPECT_EQ(calls.answered, 8) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// One user holds many idle sockets (none of them connected to the daemon)
// and floods the pipe: the daemon's work per client must not grow with the
// sockets others hold, and root's calls are all answered. The daemon and the
// holders share a network namespace of their own, so that the sockets held
// here slow no other program's view of the machine's sockets.
TEST(LocalBounds, ManyIdleSocketsOfAnotherUserLeaveRootItsCalls) {
  if (kSanitized) GTEST_SKIP() << "the flood is run against the optimised daemon only";
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 4096) GTEST_SKIP() << "too few descriptors to hold sockets";
  DaemonProcess d;
  d.set_launcher({"unshare", "--net"});
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);

  // 100,000 idle socket pairs, held by as many processes as the open-file
  // limit asks for.
  constexpr std::size_t kPairs = 100'000;
  const std::size_t per_holder = std::min<std::size_t>((lim.rlim_max - 64) / 2, kPairs);
  std::vector<std::unique_ptr<AsUser>> holders;
  for (std::size_t made = 0; made < kPairs; made += per_holder) {
    const std::size_t pairs = std::min(per_holder, kPairs - made);
    holders.push_back(std::make_unique<AsUser>(
        kNobody,
        [pairs] {
          for (std::size_t i = 0; i < pairs; ++i) {
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) ::_exit(5);
          }
        },
        ChildPlace{lim.rlim_max, d.pid(), {}}));
  }
  for (auto& holder : holders) ASSERT_TRUE(holder->wait_ready(120s)) << "the other user could not hold its sockets";

  ConnectFlood flood(kNobody, socket_path(d));
  ASSERT_TRUE(flood.wait_started(60s));
  const CallsMade calls = status_calls_through_sdk(d, 8);
  const ConnectFlood::Count count = flood.stop();
  std::cout << "root's Status beside " << kPairs << " idle socket pairs and a connect flood of another user: "
            << calls.answered << " of 8 answered, slowest " << ms(calls.slowest) << " ms; the flood made "
            << count.connects << " connects, " << count.busy << " refused as busy\n";
  holders.clear();
  EXPECT_EQ(calls.answered, 8) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// Child processes that keep a core busy each until they are ended (at the
// latest with the test process, or after ten minutes).
class BusyLoops {
 public:
  // On processor `cpu` (-1: wherever the system puts them).
  BusyLoops(int count, int cpu) {
    for (int i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (cpu >= 0) {
          cpu_set_t set;
          CPU_ZERO(&set);
          CPU_SET(cpu, &set);
          if (::sched_setaffinity(0, sizeof set, &set) != 0) ::_exit(3);
        }
        // Ahead of the daemon (as other work on a loaded machine may be).
        if (::setpriority(PRIO_PROCESS, 0, -5) != 0) ::_exit(3);
        ::alarm(600);
        volatile unsigned long spins = 0;
        for (;;) spins = spins + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) {
      ::kill(pid, SIGKILL);
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
  }
  BusyLoops(const BusyLoops&) = delete;
  BusyLoops& operator=(const BusyLoops&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The first processor this process may use (-1: none found): the daemon's,
// where busy loops crowd it as other work on a loaded machine may.
int daemon_core() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return -1;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return -1;
}

// Three users each connect and close in a loop and connect and hold in
// another, while the daemon shares its core with four busy loops that run
// ahead of it: root's calls are all answered, and once the floods stop a
// flooding user is served again.
TEST(LocalBounds, MixedFloodsOfThreeUsersLeaveRootItsCalls) {
  if (kSanitized) GTEST_SKIP() << "the flood is run against the optimised daemon only";
  const int core = daemon_core();
  ASSERT_GE(core, 0);
  DaemonProcess d;
  d.set_launcher({"taskset", "-c", std::to_string(core)});
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string path = socket_path(d);

  constexpr uid_t kFirstUser = 63000;
  CallsMade calls;
  {
    std::vector<std::unique_ptr<ConnectFlood>> floods;
    for (uid_t u = 0; u < 3; ++u) {
      floods.push_back(std::make_unique<ConnectFlood>(kFirstUser + u, path, ConnectFlood::Mode::close));
      floods.push_back(std::make_unique<ConnectFlood>(kFirstUser + u, path, ConnectFlood::Mode::hold));
    }
    BusyLoops busy(4, core);
    for (auto& flood : floods) ASSERT_TRUE(flood->wait_started(60s));
    calls = status_calls_through_sdk(d, 16);
  }
  std::cout << "root's Status beside three users' connect-and-close and connect-and-hold floods and four busy "
               "loops: "
            << calls.answered << " of 16 answered, slowest " << ms(calls.slowest) << " ms\n";
  EXPECT_EQ(calls.answered, 16) << d.log();

  // A flooding user's own calls may have been slowed or refused; not for good.
  const std::string name = d.pipe_name();
  const std::filesystem::path dir = d.pipe_dir();
  AsUser again(kFirstUser, [name, dir] {
    const auto until = Clock::now() + 60s;
    while (Clock::now() < until) {
      if (status_answers_on(name, dir)) return;
      std::this_thread::sleep_for(100ms);
    }
    ::_exit(5);
  });
  EXPECT_TRUE(again.wait_ready(90s)) << "the user was not served again once the floods stopped\n" << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// The administrators' pipe beside the public one: root's and the daemon's
// own, mode 0600; another user cannot open it, and a client of another user
// that gets through all the same (a mode changed by hand) is refused by its
// peer credentials, unanswered.
TEST(LocalBounds, TheAdministratorsPipeRefusesOtherUsers) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string admin_name = d.pipe_name() + ".admin";
  const std::filesystem::path admin_socket = d.pipe_dir() / "qorvane" / "clientd.admin";
  struct stat st {};
  ASSERT_EQ(::stat(admin_socket.c_str(), &st), 0) << d.log();
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  // Root is served there.
  EXPECT_TRUE(status_answers_on(admin_name, d.pipe_dir())) << d.log();

  // Another user's open is refused by the system.
  const std::filesystem::path dir = d.pipe_dir();
  {
    AsUser outsider(kNobody, [admin_name, dir] {
      std::error_code ec;
      const int fd = platform::open_pipe_client(admin_name, dir, ec);
      if (fd >= 0 || ec != platform::win_error(platform::win::ERROR_ACCESS_DENIED)) ::_exit(5);
    });
    EXPECT_TRUE(outsider.wait_ready(60s)) << "another user opened the administrators' pipe";
  }

  // With the mode opened by hand, the daemon refuses the client itself.
  ASSERT_EQ(::chmod(admin_socket.c_str(), 0666), 0);
  {
    AsUser outsider(kNobody, [admin_name, dir] {
      if (status_answers_on(admin_name, dir)) ::_exit(5);
    });
    EXPECT_TRUE(outsider.wait_ready(60s)) << "another user was answered on the administrators' pipe\n" << d.log();
  }
  EXPECT_TRUE(d.wait_for_log("Refused a local connection of user 65534 on the administrators' pipe")) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// A process that opened 600 connections as root, as many as root's room
// takes and more, then dropped to another user and holds them: they no
// longer serve root, and root's calls are all answered beside them.
TEST(LocalBounds, ConnectionsOfAProcessThatDroppedRootDoNotHoldItsRoom) {
  DaemonProcess d;
  // The held connections stay without a preface for the whole test.
  d.set_env("QORVANE_CLIENTD_PREFACE_TIMEOUT_MS", "600000");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const std::string admin_path = socket_path(d) + ".admin";

  std::vector<int> held;
  ChildPlace place;
  place.before_dropping = [admin_path, &held] {
    for (int i = 0; i < 600; ++i) {
      const int fd = connect_socket(admin_path);
      if (fd < 0) ::_exit(5);
      held.push_back(fd);
    }
  };
  AsUser dropped(kNobody, [] {}, place);
  ASSERT_TRUE(dropped.wait_ready(60s)) << "the process could not open its connections";
  // Root's room has run full: the daemon refused root's connections past it,
  // or made way for them.
  const auto until = Clock::now() + DaemonProcess::kWait;
  while (Clock::now() < until && d.log().find("(limit 528)") == std::string::npos &&
         d.log().find("of the administrators' room") == std::string::npos) {
    std::this_thread::sleep_for(20ms);
  }

  const CallsMade calls = status_calls_through_sdk(d, 8);
  std::cout << "root's Status beside 600 connections of a process that dropped root: " << calls.answered
            << " of 8 answered, slowest " << ms(calls.slowest) << " ms\n";
  EXPECT_EQ(calls.answered, 8) << d.log();
  EXPECT_TRUE(d.wait_for_log("Closed the oldest idle local connection of the administrators' room")) << d.log();
  dropped.let_go();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// A pipe name whose socket path fits with no room to spare for ".admin"
// starts, as it did before the administrators' pipe existed: the daemon
// serves the public pipe alone, says why, and root is answered there.
TEST(LocalBounds, ANameWithNoRoomForTheAdministratorsPipeStarts) {
  DaemonProcess d;
  // 107 bytes: the longest path a socket address holds.
  const std::string prefix = (d.pipe_dir() / "").string();
  ASSERT_LT(prefix.size(), 100u);
  const std::string name = R"(\\.\pipe\)" + std::string(107 - prefix.size(), 'p');
  d.set_env("QORVANE_CLIENTD__SOCKET_PATH", name);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_for_log("Daemon ready")) << d.log();
  EXPECT_TRUE(d.wait_for_log("Not creating the administrators' pipe " + name +
                             ".admin: its socket path would not fit in a socket address"))
      << d.log();
  const CallsMade calls = status_calls_through_sdk(d, 1, name);
  EXPECT_EQ(calls.answered, 1) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// A stop, by SIGTERM (the service stop) or Ctrl+C, leaves neither pipe's
// file behind.
TEST(LocalBounds, AStopRemovesBothPipeFiles) {
  for (const int signal : {SIGTERM, SIGINT}) {
    DaemonProcess d;
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    const std::filesystem::path folder = d.pipe_dir() / "qorvane";
    ASSERT_TRUE(std::filesystem::exists(folder / "clientd"));
    ASSERT_TRUE(std::filesystem::exists(folder / "clientd.admin"));
    EXPECT_EQ(d.signal_and_wait(signal), 0) << d.log();
    EXPECT_FALSE(std::filesystem::exists(folder / "clientd")) << signal;
    EXPECT_FALSE(std::filesystem::exists(folder / "clientd.admin")) << signal;
  }
}

// While the daemon takes no client its queue fills and the system refuses
// new clients; once it runs again the daemon says so, once a minute at most.
TEST(LocalBounds, AFullQueueIsReportedOnceAMinute) {
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 16384) GTEST_SKIP() << "too few descriptors to fill the queue";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const std::string path = socket_path(d);
  constexpr std::string_view kFull = "The queue of local connections is full";
  // The queue is looked at when the accept loop wakes to waiting clients, at
  // most once a second. Stopped before its loop runs, the daemon would take
  // the whole queue without ever waiting on it (and so without a look); so it
  // first serves a call, and the look that call may have asked for is let
  // pass its second.
  ASSERT_TRUE(status_answers(d)) << d.log();
  std::this_thread::sleep_for(1500ms);

  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(::kill(d.pid(), SIGSTOP), 0);
    std::vector<int> clients;
    for (;;) {
      const int fd = connect_socket(path);
      if (fd < 0) break;
      clients.push_back(fd);
      ASSERT_LT(clients.size(), 16000u);
    }
    EXPECT_EQ(errno, EAGAIN);
    for (int fd : clients) ::close(fd);
    ASSERT_EQ(::kill(d.pid(), SIGCONT), 0);
    if (round == 0) {
      EXPECT_TRUE(d.wait_for_log(kFull)) << d.log();
    } else {
      // Once a call goes through, the queue has been looked at again.
      const auto until = Clock::now() + 60s;
      while (!status_answers(d) && Clock::now() < until) std::this_thread::sleep_for(50ms);
    }
  }
  const std::string log = d.log();
  std::size_t lines = 0;
  for (auto at = log.find(kFull); at != std::string::npos; at = log.find(kFull, at + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// An HTTP/2 client that only sends: requests whose bodies never end, as much
// as the daemon lets through.
struct Flooder final : rpc::http2::Events {
  void on_headers(std::int32_t, rpc::http2::HeaderKind, rpc::http2::HeaderViews, bool) override {}
  void on_data(std::int32_t, std::span<const std::uint8_t>) override {}
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t, std::uint32_t) override {}

  explicit Flooder(int socket) : fd(socket), session(rpc::http2::Role::Client, *this) {}

  int fd;
  rpc::http2::Session session;
  rpc::Bytes out;
  bool dead = false;

  // Moves bytes both ways without waiting; false once nothing moves.
  bool step() {
    bool moved = false;
    std::uint8_t buf[16 * 1024];
    for (;;) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
        dead = true;
        return false;
      }
      if (n < 0) break;
      moved = true;
      if (!session.receive(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))).ok()) {
        dead = true;
        return false;
      }
    }
    if (out.empty() && !session.collect_output(out).ok()) {
      dead = true;
      return false;
    }
    while (!out.empty()) {
      const ssize_t n = ::send(fd, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      moved = true;
      out.erase(out.begin(), out.begin() + n);
      if (out.empty() && !session.collect_output(out).ok()) break;
    }
    return moved;
  }
};

// Moves bytes on every connection until nothing has moved for 2 s (or `limit` has passed).
void push_until_quiet(std::vector<std::unique_ptr<Flooder>>& conns, Clock::duration limit) {
  auto quiet_since = Clock::now();
  const auto give_up = Clock::now() + limit;
  while (Clock::now() - quiet_since < 2s && Clock::now() < give_up) {
    bool moved = false;
    for (auto& f : conns) {
      if (!f->dead && f->step()) moved = true;
    }
    if (moved) {
      quiet_since = Clock::now();
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
}

rpc::http2::Headers login_head() {
  return {{":method", "POST"},
          {":scheme", "http"},
          {":path", "/qorvane.client.v1.ClientService/Login"},
          {":authority", "localhost"},
          {"content-type", "application/grpc"},
          {"te", "trailers"},
          {"x-pad", std::string(7000, 'h')}};
}

// A Login message of `size` bytes: its user name fills it.
rpc::Bytes login_message(std::size_t size) {
  auto varint_size = [](std::size_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
      v >>= 7;
      ++n;
    }
    return n;
  };
  std::size_t name = size - 2;
  while (1 + varint_size(name) + name > size) --name;
  rpc::Bytes m{0x0a};
  for (std::size_t v = name; ; v >>= 7) {
    if (v < 0x80) {
      m.push_back(static_cast<std::uint8_t>(v));
      break;
    }
    m.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
  }
  m.resize(m.size() + name, 'u');
  return m;
}

// The attack of a review, as one user: every connection it may open, each with
// all the streams it may open, each stream a whole Login message and a
// second one that never ends. Half the connections send 4 MB messages (over
// the limit), half messages as large as the limit allows.
TEST(LocalBounds, OneUsersUnfinishedRequestsGrowTheDaemonBoundedly) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not measured in sanitizer builds";
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string path = socket_path(d);
  ASSERT_TRUE(status_answers(d)) << d.log();
  std::this_thread::sleep_for(1s);
  const std::size_t before = resident_bytes(d.pid());
  ASSERT_GT(before, 0u);

  {
    AsUser attack(kNobody, [path] {
      std::vector<std::unique_ptr<Flooder>> conns;
      for (int c = 0; c < 48; ++c) {
        const int fd = connect_socket(path);
        if (fd < 0) continue;
        auto f = std::make_unique<Flooder>(fd);
        rpc::Bytes body;
        int streams = 32;
        if (c % 2 == 0 && c < 8) {
          // Whole 4 MB messages and the start of a second (fewer streams: the
          // bodies are built here in full).
          body = rpc::make_frame(login_message(4'000'000));
          body.insert(body.end(), body.begin(), body.begin() + 100 * 1024);
          streams = 8;
        } else if (c % 2 == 0) {
          // A 4 MB message, of which the first 64 KiB are sent: the prefix decides.
          body = rpc::make_frame(login_message(4'000'000));
          body.resize(64 * 1024);
        } else {
          const std::size_t size = 16 * 1024 - 5;
          body = rpc::make_frame(login_message(size));
          rpc::Bytes second = rpc::make_frame(login_message(size));
          second.resize(second.size() - 100);
          body.insert(body.end(), second.begin(), second.end());
        }
        for (int s = 0; s < streams; ++s) {
          const std::int32_t id = f->session.submit_request(login_head(), true);
          if (id <= 0) break;
          f->session.send_data(id, body, false);
        }
        conns.push_back(std::move(f));
      }
      push_until_quiet(conns, 10s);
    });
    ASSERT_TRUE(attack.wait_ready(120s));
    const std::size_t during = resident_bytes(d.pid());
    std::cout << "daemon resident: " << before / 1024 << " KiB idle, " << during / 1024 << " KiB under one user's attack\n";
    EXPECT_LT(during, before + (std::size_t{64} << 20));
    // Other users are still served.
    EXPECT_TRUE(status_answers(d)) << d.log();
  }

  // Once the connections have closed, freed memory goes back to the system.
  const auto until = Clock::now() + 60s;
  std::size_t after = resident_bytes(d.pid());
  while (after > before + (std::size_t{8} << 20) && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    after = resident_bytes(d.pid());
  }
  std::cout << "daemon resident after the attack: " << after / 1024 << " KiB\n";
  EXPECT_LE(after, before + (std::size_t{8} << 20));
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// Other users spend the request bytes all connections share: six users, each
// with every connection it may open, each connection with unfinished requests
// that fill its window. Root's Status still answers.
TEST(LocalBounds, OtherUsersCannotSpendTheAdministratorsRequestBytes) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  open_folder_to_others(d);
  const std::string path = socket_path(d);

  std::vector<std::unique_ptr<AsUser>> users;
  for (uid_t u = 0; u < 6; ++u) {
    users.push_back(std::make_unique<AsUser>(62000 + u, [path] {
      std::vector<std::unique_ptr<Flooder>> conns;
      const std::size_t size = 16 * 1024 - 5;
      rpc::Bytes body = rpc::make_frame(login_message(size));
      body.resize(body.size() - 100);
      for (int c = 0; c < 32; ++c) {
        const int fd = connect_socket(path);
        if (fd < 0) ::_exit(5);
        auto f = std::make_unique<Flooder>(fd);
        for (int s = 0; s < 16; ++s) {
          const std::int32_t id = f->session.submit_request(login_head(), true);
          if (id <= 0) break;
          f->session.send_data(id, body, false);
        }
        conns.push_back(std::move(f));
      }
      // The sockets stay open (a Flooder never closes its own) until the parent lets go.
      push_until_quiet(conns, 20s);
    }));
  }
  for (auto& user : users) ASSERT_TRUE(user->wait_ready(120s)) << "another user could not send its requests";

  const auto started = Clock::now();
  EXPECT_TRUE(status_answers(d)) << d.log();
  std::cout << "root's Status beside six users' unfinished requests: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count() << " ms\n";
  users.clear();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// After a burst of connections has closed, the memory they used goes back to
// the system.
TEST(LocalBounds, MemoryIsHandedBackAfterABurstOfConnections) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not measured in sanitizer builds";
  rlimit lim{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 2048) GTEST_SKIP() << "too few descriptors for the burst";
  lim.rlim_cur = lim.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);

  DaemonProcess d;
  d.set_env("QORVANE_CLIENTD_MAX_CONNECTIONS_PER_USER", "2000");
  d.set_env("QORVANE_CLIENTD_MAX_CONNECTIONS", "2000");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(status_answers(d)) << d.log();
  std::this_thread::sleep_for(1s);
  const std::size_t before = resident_bytes(d.pid());

  // 1,000 connections that each sent the HTTP/2 preface and a Status call.
  std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  preface.append("\x00\x00\x00\x04\x00\x00\x00\x00\x00", 9);
  std::vector<int> held;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_socket(socket_path(d));
    ASSERT_GE(fd, 0) << i;
    ASSERT_EQ(::send(fd, preface.data(), preface.size(), MSG_NOSIGNAL), static_cast<ssize_t>(preface.size()));
    held.push_back(fd);
  }
  const auto until_grown = Clock::now() + 60s;
  std::size_t peak = resident_bytes(d.pid());
  while (peak < before + (std::size_t{8} << 20) && Clock::now() < until_grown) {
    std::this_thread::sleep_for(50ms);
    peak = resident_bytes(d.pid());
  }
  for (int fd : held) ::close(fd);

  const auto until = Clock::now() + 60s;
  std::size_t after = resident_bytes(d.pid());
  while (after > before + (std::size_t{2} << 20) && Clock::now() < until) {
    std::this_thread::sleep_for(100ms);
    after = resident_bytes(d.pid());
  }
  std::cout << "daemon resident: " << before / 1024 << " KiB before, " << peak / 1024 << " KiB with 1,000 connections, "
            << after / 1024 << " KiB after they closed\n";
  EXPECT_LE(after, before + (std::size_t{2} << 20));
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

// Connections that each make one Status call, at most 200 open at a time;
// the number of calls that failed.
int status_burst(const DaemonProcess& d, int connections) {
  asio::io_context ioc;
  int failed = 0;
  const int lanes = std::min(connections, 200);
  for (int lane = 0; lane < lanes; ++lane) {
    asio::co_spawn(
        ioc,
        [&, lane]() -> asio::awaitable<void> {
          for (int i = lane; i < connections; i += lanes) {
            auto client = d.client(ioc.get_executor());
            client::v1::StatusRequest request;
            if (!(co_await client.status(request)).ok()) ++failed;
            client.channel().close();
          }
        },
        asio::detached);
  }
  ioc.run();
  return failed;
}

// Bursts of short connections leave the daemon near its idle size once they
// have closed: within 2 MiB after each of three bursts of 1,000.
TEST(LocalBounds, BurstsOfStatusCallsLeaveTheDaemonNearItsIdleSize) {
  if (kSanitized) GTEST_SKIP() << "resident memory is not measured in sanitizer builds";
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_TRUE(status_answers(d)) << d.log();
  std::this_thread::sleep_for(1s);
  const std::size_t idle = resident_bytes(d.pid());
  ASSERT_GT(idle, 0u);
  constexpr std::size_t kSlack = std::size_t{2} << 20;

  for (int round = 0; round < 3; ++round) {
    ASSERT_EQ(status_burst(d, 1000), 0) << d.log();
    const auto until = Clock::now() + 60s;
    std::size_t after = resident_bytes(d.pid());
    while (after > idle + kSlack && Clock::now() < until) {
      std::this_thread::sleep_for(100ms);
      after = resident_bytes(d.pid());
    }
    std::cout << "daemon resident: " << idle / 1024 << " KiB idle, " << after / 1024 << " KiB after burst "
              << round + 1 << "\n";
    EXPECT_LE(after, idle + kSlack) << "after burst " << round + 1;
  }
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

}  // namespace
}  // namespace qorvane::clientd
