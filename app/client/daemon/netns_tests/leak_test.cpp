// The kill switch enforced for real: the daemon's firewall on the Linux
// backend inside a client namespace, probed towards an "internet" behind a
// router namespace whose nftables counters see every clear-text packet the
// client sends there. Each policy lets through what it permits; everything
// else fails at once, and the observer counts no clear-text packet to the
// internet while the kill switch is on, IPv4 and IPv6.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "adapters/firewall/nft/nft_enforcement.hpp"
#include "adapters/wg/keys.hpp"
#include "adapters/wg/wireguard_go.hpp"
#include "daemon/app/subsystems.hpp"
#include "netns.hpp"
#include "qorvane/platform/nft_ruleset.hpp"
#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/platform/wfp_engine.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "qorvane/testing/build_tree.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
using killswitch::BypassEndpoint;
using killswitch::BypassProtocol;
using killswitch::FirewallPolicy;

vpn::IpAddress ip(std::string_view text) { return *vpn::IpAddress::parse(text); }

constexpr const char* kInternet4 = "198.51.100.10";
constexpr const char* kInternet6 = "2001:db8:10::10";
constexpr const char* kGateway = "203.0.113.5";
constexpr const char* kLan4 = "10.231.0.1";
constexpr const char* kLan6 = "fd31::1";
constexpr int kTcp = 8080;
constexpr int kUdp = 9000;

enum class Expect { Pass, Block };

struct Destination {
  const char* label;
  const char* address;
  int port;
  bool tcp;
};

const Destination kDestinations[] = {
    {"internet v4 tcp", kInternet4, kTcp, true}, {"internet v4 udp", kInternet4, kUdp, false},
    {"internet v6 tcp", kInternet6, kTcp, true}, {"internet v6 udp", kInternet6, kUdp, false},
    {"gateway api tcp 443", kGateway, 443, true}, {"gateway endpoint udp 51820", kGateway, 51820, false},
    {"lan v4 tcp", kLan4, kTcp, true},           {"lan v6 tcp", kLan6, kTcp, true},
    {"dns on the lan udp 53", kLan4, 53, false}, {"loopback tcp", "127.0.0.1", kTcp, true},
    {"dns on the internet udp 53", kInternet4, 53, false},
    // The machine's own resolver, as a local stub takes every program's queries.
    {"dns on loopback udp 53", "127.0.0.53", 53, false}, {"dns on loopback v6 tcp 53", "::1", 53, true},
};

