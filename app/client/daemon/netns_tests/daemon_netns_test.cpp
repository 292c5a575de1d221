// The whole daemon on the Linux backend, driven through its local API inside
// network namespaces: flows that a policy change no longer admits, a daemon
// killed or stopped by its service manager, a tunnel process that dies, a
// local stub resolver, two daemons that share /run, an administrator's route
// to the endpoint, and a gateway named by host name under the kill switch.

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>

#include "daemon_fixture.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
using client::v1::ConnectionState;
using Clock = std::chrono::steady_clock;

constexpr int kFlowPort = 7000;  // the client's end of an inbound-started flow

// The client's end of a flow that its peer starts: waits for one datagram on
// the LAN address, then replies to its sender every 50 ms, whatever happens.
std::unique_ptr<Child> replier(const Namespace& client) {
  return std::make_unique<Child>(client, [] {
    // Bound to the LAN link, as an application that talks to its peer beside the tunnel.
    const int s = udp_socket(kClientLan, kFlowPort, "qvc0");
    if (s < 0) return 10;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    char buf[64];
    if (::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return 11;
    for (;;) {
      ::sendto(s, "tick", 4, 0, reinterpret_cast<const sockaddr*>(&from), len);
      ::usleep(50'000);
    }
  });
}

// The peer: one datagram from `address` to the client's port, then it only listens.
std::unique_ptr<Child> starting_peer(const Namespace& router, const std::string& address) {
  return std::make_unique<Child>(router, [address] {
    const int s = udp_socket(address, kFlowPort + 1);
    if (s < 0 || !send_to(s, kClientLan, kFlowPort, "hello")) return 10;
    char buf[64];
    for (;;) ::recv(s, buf, sizeof buf, 0);
  });
}

// A stub resolver on 127.0.0.53: forwards each query to the tunnel's DNS
// server and to the resolver on the LAN, and answers with the first reply;
// when neither forward can be sent, it fails the query at once (SERVFAIL),
// as systemd-resolved does when no server can be reached.
std::unique_ptr<Child> stub_resolver(const Namespace& client) {
  return std::make_unique<Child>(client, [] {
    const int upstream = udp_socket("0.0.0.0", 0);
    if (upstream < 0) return 10;
    return answer_datagrams("127.0.0.53", 53, [upstream](std::string_view query) -> std::optional<std::string> {
      const bool to_tunnel = send_to(upstream, kTunnelDns, 53, query);
      const bool to_lan = send_to(upstream, kLanPeer, 53, query);
      if (!to_tunnel && !to_lan) {
        std::string failed(query);
        if (failed.size() >= 12) {
          failed[2] = static_cast<char>(failed[2] | 0x80);
          failed[3] = static_cast<char>((failed[3] & 0xF0) | 2);
        }
        return failed;
      }
      pollfd p{upstream, POLLIN, 0};
      char answer[512];
      if (::poll(&p, 1, 2000) != 1) return std::nullopt;
      const ssize_t m = ::recv(upstream, answer, sizeof answer, 0);
      if (m <= 0) return std::nullopt;
      return std::string(answer, static_cast<std::size_t>(m));
    });
  });
}

struct FlowCase {
  const char* name;
  const char* peer;         // where the flow comes from
  bool kill_switch_before;  // the policy that admits it
  bool allow_lan_before;
  friend void PrintTo(const FlowCase& c, std::ostream* os) { *os << c.name; }
};

class InboundFlowTest : public DaemonNetnsTest, public ::testing::WithParamInterface<FlowCase> {};

// Connected, a flow that the policy in force admits; then a commit that no
// longer admits it (kill switch on without LAN) cuts it within a second,
// and the tunnel's traffic goes on.
TEST_P(InboundFlowTest, StopsWithinASecondOfTheCommitThatNoLongerAdmitsIt) {
  const FlowCase& c = GetParam();
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client(), c.kill_switch_before, c.allow_lan_before));

  auto client_end = replier(ns);
  ASSERT_TRUE(eventually([&] {
    std::string bound;
    return ns.run({"ss", "-Hlun", "sport = :" + std::to_string(kFlowPort)}, &bound) == 0 && !bound.empty();
  }, 10s)) << "the client's end never bound its socket";
  auto peer_end = starting_peer(*router_, c.peer);
  ASSERT_TRUE(eventually([&] { return observed("replies") >= 5; }, 10s))
      << "the flow never started: " << observed("replies") << " datagrams";

  ASSERT_EQ(set_kill_switch(d, true, false), "");
  const auto committed = Clock::now();
  std::this_thread::sleep_until(committed + 1s);
  const std::uint64_t after_one_second = observed("replies");
  std::this_thread::sleep_until(committed + 2s);
  EXPECT_EQ(observed("replies") - after_one_second, 0u)
      << "datagrams of the flow went out in clear more than a second after the commit";
  EXPECT_TRUE(through_tunnel(ns, 5s)) << "the tunnel's traffic stopped with the commit";
  EXPECT_EQ(state(d), ConnectionState::Connected);
}

