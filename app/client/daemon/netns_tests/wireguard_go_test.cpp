// The tunnel backend on wireguard-go, put to work inside network namespaces:
// a process that holds a tunnel stands in for the daemon. What a daemon that
// was killed outright leaves (nothing running, only the endpoint's route,
// which the next start removes), what reaches the tunnel process of the
// daemon's environment, and tunnels of two namespaces that share /run (and
// so the socket folder) under one name.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "adapters/wg/keys.hpp"
#include "adapters/wg/wireguard_go.hpp"
#include "daemon/app/subsystems.hpp"
#include "netns.hpp"
#include "support/vpn_fakes.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
namespace wg = adapters::wg;

constexpr const char* kEndpoint = "203.0.113.5";
constexpr const char* kRouter = "10.233.0.1";

// A tunnel name of this test run alone: other runs share the socket folder.
std::string tunnel_name() { return "qvt" + std::to_string(::getpid() % 100000); }
std::string socket_of(const std::string& name) { return std::string(wg::kUapiSocketDir) + "/" + name + ".sock"; }

// Gone: no such process, or one that ended and waits to be reaped.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  const auto close = line.rfind(')');
  return close == std::string::npos || line.compare(close + 2, 1, "Z") == 0;
}

// Runs the start-up clean-up of the daemon in the calling process.
void clear_leftovers(wg::WireGuardAdapter& adapter) {
  test::FakeDns dns;
  boost::asio::io_context io;
  boost::asio::co_spawn(io, app::clear_leftover_tunnel(adapter, dns), boost::asio::detached);
  io.run();
}

// A child process in a namespace that runs `fn`; `fn` sends back its answer
// through `hold`, which returns once the holder is released (the child then
// ends normally, releasing what `fn` keeps in scope) or never when it is killed.
using Hold = std::function<void(const std::string& answer)>;
class Holder {
 public:
  Holder(const Namespace& ns, std::function<void(const Hold&)> fn) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    child_ = std::make_unique<Child>(ns, [=]() {
      ::close(ready[0]);
      ::close(hold[1]);
      fn([&](const std::string& answer) {
        (void)!::write(ready[1], answer.data(), answer.size());
        ::close(ready[1]);
        char c;
        while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
        }
      });
      return 0;
    });
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char buf[1024];
    ssize_t n;
    pollfd p{ready[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) == 1 && (n = ::read(ready[0], buf, sizeof buf)) > 0) {
      answer_.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
  }
  ~Holder() {
    if (hold_ >= 0) ::close(hold_);
  }
  const std::string& answer() const { return answer_; }
  pid_t pid() const { return child_->pid(); }
  // Ends it as a daemon killed outright ends: no destructor runs.
  void kill_outright() {
    ASSERT_EQ(::kill(child_->pid(), SIGKILL), 0);
    child_->wait(30s);
  }
  void release() {
    ::close(hold_);
    hold_ = -1;
    EXPECT_EQ(child_->wait(30s), 0) << "the holder did not end";
  }

 private:
  std::unique_ptr<Child> child_;
  int hold_ = -1;
  std::string answer_;
};

class WireGuardGoTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    client_ = make_network("wgc");
  }

  // A namespace whose default route leads through a veth pair to its own other end.
  static std::unique_ptr<Namespace> make_network(const std::string& role) {
    auto ns = std::make_unique<Namespace>(role);
    ns->must({"ip", "link", "add", "qvt0", "type", "veth", "peer", "name", "qvt1"});
    ns->must({"ip", "addr", "add", "10.233.0.2/24", "dev", "qvt0"});
    ns->must({"ip", "addr", "add", "10.233.0.1/24", "dev", "qvt1"});
    ns->must({"ip", "link", "set", "qvt0", "up"});
    ns->must({"ip", "link", "set", "qvt1", "up"});
    ns->must({"ip", "route", "add", "default", "via", kRouter, "dev", "qvt0"});
    return ns;
  }

  wg::TunnelConfig config() const {
    wg::TunnelConfig c;
    c.gateway_public_key = gateway_.public_key;
    c.private_key = client_keys_.private_key;
    c.assigned_ip = *vpn::Ipv4Address::parse("10.66.77.5");
    c.endpoint_port = 51820;
    c.endpoint_ip = *vpn::IpAddress::parse(kEndpoint);
    return c;
  }

  // A holder that brings the tunnel up (answering "P<tunnel pid>" or "E<error>") and keeps it.
  std::unique_ptr<Holder> hold_tunnel(const Namespace& ns, std::function<void()> before = {}) {
    const wg::TunnelConfig c = config();
    const std::string name = name_;
    return std::make_unique<Holder>(ns, [c, name, before](const Hold& hold) {
      if (before) before();
      wg::WireGuardGo adapter(name, wg::kWireGuardGoProgram);
      auto tunnel = adapter.connect(c);
      if (!tunnel.ok()) return hold("E" + tunnel.error());
      hold("P" + std::to_string(static_cast<const wg::WireGuardGoTunnel&>(*tunnel.value()).process().pid()));
    });
  }

  static pid_t tunnel_pid(const Holder& h) {
    EXPECT_EQ(h.answer().substr(0, 1), "P") << h.answer();
    return h.answer().size() > 1 && h.answer()[0] == 'P' ? std::stoi(h.answer().substr(1)) : 0;
  }

  std::string routes(const Namespace& ns) const {
    std::string out;
    ns.run({"ip", "route", "show"}, &out);
    return out;
  }

  const std::string name_ = tunnel_name();
  const wg::KeyPair client_keys_ = wg::new_keypair();
  const wg::KeyPair gateway_ = wg::new_keypair();
  std::unique_ptr<Namespace> client_;
};

TEST_F(WireGuardGoTest, ATunnelEndsWithTheProcessThatStartedItEvenWhenThatIsKilledOutright) {
  auto holder = hold_tunnel(*client_);
  // Started from a thread that ends at once: the tunnel lives on with its process.
  auto thread_ns = make_network("wgt");
  auto from_thread = std::make_unique<Holder>(*thread_ns, [c = config(), name = name_ + "t"](const Hold& hold) {
    std::unique_ptr<wg::WireGuardTunnel> kept;
    std::string answer;
    std::thread([&] {
      wg::WireGuardGo adapter(name, wg::kWireGuardGoProgram);
      auto tunnel = adapter.connect(c);
      if (!tunnel.ok()) {
        answer = "E" + tunnel.error();
        return;
      }
      kept = std::move(tunnel).value();
      answer = "P" + std::to_string(static_cast<const wg::WireGuardGoTunnel&>(*kept).process().pid());
    }).join();
    hold(answer);
  });
  const pid_t pid = tunnel_pid(*holder), threaded = tunnel_pid(*from_thread);
  ASSERT_GT(pid, 0);
  ASSERT_GT(threaded, 0);
  EXPECT_EQ(thread_ns->run({"ip", "link", "show", name_ + "t"}), 0);
  EXPECT_FALSE(process_gone(threaded)) << "the tunnel ended with the thread that started it";

  from_thread->kill_outright();
  holder->kill_outright();
  EXPECT_TRUE(eventually([&] { return process_gone(pid) && process_gone(threaded); }))
      << "a tunnel process outlived the process that started it";
  EXPECT_TRUE(eventually([&] { return client_->run({"ip", "link", "show", name_}) != 0; }));
  // Killed outright, they leave their sockets, as the next start would find them.
  for (const std::string& name : {name_, name_ + "t"}) {
    in_namespace(*client_, [name] {
      wg::WireGuardGo adapter(name, wg::kWireGuardGoProgram);
      clear_leftovers(adapter);
      return 0;
    });
    EXPECT_FALSE(std::filesystem::exists(socket_of(name))) << "the start-up clean-up left the socket of " << name;
  }
}

TEST_F(WireGuardGoTest, TheTunnelProcessGetsOnlyItsOwnEnvironment) {
  auto holder = hold_tunnel(*client_, [] {
    // Variables that wireguard-go or the Go runtime would act on, and one that is none of its business.
    for (const char* v : {"WG_UAPI_FD=3", "WG_TUN_FD=4", "GOMAXPROCS=1", "GODEBUG=madvdontneed=1", "GOGC=off",
                          "QV_SECRET_OF_THE_DAEMON=1"}) {
      ::putenv(const_cast<char*>(v));
    }
  });
  const pid_t pid = tunnel_pid(*holder);
  ASSERT_GT(pid, 0);
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
  std::set<std::string> names;
  for (std::string entry; std::getline(in, entry, '\0');) names.insert(entry.substr(0, entry.find('=')));
  EXPECT_EQ(names, (std::set<std::string>{"PATH", "WG_PROCESS_FOREGROUND", "LOG_LEVEL"}));
}

