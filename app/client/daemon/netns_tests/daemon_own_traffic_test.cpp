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

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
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

}  // namespace
}  // namespace qorvane::clientd::netns_test