INSTANTIATE_TEST_SUITE_P(Variants, InboundFlowTest,
                         ::testing::Values(FlowCase{"lan", kLanPeer, true, true},
                                           FlowCase{"internet", kInternet, false, false}),
                         [](const ::testing::TestParamInfo<FlowCase>& variant) {
                           return std::string(variant.param.name);
                         });

TEST_F(DaemonNetnsTest, AfterTheDaemonIsKilledARestartedDaemonConnects) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));

  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  ASSERT_EQ(d.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns)) << "no traffic through the tunnel after the restart";
}

TEST_F(DaemonNetnsTest, SigtermStopsTheTunnelAndKeepsTheKillSwitch) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_EQ(tunnel_processes(ns).size(), 1u);

  ASSERT_EQ(::kill(d.pid(), SIGTERM), 0);
  const auto interface_left = [&] { return ns.run({"ip", "link", "show", kTunnelName}) == 0; };
  EXPECT_TRUE(eventually([&] { return tunnel_processes(ns).empty() && !interface_left(); }, 5s))
      << tunnel_processes(ns).size() << " tunnel process(es) left, interface "
      << (interface_left() ? "still there" : "gone");
  EXPECT_EQ(d.wait_exit(), 0);
  EXPECT_NE(d.log().find("Daemon stopped"), std::string::npos) << d.log();
  EXPECT_EQ(ns.run({"nft", "list", "table", "inet", "qorvane"}), 0) << "the kill switch's table went with the daemon";
}

TEST_F(DaemonNetnsTest, ATunnelProcessThatDiesEndsTheConnectionAndNothingLeaks) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  const auto tunnel = tunnel_processes(ns);
  ASSERT_EQ(tunnel.size(), 1u);

  reset_observer();
  ASSERT_EQ(::kill(tunnel.front(), SIGKILL), 0);
  ConnectionState now = ConnectionState::Connected;
  EXPECT_TRUE(eventually([&] { return (now = state(d)) != ConnectionState::Connected; }, 2s))
      << "still Connected 2 s after the tunnel process died";
  EXPECT_TRUE(eventually([&] { return (now = state(d)) == ConnectionState::Disconnected; }, 10s))
      << "state " << static_cast<int>(now);
  const Probe p = probe_udp(ns, kInternet, kEchoPort, 1000ms);
  EXPECT_NE(p.outcome, Outcome::Passed) << p.detail;
  EXPECT_EQ(observed("internet"), 0u) << "packets to the internet in clear";
}

TEST_F(DaemonNetnsTest, ALoopbackStubResolverAnswersThroughTheTunnelOnly) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  auto stub = stub_resolver(ns);

  reset_observer();
  Probe p{};
  EXPECT_TRUE(eventually([&] { return (p = probe_udp(ns, "127.0.0.53", 53, 1000ms)).outcome == Outcome::Passed; }, 5s))
      << "no answer from the stub resolver while connected: " << outcome_text(p.outcome) << ": " << p.detail;
  EXPECT_EQ(observed("dns"), 0u) << "the stub's forward to the LAN resolver went out in clear";

  // The observer does see that forward once nothing blocks it.
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  EXPECT_TRUE(eventually([&] {
    return probe_udp(ns, "127.0.0.53", 53, 1000ms).outcome == Outcome::Passed && observed("dns") > 0;
  }, 5s));
}