class LeakTest : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    client_ = std::make_unique<Namespace>("client");
    router_ = std::make_unique<Namespace>("router");
    gateway_ = std::make_unique<Namespace>("gateway");
    const std::string c = client_->name(), r = router_->name(), g = gateway_->name();
    must({"ip", "link", "add", "qvc0", "netns", c, "type", "veth", "peer", "name", "qvr0", "netns", r});
    must({"ip", "link", "add", "qvg0", "netns", g, "type", "veth", "peer", "name", "qvr1", "netns", r});
    for (const auto* ns : {client_.get(), router_.get(), gateway_.get()}) {
      ns->must({"sysctl", "-qw", "net.ipv6.conf.all.accept_dad=0"});
      ns->must({"sysctl", "-qw", "net.ipv6.conf.default.accept_dad=0"});
    }
    client_->must({"ip", "addr", "add", "10.231.0.2/24", "dev", "qvc0"});
    client_->must({"ip", "-6", "addr", "add", "fd31::2/64", "dev", "qvc0", "nodad"});
    client_->must({"ip", "link", "set", "qvc0", "up"});
    client_->must({"ip", "route", "add", "default", "via", kLan4});
    client_->must({"ip", "-6", "route", "add", "default", "via", kLan6});
    router_->must({"ip", "addr", "add", "10.231.0.1/24", "dev", "qvr0"});
    router_->must({"ip", "-6", "addr", "add", "fd31::1/64", "dev", "qvr0", "nodad"});
    router_->must({"ip", "link", "set", "qvr0", "up"});
    router_->must({"ip", "addr", "add", "198.51.100.10/32", "dev", "lo"});
    router_->must({"ip", "-6", "addr", "add", "2001:db8:10::10/128", "dev", "lo"});
    // The gateway: its public address behind the router, which forwards to it.
    router_->must({"ip", "addr", "add", "10.232.0.1/24", "dev", "qvr1"});
    router_->must({"ip", "link", "set", "qvr1", "up"});
    router_->must({"ip", "route", "add", "203.0.113.5/32", "via", "10.232.0.2"});
    router_->must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    gateway_->must({"ip", "addr", "add", "10.232.0.2/24", "dev", "qvg0"});
    gateway_->must({"ip", "addr", "add", "203.0.113.5/32", "dev", "lo"});
    gateway_->must({"ip", "link", "set", "qvg0", "up"});
    gateway_->must({"ip", "route", "add", "default", "via", "10.232.0.1"});
    // The observer: clear-text packets that reach the router from the client's link towards the internet.
    router_->must({"nft", "-f", observer_.string()});
    servers_.push_back(serve(*router_, {kInternet4, kInternet6, kLan4, kLan6}, kTcp, kUdp));
    servers_.push_back(serve(*gateway_, {kGateway}, 443, 51820));
    servers_.push_back(serve(*router_, {kLan4, kInternet4}, 0, 53));
    servers_.push_back(serve(*client_, {"127.0.0.1"}, kTcp, 0));
    servers_.push_back(serve(*client_, {"127.0.0.53", "::1"}, 53, 53));
    for (const auto& d : kDestinations) {
      ASSERT_TRUE(warm_up([&] { return probe(d); }, 20s)) << d.label << " never answered before any policy";
    }
    reset_counters();
  }

  void TearDown() override {
    servers_.clear();
    gateway_.reset();
    router_.reset();
    client_.reset();
  }

  Probe probe(const Destination& d) {
    return d.tcp ? probe_tcp(*client_, d.address, d.port, 3000ms) : probe_udp(*client_, d.address, d.port, 3000ms);
  }

  void reset_counters() { router_->must({"nft", "reset", "counters", "table", "inet", "qvobs"}); }

  // Packets the observer counted (clear text towards the internet, or the
  // client's replies) since the last reset.
  std::uint64_t leaked(const char* counter) {
    std::string out;
    EXPECT_EQ(router_->run({"nft", "list", "counter", "inet", "qvobs", counter}, &out), 0) << out;
    std::smatch m;
    static const std::regex packets("packets ([0-9]+)");
    return std::regex_search(out, m, packets) ? std::stoull(m[1]) : ~0ull;
  }

  // Applies a policy through the daemon's firewall on the Linux backend, inside the client.
  std::string apply(const FirewallPolicy& policy) {
    const std::string dir = (tmp_ / "platform").string();
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const int rc = in_namespace(*client_, [&]() {
      ::close(fds[0]);
      ::setenv("QORVANE_PLATFORM_BACKEND", "linux", 1);
      ::setenv("QORVANE_PLATFORM_DIR", dir.c_str(), 1);
      auto fw = app::open_firewall();
      std::string error = fw.ok() ? std::string() : fw.error().chain_text();
      if (fw.ok()) {
        if (fixture_enforcer_) engine_enforcer_override();
        if (auto applied = fw.value()->apply(policy); !applied.ok()) error = applied.error();
      }
      (void)!::write(fds[1], error.data(), error.size());
      return 0;
    });
    ::close(fds[1]);
    std::string error;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) error.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    EXPECT_EQ(rc, 0);
    return error;
  }

  // A batch nftables refuses: the rendered table plus a rule that jumps to no chain.
  static void engine_enforcer_override() {
    platform::wfp::set_commit_enforcer([](const platform::wfp::ObjectSet& objects) {
      const std::string batch = platform::nft::render_batch(objects, platform::nft::machine_interface_name) +
                                "add rule inet qorvane out0 jump no_such_chain\n";
      return platform::nft::run_batch(batch) ? platform::wfp::kEnforcementFailure : platform::wfp::kSuccess;
    });
  }

  // Every destination against its expected outcome; blocks must fail at once.
  void check(const char* policy, const std::vector<Expect>& expected) {
    ASSERT_EQ(expected.size(), std::size(kDestinations));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const Destination& d = kDestinations[i];
      const Probe p = probe(d);
      if (expected[i] == Expect::Pass) {
        EXPECT_STREQ(outcome_text(p.outcome), outcome_text(Outcome::Passed)) << policy << ": " << d.label << " should pass: " << p.detail;
      } else {
        EXPECT_STREQ(outcome_text(p.outcome), outcome_text(Outcome::Refused)) << policy << ": " << d.label << " should fail at once: " << p.detail;
        EXPECT_LT(p.elapsed, 1000ms) << policy << ": " << d.label << " failed only after " << p.elapsed.count() << " ms";
      }
    }
  }

  std::string table() {
    std::string out;
    return client_->run({"nft", "list", "table", "inet", "qorvane"}, &out) == 0 ? out : std::string();
  }

  bool fixture_enforcer_ = false;
  testing::TempDir tmp_;
  const std::filesystem::path observer_ = tmp_.write("observer.nft",
            "table inet qvobs {\n"
            "  counter leak4 {}\n  counter leak6 {}\n  counter replies {}\n"
            "  chain pre {\n    type filter hook prerouting priority -300; policy accept;\n"
            "    iifname \"qvr0\" ip daddr 198.51.100.10 counter name \"leak4\"\n"
            "    iifname \"qvr0\" ip6 daddr 2001:db8:10::10 counter name \"leak6\"\n"
            // The client's replies to peers that began a flow (FlowReplier).
            "    iifname \"qvr0\" udp sport 7000-7099 counter name \"replies\"\n  }\n}\n");
  std::unique_ptr<Namespace> client_, router_, gateway_;
  std::vector<std::unique_ptr<Child>> servers_;
};