// The endpoint's route of a daemon killed while connected stays after its tunnel is gone.
TEST_F(WireGuardGoTest, AnEndpointRouteLeftByAKilledDaemonDoesNotStopTheNextConnect) {
  struct Case {
    const char* label;
    bool start_up_clean_up;
  };
  for (const Case& c : {Case{"after the start-up clean-up", true}, Case{"over the route left", false}}) {
    SCOPED_TRACE(c.label);
    client_->must({"ip", "route", "replace", "198.51.100.7/32", "via", kRouter, "proto", "static"});
    auto killed = hold_tunnel(*client_);
    const pid_t pid = tunnel_pid(*killed);
    ASSERT_GT(pid, 0);
    killed->kill_outright();
    ASSERT_TRUE(eventually([&] { return process_gone(pid); }));
    std::string ours;
    client_->run({"ip", "route", "show", "proto", std::to_string(wg::kRouteProtocol)}, &ours);
    ASSERT_NE(ours.find(kEndpoint), std::string::npos) << "the killed run's endpoint route, marked ours: " << ours;

    if (c.start_up_clean_up) {
      const std::string name = name_;
      ASSERT_EQ(in_namespace(*client_, [name] {
        wg::WireGuardGo adapter(name, wg::kWireGuardGoProgram);
        clear_leftovers(adapter);
        return 0;
      }), 0);
      const std::string left = routes(*client_);
      EXPECT_EQ(left.find(kEndpoint), std::string::npos) << left;
      EXPECT_NE(left.find("198.51.100.7 via"), std::string::npos) << "a route not ours was removed: " << left;
      EXPECT_NE(left.find("default via"), std::string::npos) << left;
    }
    auto next = hold_tunnel(*client_);
    ASSERT_GT(tunnel_pid(*next), 0);
    EXPECT_NE(routes(*client_).find(kEndpoint), std::string::npos);
    next->release();
    const std::string after = routes(*client_);
    EXPECT_EQ(after.find(kEndpoint), std::string::npos) << "released, the tunnel takes its endpoint route along";
    EXPECT_NE(after.find("198.51.100.7 via"), std::string::npos) << after;
  }
}

// /run, and with it the socket folder, is shared by the namespaces.
TEST_F(WireGuardGoTest, ADaemonLeavesTheTunnelOfAnotherNetworkNamespaceAlone) {
  auto other_ns = make_network("wgo");
  auto other = hold_tunnel(*other_ns);
  const pid_t other_pid = tunnel_pid(*other);
  ASSERT_GT(other_pid, 0);
  const auto private_key = [&] {
    std::string out;
    other_ns->run({"wg", "show", name_, "private-key"}, &out);
    return out;
  };
  const std::string key_before = private_key();
  ASSERT_EQ(key_before.size(), 45u) << "the other namespace's tunnel has its key: " << key_before;

  // Here: a start-up clean-up, then a connect under the same name with a key of its own.
  wg::TunnelConfig c = config();
  c.private_key = wg::new_keypair().private_key;
  const std::string name = name_;
  Holder here(*client_, [c, name](const Hold& hold) {
    wg::WireGuardGo adapter(name, wg::kWireGuardGoProgram);
    std::ostringstream out;
    out << "leftover=" << adapter.leftover_interface().value_or("none") << "\n";
    clear_leftovers(adapter);
    auto tunnel = adapter.connect(c);
    out << "connect=" << (tunnel.ok() ? std::string("up") : tunnel.error()) << "\n";
    hold(out.str());
  });
  EXPECT_NE(here.answer().find("leftover=none\n"), std::string::npos) << here.answer();
  EXPECT_NE(here.answer().find("connect=create WireGuard interface: the tunnel name " + name_ +
                               " is in use by a tunnel in another network namespace\n"),
            std::string::npos)
      << here.answer();
  here.release();

  EXPECT_FALSE(process_gone(other_pid)) << "the other namespace's tunnel process was ended";
  EXPECT_TRUE(std::filesystem::exists(socket_of(name_))) << "the other namespace's socket was removed";
  EXPECT_EQ(private_key(), key_before) << "the other namespace's tunnel was configured from here";
  EXPECT_NE(client_->run({"ip", "link", "show", name_}), 0);
  other->release();
  EXPECT_TRUE(eventually([&] { return process_gone(other_pid); }));
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