TEST_F(DaemonNetnsTest, DaemonsInTwoNamespacesLeaveEachOthersTunnelAlone) {
  // A second client with a provider of its own (another tunnel address on the same peer).
  ASSERT_NO_FATAL_FAILURE(add_provider("203.0.113.7", "10.66.77.6"));
  Client& b = add_client("client2", 233, "203.0.113.7");
  ASSERT_FALSE(HasFailure());
  Client& a = client();
  ASSERT_EQ(sign_in(*b.daemon), "");
  ASSERT_NO_FATAL_FAILURE(bring_up(a));
  const auto tunnel = tunnel_processes(*a.ns);
  ASSERT_EQ(tunnel.size(), 1u);
  const std::filesystem::path socket = std::string("/var/run/wireguard/") + kTunnelName + ".sock";
  ASSERT_TRUE(std::filesystem::exists(socket));
  const auto untouched = [&](const char* after) {
    EXPECT_EQ(tunnel_processes(*a.ns), tunnel) << after << " ended the first daemon's tunnel process";
    EXPECT_TRUE(std::filesystem::exists(socket)) << after << " removed the first daemon's socket";
    EXPECT_TRUE(through_tunnel(*a.ns, 5s)) << after << ": the first daemon's tunnel no longer carries traffic";
    EXPECT_EQ(state(*a.daemon), ConnectionState::Connected) << after;
  };

  // The socket's name is taken: the second connect fails and leaves it to its owner.
  EXPECT_THAT(connect(*b.daemon), ::testing::HasSubstr("in use by a tunnel in another network namespace"));
  untouched("the second daemon's connect");

  // A start-up finds the socket of a tunnel that is not its own.
  ASSERT_EQ(b.daemon->interrupt_and_wait(), 0) << b.daemon->log();
  ASSERT_TRUE(b.daemon->start());
  ASSERT_TRUE(b.daemon->wait_ready()) << b.daemon->log();
  untouched("the second daemon's start-up");
}

TEST_F(DaemonNetnsTest, AnAdministratorsRouteToTheEndpointStaysThroughConnectAndDisconnect) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ns.must({"ip", "route", "add", kEndpointAddress, "via", "10.231.0.1", "dev", "qvc0", "proto", "static"});
  const auto route = [&] {
    std::string out;
    ns.run({"ip", "route", "show", "exact", std::string(kEndpointAddress) + "/32"}, &out);
    return out;
  };
  const std::string before = route();
  ASSERT_THAT(before, ::testing::HasSubstr("proto static"));

  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  EXPECT_EQ(route(), before) << "connected";
  ASSERT_EQ(disconnect(d), "");
  EXPECT_EQ(route(), before) << "after the disconnect";
}

// The gateway is "https://gw.example.test:443", which only the resolver on
// the LAN knows; the kill switch blocks every DNS query out of the client.
// As in a container: the daemon's /etc/resolv.conf is a bind mount of a file
// elsewhere, which can be neither replaced by a rename nor linked. The
// tunnel's DNS server is written into that file while connected, and its
// content is back after the disconnect.
class BindMountedResolverFileTest : public BoundResolverFileTest {};

TEST_F(BindMountedResolverFileTest, ConnectWritesTheFileInPlaceAndTheDisconnectPutsItsContentBack) {
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  EXPECT_THAT(testing::read_file(host_file_), ::testing::HasSubstr("\nnameserver 10.66.64.1\n"));
  ASSERT_EQ(disconnect(*client().daemon), "");
  EXPECT_EQ(testing::read_file(host_file_), kHostResolver);

  // Stopped while connected: the stop puts it back too.
  ASSERT_EQ(connect(*client().daemon), "");
  EXPECT_THAT(testing::read_file(host_file_), ::testing::HasSubstr("\nnameserver 10.66.64.1\n"));
  EXPECT_EQ(client().daemon->signal_and_wait(SIGTERM), 0) << client().daemon->log();
  EXPECT_EQ(testing::read_file(host_file_), kHostResolver);
}

// The daemon's /etc keeps what a run wrote for the next one, as a machine's
// does: an overlay whose upper folder outlives each start.
class KeptEtcTest : public DaemonNetnsTest {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(etc_ / "upper");
    std::filesystem::create_directories(etc_ / "work");
    DaemonNetnsTest::SetUp();
  }
  std::string daemon_mounts() const override {
    return "mount -t overlay overlay -o 'lowerdir=/etc,upperdir=" + (etc_ / "upper").string() +
           ",workdir=" + (etc_ / "work").string() + "' /etc";
  }
  // /etc/resolv.conf as the daemon sees it (this client's gateway is named by address).
  std::string resolver_file() const {
    const std::filesystem::path written = etc_ / "upper" / "resolv.conf";
    return testing::read_file(std::filesystem::exists(written) ? written : std::filesystem::path("/etc/resolv.conf"));
  }
  bool kept_copy() const { return std::filesystem::exists(etc_ / "upper" / "resolv.conf.qorvane-saved"); }

  testing::TempDir etc_;
};