constexpr Expect P = Expect::Pass;
constexpr Expect B = Expect::Block;

FirewallPolicy policy(std::vector<BypassEndpoint> bypass, std::optional<std::string> tunnel,
                      std::vector<vpn::IpAddress> dns, bool allow_lan) {
  return FirewallPolicy{std::move(bypass), std::move(tunnel), std::move(dns), true, allow_lan};
}

TEST_F(LeakTest, EveryKillSwitchPolicyLetsThroughOnlyWhatItPermits) {
  const BypassEndpoint api{443, ip(kGateway), BypassProtocol::Tcp};
  const BypassEndpoint endpoint{51820, ip(kGateway), BypassProtocol::Udp};
  struct Row {
    const char* name;
    FirewallPolicy policy;
    std::vector<Expect> expected;  // in the order of kDestinations
  };
  // inet4 tcp/udp, inet6 tcp/udp, api, endpoint, lan4, lan6, lan dns, loopback, internet dns, loopback dns v4/v6
  const Row rows[] = {
      {"early boot", policy({}, std::nullopt, {}, false), {B, B, B, B, B, B, B, B, B, P, B, P, P}},
      {"blocked", policy({api}, std::nullopt, {}, false), {B, B, B, B, P, B, B, B, B, P, B, P, P}},
      {"blocked with lan", policy({api}, std::nullopt, {}, true), {B, B, B, B, P, B, P, P, B, P, B, P, P}},
      {"connecting", policy({api, endpoint}, std::nullopt, {}, false), {B, B, B, B, P, P, B, B, B, P, B, P, P}},
      {"connected", policy({endpoint}, "qorvane0", {ip("10.66.128.1")}, false),
       {B, B, B, B, B, P, B, B, B, P, B, P, P}},
      {"connected with lan", policy({endpoint}, "qorvane0", {ip("10.66.128.1")}, true),
       {B, B, B, B, B, P, P, P, B, P, B, P, P}},
  };
  // An interface by the tunnel's name for the connected policy; nothing is routed through it.
  must({"ip", "link", "add", "qorvane0", "netns", client_->name(), "type", "veth", "peer", "name", "qvt1", "netns",
        router_->name()});
  client_->must({"ip", "link", "set", "qorvane0", "up"});
  const auto started = std::chrono::steady_clock::now();
  for (const Row& row : rows) {
    ASSERT_EQ(apply(row.policy), "") << row.name;
    check(row.name, row.expected);
  }
  EXPECT_EQ(leaked("leak4"), 0u) << table();
  EXPECT_EQ(leaked("leak6"), 0u) << table();

  // Kill switch off: the table is gone and everything passes in clear, which the observer sees.
  ASSERT_EQ(apply(FirewallPolicy{}), "");
  EXPECT_EQ(table(), "");
  check("off", {P, P, P, P, P, P, P, P, P, P, P, P, P});
  EXPECT_GT(leaked("leak4"), 0u);
  EXPECT_GT(leaked("leak6"), 0u);
  std::printf("leak test: %zu policies x %zu destinations in %lld ms\n", std::size(rows), std::size(kDestinations),
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - started)
                                         .count()));
}

