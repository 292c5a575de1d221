// The daemon's own provider traffic under its kill switch, on the Linux
// backend with the gateway named by host name: sockets carrying the daemon's
// firewall mark pass every table to the resolvers and the gateway's port, an
// ordinary user can neither set that mark nor pass, the mark opens nothing
// else, and a flow to the gateway's port that began before the table goes on.

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "daemon_fixture.hpp"
#include "qorvane/platform/socket_mark.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kMark = platform::kDefaultSocketMark.value;
constexpr uid_t kNobody = 65534;

// Exit statuses of the children below.
constexpr int kAnswered = 0;
constexpr int kNoAnswer = 1;
constexpr int kSetUpFailed = 2;
constexpr int kMarkRefused = 3;
constexpr int kMarkTaken = 4;

// An A query for kGatewayName.
std::string gateway_query() {
  std::string q("\x51\x07\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 12);
  for (const char* label : {"gw", "example", "test"}) {
    q += static_cast<char>(std::char_traits<char>::length(label));
    q += label;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5);
  return q;
}

bool readable(int s, int ms) {
  pollfd p{s, POLLIN, 0};
  return ::poll(&p, 1, ms) == 1;
}

// Asks the LAN resolver for the gateway's name from a UDP socket with `mark`
// (0: none), up to `tries` times 1.5 s apart; kAnswered once an answer to it
// comes.
int ask_resolver(std::uint32_t mark, int tries) {
  const int s = udp_socket("0.0.0.0", 0);
  if (s < 0) return kSetUpFailed;
  if (mark != 0 && ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return kSetUpFailed;
  const std::string query = gateway_query();
  for (int i = 0; i < tries; ++i) {
    send_to(s, kLanPeer, 53, query);
    char reply[512];
    if (readable(s, 1500) && ::recv(s, reply, sizeof reply, 0) > 2 && reply[0] == query[0] && reply[1] == query[1]) {
      return kAnswered;
    }
  }
  return kNoAnswer;
}

// As an ordinary user (nobody): whether SO_MARK is refused with EPERM, then
// whether the same query to the resolver is answered.
int ordinary_user_asks() {
  if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) return kSetUpFailed;
  const int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  const std::uint32_t mark = kMark;
  if (::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0) return kMarkTaken;
  if (errno != EPERM) return kSetUpFailed;
  ::close(s);
  return ask_resolver(0, 1) == kAnswered ? kAnswered : kMarkRefused;
}

// As a process of an ordinary user that holds CAP_NET_RAW (a program with
// that file capability): it can mark its socket; whether its marked query to
// the resolver is answered.
int capable_user_asks() {
  if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 ||
      ::setuid(kNobody) != 0) {
    return kSetUpFailed;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_NET_RAW;
  if (::syscall(SYS_capset, &header, data) != 0) return kSetUpFailed;
  return ask_resolver(kMark, 1);
}

// A marked ICMP echo to the internet host; kAnswered when its reply comes.
int marked_ping() {
  const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
  const std::uint32_t mark = kMark;
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return kSetUpFailed;
  icmphdr echo{};
  echo.type = ICMP_ECHO;
  echo.un.echo.id = htons(0x5107);
  echo.checksum = htons(static_cast<std::uint16_t>(~((ICMP_ECHO << 8) + 0x5107)));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  ::inet_pton(AF_INET, kInternet, &to.sin_addr);
  ::sendto(s, &echo, sizeof echo, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  char reply[128];
  while (readable(s, 1500)) {
    const ssize_t n = ::recv(s, reply, sizeof reply, 0);
    if (n >= 28 && static_cast<std::uint8_t>(reply[20]) == ICMP_ECHOREPLY) return kAnswered;
  }
  return kNoAnswer;
}

// A marked datagram to the internet host's echo; kAnswered when it comes back.
int marked_echo() {
  const int s = udp_socket("0.0.0.0", 0);
  const std::uint32_t mark = kMark;
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return kSetUpFailed;
  send_to(s, kInternet, kEchoPort, "marked");
  char reply[64];
  return readable(s, 1500) && ::recv(s, reply, sizeof reply, 0) > 0 ? kAnswered : kNoAnswer;
}

class OwnTrafficTest : public DaemonNetnsTest {
 protected:
  bool gateway_by_name() const override { return true; }
};

// In the blocked policy (LAN access on, then off) and under the early-boot table: an ordinary user
// cannot take the mark and its query to the resolver the daemon uses is
// blocked (nothing reaches the router), nor passes one that holds
// CAP_NET_RAW and so can mark its query, while a marked query passes (the
// daemon's lookups carry the mark; a marked socket of the test's own stands
// for them here). The mark opens nothing else: a marked ICMP echo and a
// marked datagram to another port stay blocked.
TEST_F(OwnTrafficTest, OnlyTheDaemonsMarkedQueriesPassAndNoOrdinaryUserCanTakeTheMark) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  for (const char* policy : {"blocked, LAN allowed", "blocked", "early boot"}) {
    SCOPED_TRACE(policy);
    if (std::string(policy) != "early boot") {
      ASSERT_EQ(set_kill_switch(d, true, std::string(policy) != "blocked"), "");
    } else {
      ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
      ASSERT_TRUE(d.start({"--clear-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
      ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    reset_observer();
    // What must stay blocked, all at once.
    struct Blocked {
      const char* what;
      int (*run)();
      int expected;
    };
    const Blocked cases[] = {
        {"an ordinary user's query", ordinary_user_asks, kMarkRefused},
        {"a marked query of a user with CAP_NET_RAW", capable_user_asks, kNoAnswer},
        {"a marked ICMP echo", marked_ping, kNoAnswer},
        {"a marked datagram to another port", marked_echo, kNoAnswer},
    };
    std::vector<std::unique_ptr<Child>> running;
    for (const Blocked& c : cases) running.push_back(std::make_unique<Child>(ns, c.run));
    for (std::size_t i = 0; i < running.size(); ++i) EXPECT_EQ(running[i]->wait(30s), cases[i].expected) << cases[i].what;
    EXPECT_EQ(observed("dns"), 0u) << "an ordinary user's query reached the router";
    EXPECT_EQ(observed("internet"), 0u) << "marked packets to the internet host";
    EXPECT_EQ(in_namespace(ns, [] { return ask_resolver(kMark, 10); }), kAnswered) << "a marked query";
    EXPECT_GE(observed("dns"), 1u);
  }
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
}

// A flow to the gateway's port (at an address the table does not let
// through by address: the gateway moved there) begun with the kill switch
// off and no connection tracking at all; the kill switch goes on while its
// answer is on the way, so the answer is the first packet tracking sees: it
// arrives, and the flow goes on.
TEST_F(OwnTrafficTest, AGatewayFlowBegunWithTheKillSwitchOffGoesOnWhenTheTableGoesIn) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  constexpr const char* kMoved = "203.0.113.7";
  gateway_->must({"ip", "addr", "add", std::string(kMoved) + "/32", "dev", "lo"});
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_NE(ns.run({"nft", "list", "table", "inet", "qorvane"}), 0) << "a table with the kill switch off";
  // Nothing tracks connections in the client from here until the daemon's table.
  ns.must({"nft", "delete", "table", "inet", "qvhost"});

  const fs::path go = tmp_ / "answer-now";
  const fs::path asked = tmp_ / "asked";
  // The gateway: takes the request, answers once told to, then waits for the close.
  Child server(*gateway_, [go, asked] {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(443);
    ::inet_pton(AF_INET, kMoved, &at.sin_addr);
    if (::bind(l, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 1) != 0) return kSetUpFailed;
    const int c = ::accept(l, nullptr, nullptr);
    char buf[64];
    if (c < 0 || ::recv(c, buf, sizeof buf, 0) <= 0) return kSetUpFailed;
    ::close(::open(asked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (int i = 0; i < 6000 && !fs::exists(go); ++i) ::usleep(10'000);
    if (::send(c, "answer", 6, MSG_NOSIGNAL) != 6) return kNoAnswer;
    if (!readable(c, 30'000) || ::recv(c, buf, sizeof buf, 0) <= 0) return kNoAnswer;  // the client's second request
    ::send(c, "again", 5, MSG_NOSIGNAL);
    return readable(c, 30'000) ? kAnswered : kNoAnswer;
  });
  // The daemon's end: a marked connection, a request, the answer, a second request and its answer.
  Child flow(ns, [] {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    const std::uint32_t mark = kMark;
    if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return kSetUpFailed;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(443);
    ::inet_pton(AF_INET, kMoved, &to.sin_addr);
    bool connected = false;
    for (int i = 0; i < 20 && !connected; ++i) {
      connected = ::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
      if (!connected) ::usleep(500'000);
    }
    if (!connected || ::send(s, "request", 7, MSG_NOSIGNAL) != 7) return kSetUpFailed;
    char buf[64];
    if (!readable(s, 60'000) || ::recv(s, buf, sizeof buf, 0) <= 0) return kNoAnswer;
    if (::send(s, "request", 7, MSG_NOSIGNAL) != 7) return kNoAnswer;
    if (!readable(s, 30'000) || ::recv(s, buf, sizeof buf, 0) <= 0) return kNoAnswer;
    ::close(s);
    return kAnswered;
  });
  ASSERT_TRUE(eventually([&] { return fs::exists(asked); }, 30s)) << "the request never reached the gateway";
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  const auto table = [&] {
    std::string out;
    ns.run({"nft", "list", "table", "inet", "qorvane"}, &out);
    return out;
  };
  ASSERT_THAT(table(), ::testing::HasSubstr("block-all")) << "the blocked table is in force";
  ASSERT_THAT(table(), ::testing::Not(::testing::HasSubstr(kMoved)));
  testing::write_file(go, "go\n");
  EXPECT_EQ(flow.wait(60s), kAnswered) << "the flow's answers did not arrive under the table";
  EXPECT_EQ(server.wait(60s), kAnswered);
}

// As an ordinary user (nobody); false when the change failed.
bool become_nobody() { return ::setgroups(0, nullptr) == 0 && ::setgid(kNobody) == 0 && ::setuid(kNobody) == 0; }

sockaddr_in v4(const char* address, int port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &at.sin_addr);
  return at;
}

// A TCP connect from local port `from` to address:port within 2 s; whether it connected.
bool tcp_connects(int from, const char* address, int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  const int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  const sockaddr_in local = v4("0.0.0.0", from);
  const sockaddr_in to = v4(address, port);
  bool connected = false;
  if (::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 &&
      (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 || errno == EINPROGRESS)) {
    pollfd p{s, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    connected = ::poll(&p, 1, 2000) == 1 && ::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
  }
  ::close(s);
  return connected;
}

// From the router: a datagram from the LAN resolver's port 53 to the client's `port` (a raw socket: the resolver holds port 53).
bool resolver_datagram_to(int port) {
  const int s = ::socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
  const sockaddr_in from = v4(kLanPeer, 0);
  if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) return false;
  const std::string payload = gateway_query();
  std::string datagram(8, '\0');
  const std::uint16_t header[4] = {htons(53), htons(static_cast<std::uint16_t>(port)),
                                   htons(static_cast<std::uint16_t>(8 + payload.size())), 0};
  std::memcpy(datagram.data(), header, sizeof header);
  datagram += payload;
  const sockaddr_in to = v4(kClientLan, 0);
  const bool sent = ::sendto(s, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(datagram.size());
  ::close(s);
  return sent;
}

// Outside the tunnel only the daemon's own marked traffic passes, whatever
// the policy lets through by address: the gateway's API address (while
// blocked), a server a user names (while the daemon tries it), the tunnel's
// endpoint (while connected). An ordinary process (nobody) reaches none of
// them; the daemon does. A server's port leaves the table's gateway ports
// with its attempt, and a resolver's datagram that comes after the daemon's
// query socket closed is not delivered to another process bound on its port.
TEST_F(OwnTrafficTest, OutsideTheTunnelOnlyTheDaemonsOwnTrafficPasses) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  constexpr const char* kNamedServer = kInternet;
  constexpr int kNamedPort = 8443;
  constexpr int kWireGuardPort = 51820;
  constexpr int kEndpointPort = 51820;
  // Ordinary processes send from these local ports; the router counts by them.
  constexpr int kTcpFrom = 7100, kUdpFrom = 7200, kEndpointFrom = 7300;
  constexpr int kTries = 10;
  router_->must({"nft", "add counter inet qvobs ordinary_tcp; add counter inet qvobs ordinary_udp; "
                        "add counter inet qvobs daemon_tcp; add counter inet qvobs ordinary_endpoint; "
                        "add rule inet qvobs pre iifname \"qvr0\" ip daddr 198.51.100.10 tcp dport 8443 "
                        "tcp sport 7100-7199 counter name \"ordinary_tcp\"; "
                        "add rule inet qvobs pre iifname \"qvr0\" ip daddr 198.51.100.10 tcp dport 8443 "
                        "tcp sport != 7100-7199 counter name \"daemon_tcp\"; "
                        "add rule inet qvobs pre iifname \"qvr0\" ip daddr 198.51.100.10 udp dport 51820 "
                        "udp sport 7200-7299 counter name \"ordinary_udp\"; "
                        "add rule inet qvobs pre iifname \"qvr0\" ip daddr 203.0.113.5 udp dport 51820 "
                        "udp sport 7300-7399 counter name \"ordinary_endpoint\""});
  const auto gateway_ports = [&] {
    std::string out;
    ns.run({"nft", "list", "set", "inet", "qorvane", "own_gateway_ports"}, &out);
    return out;
  };

  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(sign_in(d), "") << d.log();

  // 1. Blocked: the gateway's API address (proved by the sign-in, let
  // through by address) refuses an ordinary process's connection.
  EXPECT_EQ(in_namespace(ns, [] { return become_nobody() ? (tcp_connects(0, kApiAddress, 443) ? 1 : 0) : kSetUpFailed; }),
            0)
      << "an ordinary process reached the gateway's API address while blocked";

  // 2. A resolver's datagram for the port of a daemon's query that has closed
  // (the flow still tracked) reaches no other process bound on that port.
  constexpr int kQueryPort = 7400;
  ASSERT_EQ(in_namespace(ns,
                         [] {
                           const int s = udp_socket("0.0.0.0", kQueryPort);
                           const std::uint32_t mark = kMark;
                           if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return kSetUpFailed;
                           send_to(s, kLanPeer, 53, gateway_query());
                           char reply[512];
                           return readable(s, 10'000) && ::recv(s, reply, sizeof reply, 0) > 0 ? kAnswered : kNoAnswer;
                         }),
            kAnswered)
      << "the marked query was not answered";
  const fs::path bound = tmp_ / "bound";
  const auto datagram_to_port_owner = [&](bool marked) {
    testing::write_file(bound, "");
    Child receiver(ns, [&bound, marked] {
      // Told once the socket is bound (the file is opened while the rights last).
      const int told = ::open(bound.c_str(), O_WRONLY | O_CLOEXEC);
      if (told < 0 || (!marked && !become_nobody())) return kSetUpFailed;
      const int s = udp_socket("0.0.0.0", kQueryPort);
      const std::uint32_t mark = kMark;
      if (s < 0 || (marked && ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0)) return kSetUpFailed;
      if (::write(told, "bound\n", 6) != 6) return kSetUpFailed;
      ::close(told);
      char reply[512];
      return readable(s, 3000) && ::recv(s, reply, sizeof reply, 0) > 0 ? kAnswered : kNoAnswer;
    });
    EXPECT_TRUE(eventually([&] { return fs::file_size(bound) > 0; }, 30s));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(in_namespace(*router_, [] { return resolver_datagram_to(kQueryPort) ? 0 : 1; }), 0);
    return receiver.wait(30s);
  };
  EXPECT_EQ(datagram_to_port_owner(false), kNoAnswer) << "an ordinary process got a datagram of the daemon's flow";
  EXPECT_EQ(datagram_to_port_owner(true), kAnswered) << "a marked socket on that port got nothing";

  // 3. A server the user names, which accepts and never speaks: while the
  // daemon tries it, an ordinary process's TCP to its port and UDP to its
  // WireGuard port do not leave; the daemon's own attempt does.
  const std::string ports_before = gateway_ports();
  ASSERT_THAT(ports_before, ::testing::Not(::testing::HasSubstr(std::to_string(kNamedPort))));
  Child silent(*router_, [] {
    const int l = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in at = v4(kNamedServer, kNamedPort);
    if (::bind(l, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(l, 64) != 0) return kSetUpFailed;
    for (;;) ::pause();
  });
  reset_observer();
  std::atomic<bool> attempt_done{false};
  std::string attempt_error;
  std::thread attempt([&] {
    attempt_error = connect(d, std::string(kNamedServer) + ":" + std::to_string(kNamedPort));
    attempt_done = true;
  });
  const bool left = eventually([&] { return observed("daemon_tcp") >= 1; }, 20s);
  EXPECT_TRUE(left) << "the daemon's own attempt did not leave";
  EXPECT_THAT(gateway_ports(), ::testing::HasSubstr(std::to_string(kNamedPort))) << "the server's port is not admitted";
  const int passed = in_namespace(ns, [] {
    if (!become_nobody()) return 100;
    int n = 0;
    for (int i = 0; i < kTries; ++i) {
      if (tcp_connects(kTcpFrom + i, kNamedServer, kNamedPort)) ++n;
      const int u = udp_socket("0.0.0.0", kUdpFrom + i);
      send_to(u, kNamedServer, kWireGuardPort, "ordinary");
      ::close(u);
    }
    return n;
  });
  EXPECT_FALSE(attempt_done) << "the tries came after the daemon's attempt had ended";
  attempt.join();
  EXPECT_NE(attempt_error, "") << "a connect to a silent server succeeded";
  EXPECT_EQ(passed, 0) << "ordinary TCP connections to the named server passed";
  EXPECT_EQ(observed("ordinary_tcp"), 0u) << "ordinary TCP to the named server on the wire";
  EXPECT_EQ(observed("ordinary_udp"), 0u) << "ordinary UDP to the named server's WireGuard port on the wire";
  EXPECT_GE(observed("daemon_tcp"), 1u);
  std::printf("[ figures ] named server %s:%d, %d tries: ordinary TCP connected %d, on the wire TCP %llu UDP %llu; "
              "the daemon's own TCP packets %llu\n",
              kNamedServer, kNamedPort, kTries, passed, static_cast<unsigned long long>(observed("ordinary_tcp")),
              static_cast<unsigned long long>(observed("ordinary_udp")),
              static_cast<unsigned long long>(observed("daemon_tcp")));
  EXPECT_TRUE(eventually([&] { return gateway_ports() == ports_before; }, 10s))
      << "the server's port stayed: " << gateway_ports() << "before:\n" << ports_before;

  // 4. Connected: the tunnel carries traffic (its datagrams to the endpoint
  // carry the daemon's mark), while an ordinary process's datagrams to the
  // endpoint's port do not leave outside it.
  ASSERT_EQ(connect(d), "") << d.log();
  ASSERT_TRUE(through_tunnel(ns)) << "no traffic through the tunnel";
  reset_observer();
  EXPECT_EQ(in_namespace(ns,
                         [] {
                           if (!become_nobody()) return kSetUpFailed;
                           for (int i = 0; i < kTries; ++i) {
                             const int u = udp_socket("0.0.0.0", kEndpointFrom + i);
                             send_to(u, kEndpointAddress, kEndpointPort, "ordinary");
                             ::close(u);
                           }
                           return 0;
                         }),
            0);
  ASSERT_TRUE(through_tunnel(ns)) << "the tunnel stopped carrying traffic";
  EXPECT_EQ(observed("ordinary_endpoint"), 0u) << "an ordinary process's datagrams to the endpoint left outside the tunnel";
  std::printf("[ figures ] connected: %d ordinary datagrams to the endpoint's port, on the wire outside the tunnel %llu\n",
              kTries, static_cast<unsigned long long>(observed("ordinary_endpoint")));
  EXPECT_EQ(disconnect(d), "");

  // 5. A start under the table the last run left says what it blocks: not the daemon's own lookups.
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_THAT(d.log(), ::testing::ContainsRegex("Kill-switch rules of an earlier run are in force \\([0-9]+ filters\\): DNS "
                                                "lookups other than the daemon's own are blocked until the kill switch "
                                                "applies its policy"));
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