// The way back after a daemon killed while connected: --clear-firewall
// removes the table and puts the resolver file back, which names the dead
// tunnel's DNS server; the tunnel's endpoint route goes too.
TEST_F(KeptEtcTest, ClearingTheFirewallAfterAKillPutsTheResolverFileBack) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  const std::string before = resolver_file();
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_THAT(resolver_file(), ::testing::HasSubstr("\nnameserver 10.66.64.1\n"));
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  ASSERT_EQ(d.wait_exit(), 128 + SIGKILL);

  ASSERT_TRUE(d.start({"--clear-firewall"}));
  EXPECT_EQ(d.wait_exit(), 0) << d.log();
  EXPECT_THAT(d.log(), ::testing::HasSubstr("/etc/resolv.conf is back as it was before the tunnel's DNS server"));
  EXPECT_THAT(d.log(), ::testing::Not(::testing::HasSubstr("WARN")));
  EXPECT_EQ(resolver_file(), before);
  EXPECT_FALSE(kept_copy());
  EXPECT_NE(ns.run({"nft", "list", "table", "inet", "qorvane"}), 0) << "the table stayed";
  std::string ours;
  ns.run({"ip", "route", "show", "proto", "157"}, &ours);
  EXPECT_EQ(ours, "") << "the killed tunnel's routes stayed";
  EXPECT_TRUE(warm_up([&] { return probe_udp(ns, kInternet, kEchoPort, 1000ms); }, 10s))
      << "no traffic without the daemon";
}

class HostNameGatewayTest : public DaemonNetnsTest {
 protected:
  bool gateway_by_name() const override { return true; }
  // Signs in and connects under the blocked policy; meanwhile a query of
  // anyone else's is refused, and no DNS query of anyone but the daemon
  // (its own lookups of the gateway's name, marked) goes out in clear.
  void sign_in_and_connect_while_blocked();
};

TEST_F(HostNameGatewayTest, ARestartUnderTheKeptBlockedTableServesAndConnects) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();

  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns)) << "no traffic through the tunnel after the restart";
  // The Linux backend says what enforces the kill switch.
  EXPECT_THAT(d.log(), ::testing::HasSubstr("nftables kill-switch active"));
  EXPECT_THAT(d.log(), ::testing::Not(::testing::HasSubstr("Windows WFP")));
}

TEST_F(HostNameGatewayTest, AFirstStartUnderTheEarlyBootTableLooksTheNameUpThroughIt) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  // A machine that booted with the kill switch on, its daemon never having looked the name up.
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  std::filesystem::remove(d.data_dir() / "gateway-addresses.json");
  ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
  ASSERT_EQ(d.wait_exit(), 0) << d.log();

  // The one-shot's lookup and the daemon's pass the early-boot table: the
  // gateway is let through, and sign-in and connect work with the kill switch on.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_THAT(d.log(), ::testing::Not(::testing::HasSubstr("killswitch disable")));
  std::string table;
  ns.run({"nft", "list", "table", "inet", "qorvane"}, &table);
  EXPECT_THAT(table, ::testing::HasSubstr(kApiAddress));
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns));
}

// The same with a stub resolver on 127.0.0.53 (as systemd-resolved's), whose
// forwards leave from its own process, not the daemon's.
class HostNameGatewayBehindAStubTest : public HostNameGatewayTest {
 protected:
  std::string resolver_address() const override { return "127.0.0.53"; }
  void before_daemon_start(const Namespace& ns) override { servers_.push_back(stub_resolver(ns)); }
};

void HostNameGatewayTest::sign_in_and_connect_while_blocked() {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  reset_observer();

  ASSERT_EQ(sign_in(d), "");
  // Anyone else's query, root's included, is refused before it leaves.
  const Probe p = probe_udp(ns, kLanPeer, 53, 1000ms);
  EXPECT_NE(p.outcome, Outcome::Passed) << p.detail;
  EXPECT_EQ(others_dns(), 0u) << "DNS queries of others in clear while blocked";

  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns));
  EXPECT_EQ(others_dns(), 0u) << "DNS queries of others in clear while connecting";
}

TEST_F(HostNameGatewayTest, SignInAndConnectUnderTheBlockedPolicyAndNoOtherDnsQueryGoesOut) {
  sign_in_and_connect_while_blocked();
}

TEST_F(HostNameGatewayBehindAStubTest, SignInAndConnectUnderTheBlockedPolicyAndNoOtherDnsQueryGoesOut) {
  sign_in_and_connect_while_blocked();
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