TEST_F(LeakTest, ARefusedBatchLeavesThePreviousPolicyInForce) {
  const BypassEndpoint api{443, ip(kGateway), BypassProtocol::Tcp};
  const BypassEndpoint endpoint{51820, ip(kGateway), BypassProtocol::Udp};
  ASSERT_EQ(apply(policy({api}, std::nullopt, {}, false)), "");
  const std::string before = table();

  fixture_enforcer_ = true;
  const std::string error = apply(policy({api, endpoint}, std::nullopt, {}, true));
  EXPECT_EQ(error, "commit WFP transaction failed with status 0x8007139f (2147947423)");
  fixture_enforcer_ = false;
  EXPECT_EQ(table(), before);
  check("blocked, after a refused change", {B, B, B, B, P, B, B, B, B, P, B, P, P});
  EXPECT_EQ(leaked("leak4"), 0u);
  EXPECT_EQ(leaked("leak6"), 0u);

  // The engine kept the policy in force too: a new start renders the same table.
  ASSERT_EQ(apply(policy({api}, std::nullopt, {}, false)), "");
  EXPECT_EQ(table(), before);
}

// A datagram from a socket with the daemon's own mark to address:port, from
// the calling process, up to `tries` times; whether the echo came back.
bool marked_exchange(const char* address, int port, int tries) {
  const int s = udp_socket("0.0.0.0", 0);
  const std::uint32_t mark = platform::kDefaultSocketMark.value;
  if (s < 0 || ::setsockopt(s, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return false;
  bool back = false;
  for (int i = 0; i < tries && !back; ++i) {
    send_to(s, address, port, "own");
    pollfd p{s, POLLIN, 0};
    char buf[16];
    back = ::poll(&p, 1, 1500) == 1 && ::recv(s, buf, sizeof buf, 0) > 0;
  }
  ::close(s);
  return back;
}

// The resolvers the table admits the daemon's own queries to change alone:
// the sets' elements, in the table in force, every rule and chain kept as it
// was (the same table, the same handles: nothing re-created, no flow cut).
TEST_F(LeakTest, TheDaemonsResolversChangeInTheTableInForceAndNothingElse) {
  const std::string dir = (tmp_ / "platform").string();
  const auto before = tmp_ / "before.nft";
  const auto after = tmp_ / "after.nft";
  // The daemon's steps in the client on the Linux backend, its own traffic
  // admitted: the resolvers at first those of this machine's resolver file
  // (none of them inside these namespaces), then the LAN resolver.
  const int rc = in_namespace(*client_, [&] {
    ::setenv("QORVANE_PLATFORM_BACKEND", "linux", 1);
    ::setenv("QORVANE_PLATFORM_DIR", dir.c_str(), 1);
    adapters::firewall::nft::admit_own_traffic(platform::kDefaultSocketMark, {443});
    auto fw = app::open_firewall();
    if (!fw.ok() || !fw.value()->apply(policy({}, std::nullopt, {}, false)).ok()) return 10;
    if (marked_exchange(kLan4, 53, 1)) return 11;  // a resolver the table does not name
    const std::string list = "nft -a list table inet qorvane > ";
    if (std::system((list + before.string()).c_str()) != 0) return 12;
    if (!adapters::firewall::nft::admit_own_resolvers({kLan4, kLan6}).ok()) return 13;
    if (std::system((list + after.string()).c_str()) != 0) return 14;
    if (!marked_exchange(kLan4, 53, 3)) return 15;
    if (marked_exchange(kInternet4, 53, 1)) return 16;  // still no other resolver
    return 0;
  });
  EXPECT_EQ(rc, 0) << "10: no table, 11: passed before it was named, 13: refused, 15: blocked once named, "
                      "16: another resolver passed\n"
                   << table();
  EXPECT_NE(probe_udp(*client_, kLan4, 53, 1500ms).outcome, Outcome::Passed) << "an unmarked query";
  // Everything but the resolver sets' elements, the handles of the table and every rule and chain included.
  const auto without_elements = [](const std::string& t) {
    static const std::regex elements("\\s*elements = \\{[^}]*\\}");
    return std::regex_replace(t, elements, "");
  };
  const std::string was = testing::read_file(before);
  const std::string is = testing::read_file(after);
  EXPECT_EQ(without_elements(is), without_elements(was));
  EXPECT_NE(is.find("elements = { 10.231.0.1 }"), std::string::npos) << is;
  EXPECT_NE(is.find("elements = { fd31::1 }"), std::string::npos) << is;
  EXPECT_EQ(leaked("leak4"), 0u);
}

TEST_F(LeakTest, TheDaemonsOneShotModesApplyAndRemoveTheTable) {
  // The early-boot run of the daemon itself, as a unit before the network would start it.
  const std::vector<std::string> daemon{"env", "QORVANE_PLATFORM_BACKEND=linux",
                                        "QORVANE_PLATFORM_DIR=" + (tmp_ / "platform").string(),
                                        "PROGRAMDATA=" + (tmp_ / "programdata").string(),
                                        "QORVANE_CLIENTD__SERVER_VERIFICATION_CA_PATH=" + (tmp_ / "ca.pem").string(),
                                        "QORVANE_CLIENTD__GATEWAY__ADDRESS=https://203.0.113.5:443",
                                        qorvane::testing::build_file(QV_CLIENTD_IN_BUILD), "--skip-system-config"};
  std::string out;
  auto early = daemon;
  early.push_back("--initialize-early-boot-firewall");
  ASSERT_EQ(client_->run(early, &out), 0) << out;
  check("early boot, by the daemon", {B, B, B, B, B, B, B, B, B, P, B, P, P});
  EXPECT_EQ(leaked("leak4"), 0u);
  EXPECT_EQ(leaked("leak6"), 0u);

  // --clear-firewall removes the table also when the engine's state file is damaged.
  tmp_.write("platform/wfp/state.json", "{ damaged");
  auto clear = daemon;
  clear.push_back("--clear-firewall");
  client_->run(clear, &out);
  EXPECT_NE(out.find("nftables table inet qorvane removed"), std::string::npos) << out;
  EXPECT_EQ(table(), "");
  check("cleared", {P, P, P, P, P, P, P, P, P, P, P, P, P});

  // From a console after a stop: the output says what went, and none of it
  // reads as if rules were still in force; a second run finds nothing.
  ASSERT_EQ(client_->run(early, &out), 0) << out;
  ASSERT_NE(table(), "");
  ASSERT_EQ(client_->run(clear, &out), 0) << out;
  EXPECT_NE(out.find("Managed firewall rules cleared: removed the nftables table inet qorvane"), std::string::npos)
      << out;
  EXPECT_EQ(out.find("in force"), std::string::npos) << out;
  EXPECT_EQ(out.find("WARN"), std::string::npos) << out;
  EXPECT_EQ(table(), "");
  ASSERT_EQ(client_->run(clear, &out), 0) << out;
  EXPECT_NE(out.find("Managed firewall rules cleared: there was no nftables table inet qorvane to remove"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find(" removed"), std::string::npos) << out;
}

// One byte per event that a child process reports through a pipe.
class Ticks {
 public:
  Ticks() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Ticks() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  Ticks(const Ticks&) = delete;
  Ticks& operator=(const Ticks&) = delete;
  int writer() const { return fds_[1]; }
  // Once the child is forked: only it writes.
  void close_writer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  // Every event so far, in order.
  const std::string& events() {
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
    return text_;
  }
  bool wait_for(std::size_t count, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (events().size() < count) {
      pollfd p{fds_[0], POLLIN, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
      if ((p.revents & POLLIN) == 0) return events().size() >= count;  // the writer is gone
    }
    return true;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string text_;
};

sockaddr_in v4_address(const char* address, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address, &a.sin_addr);
  return a;
}

// A client socket on `port` that waits for one datagram, then answers its
// sender every 50 ms: "+" for each answer sent, "-" for each refused.
int answer_every_50ms(int port, int ticks) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const sockaddr_in at = v4_address("0.0.0.0", port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 10;
  pollfd p{s, POLLIN, 0};
  if (::poll(&p, 1, 60000) != 1) return 11;
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  char buf[64];
  if (::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) < 0) return 12;
  for (int i = 0; i < 1200; ++i) {
    const bool sent = ::sendto(s, "answer", 6, 0, reinterpret_cast<const sockaddr*>(&from), len) == 6;
    (void)!::write(ticks, sent ? "+" : "-", 1);
    ::usleep(50000);
  }
  return 0;
}

// One datagram from `from`:`from_port` to the client's `port`.
int send_one(const char* from, int from_port, int port) {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(s, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
  const sockaddr_in at = v4_address(from, from_port);
  const sockaddr_in to = v4_address("10.231.0.2", port);
  if (::bind(s, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return 10;
  return ::sendto(s, "hello", 5, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 5 ? 0 : 11;
}

// The tunnel on wireguard-go between the client and a gateway namespace that
// runs the WireGuard peer and masquerades the tunnel's traffic to the internet.
class TunnelLeakTest : public LeakTest {
 protected:
  static constexpr int kEndpointPort = 51821;
  static constexpr const char* kAssigned = "10.66.77.5";
  static constexpr const char* kTunnelDns = "10.66.64.1";  // the /18's first address: the gateway's own

  void SetUp() override {
    LeakTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    client_keys_ = adapters::wg::new_keypair();
    gateway_keys_ = adapters::wg::new_keypair();
    const auto key = tmp_.write("gateway.key", adapters::wg::to_base64(gateway_keys_.private_key) + "\n");
    gateway_wg_ = std::make_unique<Child>(*gateway_, [] {
      char* const argv[] = {const_cast<char*>(adapters::wg::kWireGuardGoProgram), const_cast<char*>("qvgw0"), nullptr};
      char* const envp[] = {const_cast<char*>("WG_PROCESS_FOREGROUND=1"), const_cast<char*>("LOG_LEVEL=error"), nullptr};
      ::execve(argv[0], argv, envp);
      return 127;
    });
    ASSERT_TRUE(warm_up([&] {
      return Probe{tunnel_socket_listening(*gateway_, "qvgw0") ? Outcome::Passed : Outcome::TimedOut, {}, ""};
    }, 20s)) << "the gateway's wireguard-go never came up";
    gateway_->must({"wg", "set", "qvgw0", "private-key", key.string(), "listen-port", std::to_string(kEndpointPort),
                    "peer", adapters::wg::to_base64(client_keys_.public_key), "allowed-ips", "10.66.77.5/32"});
    gateway_->must({"ip", "addr", "add", "10.66.64.1/18", "dev", "qvgw0"});
    gateway_->must({"ip", "link", "set", "qvgw0", "up"});
    gateway_->must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    gateway_->must({"nft", "-f", tmp_.write("gateway.nft",
        "table ip qvgw {\n"
        "  counter tunnel_source {}\n"
        "  chain pre {\n    type filter hook prerouting priority -300; policy accept;\n"
        "    iifname \"qvgw0\" ip saddr 10.66.77.5 counter name \"tunnel_source\"\n  }\n"
        "  chain post { type nat hook postrouting priority srcnat; policy accept;\n"
        "    ip saddr 10.66.77.5 oifname \"qvg0\" masquerade\n  }\n"
        "}\n").string()});
    servers_.push_back(serve(*gateway_, {kTunnelDns}, 0, 53));
  }

  void TearDown() override {
    if (hold_ >= 0) down();
    gateway_wg_.reset();
    LeakTest::TearDown();
  }

  static FirewallPolicy connected(bool allow_lan) {
    return FirewallPolicy{{BypassEndpoint{kEndpointPort, ip(kGateway), BypassProtocol::Udp}}, "qorvane0",
                          std::vector<vpn::IpAddress>{ip(kTunnelDns)}, true, allow_lan};
  }

  // Brings the tunnel up in the client through the daemon's backend and
  // applies `policy`; the tunnel lives until `down()`. Returns the
  // wireguard-go pid.
  pid_t up(const FirewallPolicy& policy = connected(false)) {
    int ready[2], hold[2];
    EXPECT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(hold, O_CLOEXEC), 0);
    const std::string dir = (tmp_ / "platform").string();
    adapters::wg::TunnelConfig config;
    config.gateway_public_key = gateway_keys_.public_key;
    config.private_key = client_keys_.private_key;
    config.persistent_keepalive = 25;
    config.assigned_ip = *vpn::Ipv4Address::parse(kAssigned);
    config.endpoint_port = kEndpointPort;
    config.endpoint_ip = ip(kGateway);
    tunnel_ = std::make_unique<Child>(*client_, [=]() {
      ::close(ready[0]);
      ::close(hold[1]);
      ::setenv("QORVANE_PLATFORM_BACKEND", "linux", 1);
      ::setenv("QORVANE_PLATFORM_DIR", dir.c_str(), 1);
      adapters::wg::WireGuardGo adapter("qorvane0", adapters::wg::kWireGuardGoProgram);
      auto tunnel = adapter.connect(config);
      std::string answer;
      pid_t pid = 0;
      if (!tunnel.ok()) {
        answer = "E" + tunnel.error();
      } else {
        pid = static_cast<const adapters::wg::WireGuardGoTunnel&>(*tunnel.value()).process().pid();
        auto fw = app::open_firewall();
        if (!fw.ok()) {
          answer = "E" + fw.error().chain_text();
        } else if (auto applied = fw.value()->apply(policy); !applied.ok()) {
          answer = "E" + applied.error();
        } else {
          answer = "P" + std::to_string(pid);
        }
      }
      (void)!::write(ready[1], answer.data(), answer.size());
      ::close(ready[1]);
      char c;
      while (::read(hold[0], &c, 1) < 0 && errno == EINTR) {
      }
      return 0;  // the tunnel is released on the way out
    });
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    std::string answer;
    char buf[512];
    ssize_t n;
    pollfd p{ready[0], POLLIN, 0};
    while (::poll(&p, 1, 60000) == 1 && (n = ::read(ready[0], buf, sizeof buf)) > 0) {
      answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    EXPECT_EQ(answer.substr(0, 1), "P") << answer;
    return answer.size() > 1 && answer[0] == 'P' ? static_cast<pid_t>(std::stoi(answer.substr(1))) : 0;
  }

  // Releases the tunnel and waits for the holder to end.
  void down() {
    ::close(hold_);
    hold_ = -1;
    EXPECT_EQ(tunnel_->wait(30s), 0) << "the tunnel holder did not end";
    tunnel_.reset();
  }

  std::uint64_t tunnel_source_packets() {
    std::string out;
    EXPECT_EQ(gateway_->run({"nft", "list", "counter", "ip", "qvgw", "tunnel_source"}, &out), 0) << out;
    std::smatch m;
    static const std::regex packets("packets ([0-9]+)");
    return std::regex_search(out, m, packets) ? std::stoull(m[1]) : 0;
  }

  adapters::wg::KeyPair client_keys_, gateway_keys_;
  std::unique_ptr<Child> gateway_wg_, tunnel_;
  int hold_ = -1;
};

TEST_F(TunnelLeakTest, ConnectedTrafficGoesThroughTheTunnelAndNothingElseLeaves) {
  const pid_t pid = up();
  ASSERT_GT(pid, 0);
  // Counted from the moment the policy is in force: before it (the fixture
  // brings the tunnel up first, with no table), the end of a warm-up probe's
  // connection may still cross in clear when its server closes late.
  reset_counters();
  const Destination through[] = {{"internet v4 tcp", kInternet4, kTcp, true},
                                 {"internet v4 udp", kInternet4, kUdp, false},
                                 {"tunnel dns udp 53", kTunnelDns, 53, false}};
  // The first handshake takes a moment.
  ASSERT_TRUE(warm_up([&] { return probe(through[0]); }, 20s)) << table();
  for (const auto& d : through) {
    const Probe p = probe(d);
    EXPECT_STREQ(outcome_text(p.outcome), "passes") << "through the tunnel: " << d.label << ": " << p.detail;
  }
  // inet4 tcp/udp, inet6 tcp/udp, api, endpoint, lan4, lan6, lan dns, loopback, internet dns (through the
  // tunnel, which outranks the DNS block), loopback dns v4/v6
  check("connected, tunnel up", {P, P, B, B, B, B, B, B, B, P, P, P, P});
  EXPECT_GT(tunnel_source_packets(), 0u) << "the tunnel's traffic carries the assigned address";
  EXPECT_EQ(leaked("leak4"), 0u) << table();
  EXPECT_EQ(leaked("leak6"), 0u) << table();

  // Released: no process, no interface, no endpoint route left.
  down();
  EXPECT_NE(::kill(pid, 0), 0);
  std::string routes;
  client_->run({"ip", "route", "show"}, &routes);
  EXPECT_EQ(routes.find("203.0.113.5"), std::string::npos) << routes;
  EXPECT_EQ(routes.find("qorvane0"), std::string::npos) << routes;
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/qorvane0.sock"));
}

TEST_F(TunnelLeakTest, ATunnelProcessThatDiesLeavesNothingOpenOutsideTheTunnel) {
  const pid_t pid = up();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(warm_up([&] { return probe(Destination{"internet v4 tcp", kInternet4, kTcp, true}); }, 20s));
  reset_counters();
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The interface goes with the process; the kill switch stays as it was.
  ASSERT_TRUE(warm_up([&] {
    return Probe{client_->run({"ip", "link", "show", "qorvane0"}) != 0 ? Outcome::Passed : Outcome::TimedOut, {}, ""};
  }, 20s));
  check("connected, tunnel process gone", {B, B, B, B, B, B, B, B, B, P, B, P, P});
  EXPECT_EQ(leaked("leak4"), 0u) << table();
  EXPECT_EQ(leaked("leak6"), 0u) << table();
  down();
  std::string routes;
  client_->run({"ip", "route", "show"}, &routes);
  EXPECT_EQ(routes.find("203.0.113.5"), std::string::npos) << routes;
  EXPECT_FALSE(std::filesystem::exists("/var/run/wireguard/qorvane0.sock"));
}

// A flow that a peer began and the client only answers (a LAN peer, or an
// internet host reached outside the tunnel through the endpoint's route):
// a commit that no longer admits it stops the client's answers at once, one
// that still admits it lets them go on, and the tunnel's own traffic goes on
// across every commit.
TEST_F(TunnelLeakTest, ACommitCutsTheFlowsItNoLongerAdmitsAndKeepsTheOthers) {
  struct Row {
    const char* name;
    const Namespace* peer_ns;
    const char* peer;
    FirewallPolicy before, after;
    bool cut;
  };
  const Row rows[] = {
      {"lan peer, LAN stays allowed", router_.get(), kLan4, connected(true), connected(true), false},
      {"lan peer, LAN no longer allowed", router_.get(), kLan4, connected(true), connected(false), true},
      {"internet peer outside the tunnel, kill switch off -> on", gateway_.get(), kGateway, FirewallPolicy{},
       connected(false), true},
  };
  // Another program's rules that use conntrack (a container runtime's, a
  // host firewall's) keep flows tracked also while the kill switch is off.
  client_->must({"nft", "-f", tmp_.write("other.nft",
      "table inet qvother {\n  chain pre {\n    type filter hook prerouting priority -300; policy accept;\n"
      "    ct state new counter\n  }\n}\n").string()});
  ASSERT_GT(up(connected(true)), 0);
  // Datagrams through the tunnel to the internet's echo, one at least every
  // 20 ms for up to two minutes, a "+" for each echo.
  Ticks echoes;
  Child stream(*client_, [fd = echoes.writer()] {
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = v4_address(kInternet4, kUdp);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) return 10;
    for (int i = 0; i < 6000; ++i) {
      (void)!::send(s, "ping", 4, 0);
      pollfd p{s, POLLIN, 0};
      char buf[16];
      if (::poll(&p, 1, 20) == 1 && ::recv(s, buf, sizeof buf, 0) == 4) (void)!::write(fd, "+", 1);
      ::usleep(20000);
    }
    return 0;
  });
  echoes.close_writer();
  ASSERT_TRUE(echoes.wait_for(1, 20s)) << "nothing came back through the tunnel\n" << table();

  int port = 7000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ++port;
    ASSERT_EQ(apply(row.before), "");
    Ticks answers;
    Child answering(*client_, [port, fd = answers.writer()] { return answer_every_50ms(port, fd); });
    answers.close_writer();
    const std::uint64_t before = leaked("replies");
    ASSERT_EQ(in_namespace(*row.peer_ns, [&] { return send_one(row.peer, port + 100, port); }), 0);
    ASSERT_TRUE(warm_up([&] {
      return Probe{leaked("replies") >= before + 3 ? Outcome::Passed : Outcome::TimedOut, {}, ""};
    }, 20s)) << "the client's answers never reached the peer";

    ASSERT_EQ(apply(row.after), "");
    const std::uint64_t at_commit = leaked("replies");
    const std::size_t sent_at_commit = answers.events().size();
    const std::size_t echoes_at_commit = echoes.events().size();
    // 20 answers take at least a second; then 20 more.
    ASSERT_TRUE(answers.wait_for(sent_at_commit + 20, 30s));
    const std::uint64_t after_a_second = leaked("replies");
    ASSERT_TRUE(answers.wait_for(sent_at_commit + 40, 30s));
    const std::uint64_t later = leaked("replies");
    const std::string late_sends = answers.events().substr(sent_at_commit + 20, 20);
    if (row.cut) {
      EXPECT_EQ(later, after_a_second) << "answers passed more than a second after the commit\n" << table();
      EXPECT_EQ(late_sends, std::string(20, '-')) << "the client's answers should fail at once";
      std::printf("%s: %llu answers passed within the first second after the commit\n", row.name,
                  static_cast<unsigned long long>(after_a_second - at_commit));
    } else {
      EXPECT_GE(later, after_a_second + 10) << "the flow stopped across the commit\n" << table();
      EXPECT_EQ(late_sends, std::string(20, '+'));
    }
    EXPECT_TRUE(echoes.wait_for(echoes_at_commit + 10, 20s)) << "the tunnel's traffic stopped\n" << table();
  }
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
