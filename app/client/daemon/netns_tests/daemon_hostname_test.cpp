// A gateway named by host name behind a local stub resolver on 127.0.0.53
// that answers only while its upstream (the resolver on the LAN) does, as
// local caching resolvers can: under the blocked policy it stays silent, and
// the client's resolver file keeps the system's waits (5 s a try, two tries).
// The stub can also answer for its upstream (a hijacking network, a
// dual-stack name): the kill switch must never lock the user out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "daemon/killswitch/kill_switch.hpp"
#include "daemon_fixture.hpp"
#include "qorvane/client_common/settings_store.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The stub: each query goes to its upstream (the LAN resolver) first; with no
// reply within 2 s it is dropped unanswered. With a reply, the answer is the one the
// file `answers` gives for the query's name and type ("NAME A|AAAA ADDRESS"
// lines), else the reply as it came.
std::unique_ptr<Child> silent_stub(const Namespace& client, fs::path answers, std::string upstream_address = kLanPeer) {
  return std::make_unique<Child>(client, [answers, upstream_address] {
    return answer_datagrams("127.0.0.53", 53, [&](std::string_view message) -> std::optional<std::string> {
      if (message.size() <= 12) return std::nullopt;
      const int upstream = udp_socket("0.0.0.0", 0);
      if (upstream < 0) return std::nullopt;
      char reply[512];
      ssize_t m = -1;
      if (send_to(upstream, upstream_address, 53, message)) {
        pollfd p{upstream, POLLIN, 0};
        if (::poll(&p, 1, 2000) == 1) m = ::recv(upstream, reply, sizeof reply, 0);
      }
      ::close(upstream);
      if (m <= 0) return std::nullopt;  // the upstream is out of reach: no answer at all
      const auto question = dns_question(message);
      if (!question) return std::nullopt;
      // Whether the file speaks for the name, and its addresses of the question's type.
      const char* kind = question->type == kDnsA ? "A" : question->type == kDnsAaaa ? "AAAA" : "";
      bool scripted = false;
      std::vector<std::string> addresses;
      std::ifstream file(answers);
      std::string line;
      while (std::getline(file, line)) {
        scripted = scripted || line.rfind(question->name + " ", 0) == 0;
        std::istringstream in(line);
        std::string host, type, address;
        in >> host >> type >> address;
        if (host == question->name && type == kind) addresses.push_back(address);
      }
      if (!scripted) return std::string(reply, static_cast<std::size_t>(m));
      std::string answer = dns_reply(message, *question, 0, addresses, 5);
      if (answer.size() > 512) return std::nullopt;
      return answer;
    });
  });
}

// The gateway is "https://gw.example.test:443" behind the silent stub.
class SilentResolverTest : public DaemonNetnsTest {
 protected:
  bool gateway_by_name() const override { return true; }
  std::string resolver_address() const override { return "127.0.0.53"; }
  std::string resolver_options() const override { return ""; }
  void before_daemon_start(const Namespace& ns) override {
    answers_ = tmp_ / "answers";
    testing::write_file(answers_, "");
    servers_.push_back(silent_stub(ns, answers_));
  }

  // What the stub answers for its upstream from now on.
  void answer(const std::string& lines) { testing::write_file(answers_, lines); }

  static std::string list_servers(testing::DaemonProcess& d) {
    auto result = testing::run_io([&](auto ex) {
      client::v1::ListServersRequest request;
      return d.client(ex).list_servers(std::move(request));
    });
    return result.ok() ? std::string() : result.error().message();
  }

  // Stops the daemon and starts it again; the seconds until it served.
  double restart(testing::DaemonProcess& d) {
    EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
    const auto start = Clock::now();
    EXPECT_TRUE(d.start());
    EXPECT_TRUE(d.wait_ready()) << d.log();
    return seconds_since(start);
  }

  // As on a machine where the daemon never ran: nothing kept, no table.
  static void first_start(testing::DaemonProcess& d) {
    std::filesystem::remove(d.data_dir() / "gateway-addresses.json");
    ASSERT_TRUE(d.start({"--clear-firewall"}));
    ASSERT_EQ(d.wait_exit(), 0) << d.log();
  }

  std::string table(const Namespace& ns) {
    std::string out;
    ns.run({"nft", "list", "table", "inet", "qorvane"}, &out);
    return out;
  }

  std::string kept(testing::DaemonProcess& d) {
    try {
      return testing::read_file(d.data_dir() / "gateway-addresses.json");
    } catch (const std::exception&) {
      return {};
    }
  }

  fs::path answers_;
};

// A machine with a global IPv6 address and route, so that the system's
// lookup sorts AAAA answers before A ones; connections to the answers'
// IPv6 addresses (2001:db8:ffff::/48) are refused at once.
class DualStackTest : public SilentResolverTest {
 protected:
  void before_daemon_start(const Namespace& ns) override {
    ns.must({"ip", "-6", "addr", "add", "2001:db8:231::2/64", "dev", "qvc0", "nodad"});
    ns.must({"ip", "-6", "route", "add", "default", "via", "2001:db8:231::1", "dev", "qvc0"});
    ns.must({"nft", "add chain inet qvhost out { type filter hook output priority 10; }; "
                    "add rule inet qvhost out ip6 daddr 2001:db8:ffff::/48 meta l4proto tcp reject with tcp reset"});
    SilentResolverTest::before_daemon_start(ns);
  }
};

// The WireGuard endpoint by a dual-stack name whose AAAA answer sorts first.
class DualStackEndpointTest : public DualStackTest {
 protected:
  std::string wireguard_endpoint() const override { return "wg.example.test:51820"; }
  void before_daemon_start(const Namespace& ns) override {
    DualStackTest::before_daemon_start(ns);
    answer("wg.example.test AAAA 2001:db8:ffff::99\nwg.example.test A " + std::string(kEndpointAddress) + "\n");
  }
};

// Kept from a sign-in with the kill switch off, then a restart under the
// blocked table: the stub is silent, yet the daemon serves at once and
// signs in, lists servers and connects; no DNS query leaves the machine.
TEST_F(SilentResolverTest, ARestartUnderTheBlockedTableServesSignsInListsAndConnectsAtOnce) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  reset_observer();

  const double ready = restart(d);
  auto start = Clock::now();
  const std::string signed_in = sign_in(d);
  const double sign_in_took = seconds_since(start);
  start = Clock::now();
  const std::string servers = list_servers(d);
  const double servers_took = seconds_since(start);
  start = Clock::now();
  const std::string connected = connect(d);
  const double connect_took = seconds_since(start);
  std::cout << "behind a silent resolver: ready " << ready << " s, sign-in " << sign_in_took << " s, servers "
            << servers_took << " s, connect " << connect_took << " s\n";
  EXPECT_EQ(signed_in, "");
  EXPECT_EQ(servers, "");
  ASSERT_EQ(connected, "");
  EXPECT_TRUE(through_tunnel(ns));
  // A lookup behind this stub takes 10 s or more: whatever finished before it did not wait for one.
  EXPECT_LT(ready, 9.0) << "start-up waited for a lookup";
  EXPECT_LT(servers_took, 9.0) << "the server list waited for a lookup";
  EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
}

// A first start with the kill switch on and no table before it: the name is
// looked up before the blocked policy goes in, its address is tried and,
// once a handshake verified it, kept.
TEST_F(SilentResolverTest, AFirstStartWithTheKillSwitchOnSignsInAndConnects) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  reset_observer();

  const auto start = Clock::now();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const double ready = seconds_since(start);
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns));
  std::cout << "first start with the kill switch on: ready " << ready << " s\n";
  EXPECT_LT(ready, 9.0);
  EXPECT_THAT(kept(d), ::testing::HasSubstr(kApiAddress));
}

// With the kill switch off the resolver starts answering the name with an
// address that is not the gateway: the calls go on at the proved address,
// which stays kept, and a restart under the blocked table still signs in.
TEST_F(SilentResolverTest, AHijackedAnswerNeverReplacesTheProvedAddress) {
  auto& d = *client().daemon;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_THAT(kept(d), ::testing::HasSubstr(kApiAddress));

  answer(std::string(kGatewayName) + " A " + kLanPeer + "\n");
  EXPECT_EQ(list_servers(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  restart(d);
  EXPECT_EQ(sign_in(d), "");
  EXPECT_EQ(list_servers(d), "");
  EXPECT_THAT(kept(d), ::testing::HasSubstr(kApiAddress));
  EXPECT_THAT(kept(d), ::testing::Not(::testing::HasSubstr(kLanPeer)));
}

// Seventeen AAAA answers sorted before the one A, at a first start with the
// kill switch on: the A is what the bypass carries, sign-in works under the
// blocked table, and it is the address kept for the next start.
TEST_F(DualStackTest, SeventeenIpv6AnswersBeforeTheIpv4OneLeaveTheIpv4OneLetThrough) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  std::string lines;
  for (int i = 1; i <= 17; ++i) lines += std::string(kGatewayName) + " AAAA 2001:db8:ffff::" + std::to_string(i) + "\n";
  lines += std::string(kGatewayName) + " A " + kApiAddress + "\n";
  answer(lines);
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);

  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  EXPECT_EQ(sign_in(d), "");
  restart(d);
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  EXPECT_EQ(sign_in(d), "");
  EXPECT_THAT(kept(d), ::testing::HasSubstr(kApiAddress));
  EXPECT_THAT(kept(d), ::testing::Not(::testing::HasSubstr("2001:db8:ffff")));
}

// The endpoint's name answers AAAA first: the connect takes its IPv4 address.
TEST_F(DualStackEndpointTest, ADualStackEndpointNameConnectsAtItsIpv4Address) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(connect(d), "");
  std::string wg;
  ns.run({"wg", "show", kTunnelName, "endpoints"}, &wg);
  EXPECT_THAT(wg, ::testing::HasSubstr(std::string(kEndpointAddress) + ":51820"));
  ASSERT_EQ(disconnect(d), "");
  // The tunnel proved the address: with the kill switch on it is taken without a lookup.
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns));
}

// The kill switch turned on at run time, nothing kept (never signed in): the
// name is looked up before the blocked policy goes in, and its answer is let
// through, so sign-in, the server list and connect work under it.
TEST_F(SilentResolverTest, TheKillSwitchTurnedOnAtRunTimeWithNothingKeptLetsTheGatewayThrough) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();

  ASSERT_EQ(set_kill_switch(d, true, false), "");
  reset_observer();
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  auto start = Clock::now();
  EXPECT_EQ(sign_in(d), "");
  const double sign_in_took = seconds_since(start);
  start = Clock::now();
  EXPECT_EQ(list_servers(d), "");
  const double servers_took = seconds_since(start);
  start = Clock::now();
  ASSERT_EQ(connect(d), "");
  const double connect_took = seconds_since(start);
  std::cout << "after killswitch enable with nothing kept: sign-in " << sign_in_took << " s, servers " << servers_took
            << " s, connect " << connect_took << " s\n";
  EXPECT_TRUE(through_tunnel(ns));
  EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
}

// A first start whose lookup answers the gateway's name with a captive
// portal's address (the internet host, where nothing listens on 443) beside
// the real one: the answer stays let through across a stop before any
// proof (the next start may be unable to look the name up), and the portal
// leaves the table once an address of the name is proved, also the table a
// stop leaves.
TEST_F(SilentResolverTest, AnUnprovedAddressLeavesTheTableOnceTheNameIsProved) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  answer(std::string(kGatewayName) + " A " + kInternet + "\n" + kGatewayName + " A " + kApiAddress + "\n");
  const auto portal_passes = [&] {
    reset_observer();
    probe_tcp(ns, kInternet, 443, 500ms);
    return observed("internet") > 0;
  };

  // Stopped before anything was proved: the answer stays for the next start.
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_THAT(table(ns), ::testing::HasSubstr(kInternet));
  ASSERT_EQ(d.signal_and_wait(SIGTERM), 0) << d.log();
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress)) << "the table a stop left";

  // Proved by a sign-in: the portal leaves at once, and stays out after the stop.
  first_start(d);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_EQ(sign_in(d), "");
  EXPECT_TRUE(eventually([&] { return table(ns).find(kInternet) == std::string::npos; }, 10s))
      << "the portal's address stays let through after the real one was proved:\n" << table(ns);
  EXPECT_FALSE(portal_passes());
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  ASSERT_EQ(d.signal_and_wait(SIGTERM), 0) << d.log();
  EXPECT_THAT(table(ns), ::testing::Not(::testing::HasSubstr(kInternet)));
  EXPECT_THAT(table(ns), ::testing::HasSubstr(kApiAddress));
  EXPECT_FALSE(portal_passes());
}

// Kill switch on, nothing proved yet, behind a stub whose upstream servers
// cannot be read: the daemon stops (a restart, an upgrade) or the machine
// reboots before the first sign-in. The next start, under the table the stop
// left or under the early-boot table, cannot look the name up; the answer
// the first start was given stands in, so sign-in works at once, and no
// other program's DNS query or datagram leaves.
TEST_F(SilentResolverTest, AStopOrARebootBeforeTheFirstSignInLocksNobodyOut) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  ASSERT_THAT(table(ns), ::testing::HasSubstr(kApiAddress)) << "looked up before the first table";
  const std::string first_file = kept(d);

  enum class Way { Restart, Reboot, Installed };
  const struct {
    const char* what;
    Way way;
  } ways[] = {{"a restart under the table the stop left", Way::Restart},
              {"a reboot: the early-boot table, then a start", Way::Reboot},
              // As the units' first start right after the install: the early-boot
              // table goes in first, on a machine where the daemon never ran.
              {"installed: the early-boot table before the daemon ever ran", Way::Installed}};
  for (const auto& [what, how] : ways) {
    SCOPED_TRACE(what);
    ASSERT_EQ(d.signal_and_wait(SIGTERM), 0) << d.log();
    if (how == Way::Installed) {
      first_start(d);
      ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    if (how == Way::Reboot) {
      // Still nothing proved: the file as the first start left it; the reboot took the table, then the early-boot one.
      testing::write_file(d.data_dir() / "gateway-addresses.json", first_file);
      ASSERT_TRUE(d.start({"--clear-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
      ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    reset_observer();
    auto start = Clock::now();
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    const double ready = seconds_since(start);
    // Another program's query to the LAN resolver and its datagram to the internet.
    EXPECT_NE(probe_udp(ns, kLanPeer, 53, 1000ms).outcome, Outcome::Passed);
    EXPECT_NE(probe_udp(ns, kInternet, kEchoPort, 1000ms).outcome, Outcome::Passed);
    if (how == Way::Installed) {
      // Nothing was ever kept, and the one-shot's lookup went out under its own
      // table: behind a local stub whose upstream servers cannot be read (the
      // stub's queries are not the daemon's) it stays silent. The daemon serves
      // and names the way out, which works. (Behind systemd-resolved, whose
      // upstream list is read, LookupThroughTableTest signs in at once.)
      EXPECT_THAT(d.log(), ::testing::HasSubstr("killswitch disable"));
      EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
      EXPECT_EQ(observed("internet"), 0u) << "packets in clear to the internet under the blocked policy";
      ASSERT_EQ(set_kill_switch(d, false, false), "");
    }
    start = Clock::now();
    const std::string signed_in = sign_in(d);
    const double took = seconds_since(start);
    std::cout << what << ", nothing proved before: ready " << ready << " s, sign-in " << took << " s\n";
    EXPECT_EQ(signed_in, "");
    EXPECT_LT(took, 10.0);
    if (how == Way::Installed) continue;
    EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
    EXPECT_EQ(observed("internet"), 0u) << "packets in clear to the internet under the blocked policy";
  }
}

// Behind a captive portal with the kill switch off and nothing proved,
// `killswitch enable` offers the portal's address. Once the kill switch is
// off again and the network honest: a sign-in does not wait for the lookup
// the blocked policy held up; and turning the kill switch on again (LAN
// access on) looks the name up again, its answer replacing the portal's.
TEST_F(SilentResolverTest, APortalsAnswerDoesNotOutliveTheNextLookup) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  const auto enable_behind_the_portal = [&](bool allow_lan) {
    ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
    first_start(d);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    answer(std::string(kGatewayName) + " A " + kInternet + "\n");
    ASSERT_EQ(set_kill_switch(d, true, allow_lan), "");
    ASSERT_THAT(table(ns), ::testing::HasSubstr(kInternet));
  };

  // A sign-in under the blocked policy fails, its lookup held up; then the kill switch off, the network honest.
  ASSERT_NO_FATAL_FAILURE(enable_behind_the_portal(false));
  reset_observer();
  EXPECT_NE(sign_in(d), "");
  EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  answer("");
  auto start = Clock::now();
  const std::string after_disable = sign_in(d);
  const double after_disable_took = seconds_since(start);
  EXPECT_EQ(after_disable, "") << "the first sign-in after killswitch disable";

  // Enable, disable, enable across the portal that became honest; with LAN
  // access on, which blocks DNS to the resolver on the LAN all the same.
  ASSERT_NO_FATAL_FAILURE(enable_behind_the_portal(true));
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  answer("");
  ASSERT_EQ(set_kill_switch(d, true, true), "");
  reset_observer();
  EXPECT_NE(probe_udp(ns, kLanPeer, 53, 1000ms).outcome, Outcome::Passed);
  start = Clock::now();
  const std::string after_enable = sign_in(d);
  const double after_enable_took = seconds_since(start);
  std::cout << "behind a portal that became honest: sign-in after killswitch disable " << after_disable_took
            << " s, after enable, disable, enable " << after_enable_took << " s\n";
  EXPECT_EQ(after_enable, "");
  EXPECT_LT(after_enable_took, 10.0);
  EXPECT_THAT(table(ns), ::testing::Not(::testing::HasSubstr(kInternet)));
  EXPECT_EQ(observed("dns"), 0u) << "DNS queries in clear under the blocked policy";
}

// The name answered with the address of a TLS server of another name (a
// portal that serves 443 with a certificate of its own): once a handshake
// there fails to verify the name, the address leaves the table at once.
TEST_F(SilentResolverTest, AnOfferedAddressWhoseCertificateDoesNotVerifyTheNameLeavesAtOnce) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  const std::string impostor = "203.0.113.7";
  ASSERT_NO_FATAL_FAILURE(add_provider(impostor, "10.66.77.9"));
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  answer(std::string(kGatewayName) + " A " + impostor + "\n");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_THAT(table(ns), ::testing::HasSubstr(impostor));
  const auto start = Clock::now();
  auto signing_in = std::async(std::launch::async, [&d] { return sign_in(d); });
  EXPECT_TRUE(eventually([&] { return table(ns).find(impostor) == std::string::npos; }, 10s))
      << "the address that failed to verify the name is still let through:\n" << table(ns);
  std::cout << "an impostor's address left the table " << seconds_since(start) << " s after the sign-in began\n";
  EXPECT_NE(signing_in.get(), "");
  EXPECT_THAT(kept(d), ::testing::Not(::testing::HasSubstr(impostor)));
}

// The WireGuard endpoint by name, its address kept from an earlier tunnel;
// then the resolver goes silent while the kill switch is off: the kept
// address is taken beside the lookup, without waiting for it.
class NamedEndpointTest : public SilentResolverTest {
 protected:
  std::string wireguard_endpoint() const override { return "wg.example.test:51820"; }
  void before_daemon_start(const Namespace& ns) override {
    SilentResolverTest::before_daemon_start(ns);
    answer(std::string("wg.example.test A ") + kEndpointAddress + "\n");
  }
};

TEST_F(NamedEndpointTest, AKeptEndpointAddressConnectsBehindASilentResolverWithTheKillSwitchOff) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(connect(d), "");
  ASSERT_TRUE(through_tunnel(ns));
  ASSERT_EQ(disconnect(d), "");
  ASSERT_TRUE(eventually([&] { return kept(d).find(kEndpointAddress) != std::string::npos; }, 10s)) << kept(d);

  // The stub's upstream out of reach: every lookup now takes 10 s or more.
  ns.must({"nft", std::string("add chain inet qvhost out { type filter hook output priority 10; }; "
                              "add rule inet qvhost out ip daddr ") + kLanPeer + " udp dport 53 drop"});
  const auto start = Clock::now();
  ASSERT_EQ(connect(d), "");
  const double took = seconds_since(start);
  std::cout << "a kept endpoint behind a silent resolver, kill switch off: connected in " << took << " s\n";
  EXPECT_LT(took, 9.0) << "the connect waited for the endpoint's lookup";
  EXPECT_TRUE(through_tunnel(ns));
}

// The LAN's resolver as systemd-resolved's list of upstream servers names it
// (kUpstream, on the router), answering as the file `script` says when each
// query comes: "NAME A|AAAA ADDRESS" lines (a name no line names: NXDOMAIN),
// and "delay MS" (each answer that much later), "silent" (no answer) or
// "truncate" (over UDP an empty answer with TC set; over TCP the whole
// answer).
constexpr const char* kUpstream = "10.231.0.53";

struct UpstreamScript {
  int delay_ms = 0;
  bool silent = false;
  bool truncate = false;
  std::vector<std::string> lines;
};

UpstreamScript read_script(const fs::path& script) {
  UpstreamScript out;
  std::ifstream file(script);
  std::string line;
  while (std::getline(file, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "delay") {
      in >> out.delay_ms;
    } else if (word == "silent") {
      out.silent = true;
    } else if (word == "truncate") {
      out.truncate = true;
    } else if (!word.empty()) {
      out.lines.push_back(line);
    }
  }
  return out;
}

// The answer to `message` by `script` (none: no answer), truncated when `udp` and the script says so.
std::optional<std::string> scripted_answer(std::string_view message, const UpstreamScript& script, bool udp) {
  const auto question = is_dns_query(message) ? dns_question(message) : std::nullopt;
  if (!question || script.silent) return std::nullopt;
  const char* kind = question->type == kDnsA ? "A" : question->type == kDnsAaaa ? "AAAA" : "";
  bool known = false;
  std::vector<std::string> addresses;
  for (const auto& line : script.lines) {
    std::istringstream in(line);
    std::string host, type, address;
    in >> host >> type >> address;
    known = known || host == question->name;
    if (host == question->name && type == kind) addresses.push_back(address);
  }
  if (udp && script.truncate) {
    std::string truncated = dns_reply(message, *question, 0, {}, 5);
    truncated[2] = static_cast<char>(truncated[2] | 0x02);  // TC
    return truncated;
  }
  return dns_reply(message, *question, known ? 0 : 3, addresses, 5);
}

std::unique_ptr<Child> scripted_upstream(const Namespace& router, fs::path script) {
  return std::make_unique<Child>(router, [script] {
    const int udp = udp_socket(kUpstream, 53);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    ::inet_pton(AF_INET, kUpstream, &at.sin_addr);
    const int one = 1;
    ::setsockopt(tcp, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (udp < 0 || ::bind(tcp, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp, 64) != 0) {
      return 10;
    }
    // Each answer on a thread of its own: a delay holds up no other query.
    std::thread([tcp, script] {
      for (;;) {
        const int c = ::accept(tcp, nullptr, nullptr);
        if (c < 0) continue;
        std::thread([c, script] {
          unsigned char size[2];
          std::string message(512, '\0');
          if (::recv(c, size, 2, MSG_WAITALL) == 2) {
            message.resize(std::min<std::size_t>(512, static_cast<std::size_t>(size[0] << 8 | size[1])));
            if (::recv(c, message.data(), message.size(), MSG_WAITALL) == static_cast<ssize_t>(message.size())) {
              const UpstreamScript now = read_script(script);
              std::this_thread::sleep_for(std::chrono::milliseconds(now.delay_ms));
              if (const auto answer = scripted_answer(message, now, false)) {
                const unsigned char out[2] = {static_cast<unsigned char>(answer->size() >> 8),
                                              static_cast<unsigned char>(answer->size() & 0xFF)};
                (void)!::send(c, out, 2, MSG_NOSIGNAL);
                (void)!::send(c, answer->data(), answer->size(), MSG_NOSIGNAL);
              }
            }
          }
          ::close(c);
        }).detach();
      }
    }).detach();
    for (;;) {
      char buf[512];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      const ssize_t n = ::recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::thread([udp, message = std::string(buf, static_cast<std::size_t>(n)), from, len, script] {
        const UpstreamScript now = read_script(script);
        std::this_thread::sleep_for(std::chrono::milliseconds(now.delay_ms));
        if (const auto answer = scripted_answer(message, now, true)) {
          ::sendto(udp, answer->data(), answer->size(), 0, reinterpret_cast<const sockaddr*>(&from), len);
        }
      }).detach();
    }
  });
}

// As SilentResolverTest, with systemd-resolved's list of upstream servers
// readable (in the daemon's own /run): the stub's upstream is the scripted
// resolver on the LAN, which the daemon's own queries reach through the
// table. The gateway can move: its provider then answers at kMovedAddress
// and kApiAddress is dead (connections to it go unanswered).
constexpr const char* kMovedAddress = "203.0.113.8";

class LookupThroughTableTest : public SilentResolverTest {
 protected:
  void before_daemon_start(const Namespace& ns) override {
    router_->must({"ip", "addr", "add", std::string(kUpstream) + "/32", "dev", "lo"});
    script_ = tmp_ / "upstream-script";
    resolve(kApiAddress);
    servers_.push_back(scripted_upstream(*router_, script_));
    answers_ = tmp_ / "answers";
    testing::write_file(answers_, "");
    servers_.push_back(silent_stub(ns, answers_, kUpstream));
  }
  std::string daemon_mounts() const override {
    return "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/resolve && printf 'nameserver " + std::string(kUpstream) +
           "\\n' > /run/systemd/resolve/resolv.conf";
  }

  // What the upstream answers from now on: the gateway's name at `address`, then `more` lines.
  void resolve(const std::string& address, const std::string& more = "") {
    testing::write_file(script_, std::string(kGatewayName) + " A " + address + "\n" + more);
  }

  // The gateway moves: kApiAddress goes dead, kMovedAddress reaches its provider, and the name answers it.
  void move_gateway() {
    gateway_->must({"ip", "addr", "add", std::string(kMovedAddress) + "/32", "dev", "lo"});
    gateway_->must({"nft", "add table ip qvmove; "
                           "add chain ip qvmove raw { type filter hook prerouting priority raw; }; "
                           "add rule ip qvmove raw ip daddr " + std::string(kApiAddress) + " tcp dport 443 drop; "
                           "add chain ip qvmove nat { type nat hook prerouting priority dstnat; }; "
                           "add rule ip qvmove nat ip daddr " + std::string(kMovedAddress) +
                           " tcp dport 443 dnat to " + std::string(kApiAddress)});
    resolve(kMovedAddress);
  }
  void move_back() {
    gateway_->run({"nft", "delete", "table", "ip", "qvmove"});
    gateway_->run({"ip", "addr", "del", std::string(kMovedAddress) + "/32", "dev", "lo"});
    resolve(kApiAddress);
  }

  static std::string text_of(const fs::path& p) {
    try {
      return testing::read_file(p);
    } catch (const std::exception&) {
      return {};
    }
  }

  fs::path script_;
};

// Kill switch on. What the first start left (a proved address, or only a
// lookup's answer) no longer leads to the gateway: it moved while the
// daemon was down, the answer offered died, a captive portal gave it, or
// the early-boot table went in first on a machine where the daemon never
// ran, behind a slow, truncating or silent resolver. The next start, under
// the table in force, looks the name up again through it: sign-in works
// within 10 s (once the resolver answers).
TEST_F(LookupThroughTableTest, TheDaemonsOwnLookupsThroughTheTableReachAGatewayThatMovedOrWasNeverKnown) {
  auto& d = *client().daemon;
  enum class Before { Proved, Offered, Portal, Nothing };
  enum class Way { Restart, Reboot, Installed };
  const struct {
    const char* what;
    Before before;
    Way way;
    const char* upstream;   // how the resolver answers the next start ("" honest)
    bool honest_after_ready;  // the resolver turns honest once the daemon serves
  } cases[] = {
      {"the gateway moved while the daemon was down, a restart", Before::Proved, Way::Restart, "", false},
      {"the gateway moved while the daemon was down, a reboot", Before::Proved, Way::Reboot, "", false},
      {"a dead offer, a restart", Before::Offered, Way::Restart, "", false},
      {"a first start behind a portal, the network honest, a restart", Before::Portal, Way::Restart, "", false},
      {"installed, a 3 s resolver", Before::Nothing, Way::Installed, "delay 3000\n", false},
      {"installed, a truncating resolver", Before::Nothing, Way::Installed, "truncate\n", false},
      {"installed, a silent resolver that turns honest", Before::Nothing, Way::Installed, "silent\n", true},
  };
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first start, as on a machine where the daemon never ran.
    ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
    move_back();
    first_start(d);
    if (c.before == Before::Portal) resolve(kInternet);
    if (c.before != Before::Nothing) {
      ASSERT_TRUE(d.start());
      ASSERT_TRUE(d.wait_ready()) << d.log();
      if (c.before == Before::Proved) {
        ASSERT_EQ(sign_in(d), "");
      }
      ASSERT_THAT(kept(d), ::testing::HasSubstr(c.before == Before::Portal ? kInternet : kApiAddress));
      ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
    }
    // What changed while it was down.
    if (c.before == Before::Portal) {
      resolve(kApiAddress, c.upstream);
    } else if (c.before != Before::Nothing) {
      move_gateway();
    } else {
      resolve(kApiAddress, c.upstream);
    }
    if (c.way == Way::Reboot) {
      ASSERT_TRUE(d.start({"--clear-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
    }
    if (c.way != Way::Restart) {
      ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
      ASSERT_EQ(d.wait_exit(), 0) << d.log();
      ASSERT_THAT(table(*client().ns), ::testing::HasSubstr("table inet qorvane {"));
    }
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    if (c.honest_after_ready) resolve(c.before == Before::Nothing ? kApiAddress : kMovedAddress);
    const auto start = Clock::now();
    const std::string signed_in = sign_in(d);
    const double took = seconds_since(start);
    std::cout << c.what << ": sign-in " << took << " s\n";
    EXPECT_EQ(signed_in, "") << d.log();
    EXPECT_LT(took, 10.0);
  }
}

// The early-boot one-shot killed while it looks the name up (behind a
// silent resolver): its table is in force already.
TEST_F(LookupThroughTableTest, TheEarlyBootOneShotKilledDuringItsLookupLeavesItsTableInForce) {
  auto& d = *client().daemon;
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  first_start(d);
  ASSERT_THAT(table(*client().ns), ::testing::Not(::testing::HasSubstr("table inet qorvane {")));
  resolve(kApiAddress, "silent\n");
  // The one-shot's first DNS query, wherever it goes, as it leaves its socket.
  const Namespace& ns = *client().ns;
  ns.must({"nft", "add counter inet qvhost dns_tries; "
                  "add chain inet qvhost tries { type filter hook output priority -300; }; "
                  "add rule inet qvhost tries meta l4proto udp th dport 53 counter name \"dns_tries\""});
  ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
  ASSERT_TRUE(eventually([&] { return counter_packets(ns, "inet qvhost", "dns_tries") > 0 || !d.running(); }, 30s));
  ASSERT_TRUE(d.running()) << "the one-shot ended before its lookup was seen:\n" << d.log();
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  ASSERT_EQ(d.wait_exit(), 128 + SIGKILL) << d.log();
  EXPECT_THAT(table(*client().ns), ::testing::HasSubstr("table inet qorvane {")) << d.log();
  EXPECT_NE(probe_udp(*client().ns, kInternet, kEchoPort, 1000ms).outcome, Outcome::Passed);
}

// A resolver that answers the gateway's name but truncates every other
// answer over UDP and never answers over TCP: a lookup of another name
// sticks for tens of seconds.
class TruncatingResolverTest : public DaemonNetnsTest {
 protected:
  bool gateway_by_name() const override { return true; }
  std::string resolver_address() const override { return "127.0.0.53"; }
  std::string resolver_options() const override { return ""; }
  void before_daemon_start(const Namespace& ns) override {
    servers_.push_back(std::make_unique<Child>(ns, [] {
      // Connections queue on a socket that is never served.
      const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_port = htons(53);
      ::inet_pton(AF_INET, "127.0.0.53", &at.sin_addr);
      const int one = 1;
      ::setsockopt(tcp, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
      if (::bind(tcp, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(tcp, 64) != 0) return 10;
      return answer_datagrams("127.0.0.53", 53, [](std::string_view message) -> std::optional<std::string> {
        const auto question = is_dns_query(message) ? dns_question(message) : std::nullopt;
        if (!question) return std::nullopt;
        if (question->name == kGatewayName) return dns_reply(message, *question, 0, {kApiAddress}, 5);
        std::string truncated = dns_reply(message, *question, 0, {}, 5);
        truncated[2] = static_cast<char>(truncated[2] | 0x02);  // TC
        return truncated;
      });
    }));
  }

  // A connect to a chosen server by a name the resolver sticks on, on a thread of its own.
  static std::future<std::string> connect_to_stuck_name(testing::DaemonProcess& d) {
    return std::async(std::launch::async, [&d] {
      return error_of_connect(d, "https://stuck.example.test:443");
    });
  }
  static std::string error_of_connect(testing::DaemonProcess& d, const std::string& server) {
    auto result = testing::run_io([&](auto ex) {
      client::v1::ConnectVpnRequest request{server};
      return d.client(ex).connect_vpn(std::move(request));
    });
    return result.ok() ? std::string() : result.error().message();
  }
};

// A connect whose lookup sticks: other local calls are answered meanwhile,
// the connect fails at its bound naming the name, and SIGTERM during such a
// lookup ends the daemon at once, its tunnel gone.
TEST_F(TruncatingResolverTest, AStuckLookupHoldsUpNeitherOtherCallsNorTheStop) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  d.set_env("QORVANE_CLIENTD_LOOKUP_TIMEOUT_MS", "2000");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();

  auto start = Clock::now();
  auto connecting = connect_to_stuck_name(d);
  ASSERT_TRUE(eventually([&] { return state(d) == client::v1::ConnectionState::Connecting; }, 10s));
  EXPECT_EQ(set_kill_switch(d, false, false), "") << "a local call waited for the lookup";
  ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
  const double failed_after = seconds_since(start);
  EXPECT_THAT(connecting.get(), ::testing::HasSubstr("stuck.example.test"));
  EXPECT_LT(failed_after, 9.0) << "the connect waited past its bound";
  EXPECT_EQ(state(d), client::v1::ConnectionState::Disconnected);

  // SIGTERM during the lookup, whose bound is far away.
  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  d.set_env("QORVANE_CLIENTD_LOOKUP_TIMEOUT_MS", "120000");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  connecting = connect_to_stuck_name(d);
  ASSERT_TRUE(eventually([&] { return state(d) == client::v1::ConnectionState::Connecting; }, 10s));
  start = Clock::now();
  const int status = d.signal_and_wait(SIGTERM, 60s);
  const double stopped_after = seconds_since(start);
  std::cout << "a connect's lookup stuck: failed after " << failed_after << " s; SIGTERM to exit " << stopped_after
            << " s\n";
  EXPECT_EQ(status, 0) << d.log();
  EXPECT_LT(stopped_after, 9.0) << "the stop waited for a lookup";
  EXPECT_THAT(d.log(), ::testing::HasSubstr("Daemon stopped"));
  EXPECT_NE(ns.run({"ip", "link", "show", kTunnelName}), 0) << "the tunnel outlived the daemon";
  EXPECT_EQ(connecting.wait_for(30s), std::future_status::ready);
}

// The kill switch changed while a connect is under way, the connect waiting
// on the gateway's ConnectVpn answer (held at the provider) or on the lookup
// of a chosen server's name (stuck at the resolver): the change answers
// true and is in force at once for the connect's step, and from then on the
// status, the table and the settings file agree, during the connect, after
// it and after a restart; no other program's DNS query or datagram leaves;
// the connect goes on (or ends on its own lookup).
struct DuringConnect {
  const char* name;
  bool lookup;                            // waits on the stuck lookup, else on ConnectVpn
  killswitch::KillSwitchChoice from, to;  // the kill switch before, and the change
};
void PrintTo(const DuringConnect& c, std::ostream* os) { *os << c.name; }

class KillSwitchDuringConnectTest : public TruncatingResolverTest,
                                    public ::testing::WithParamInterface<DuringConnect> {
 protected:
  std::vector<std::string> provider_options() const override { return {"--script-dir", scripts().string()}; }
  void before_daemon_start(const Namespace& ns) override {
    // Long enough for the change, short for the suite.
    clients_.back().daemon->set_env("QORVANE_CLIENTD_LOOKUP_TIMEOUT_MS", "6000");
    TruncatingResolverTest::before_daemon_start(ns);
  }

  static killswitch::KillSwitchChoice status_of(testing::DaemonProcess& d) {
    auto status = testing::run_io([&](auto ex) {
      return d.client(ex).get_kill_switch_status(client::v1::GetKillSwitchStatusRequest{});
    });
    if (!status.ok()) return {};
    return {status->message.enabled, status->message.allow_lan};
  }
  static std::optional<killswitch::KillSwitchChoice> saved(testing::DaemonProcess& d) {
    auto settings = client_common::SettingsStore::load_blocking(d.data_dir() / "settings.json");
    if (!settings.ok() || !settings.value()) return std::nullopt;
    return killswitch::KillSwitchChoice{settings.value()->killswitch.enabled,
                                        settings.value()->killswitch.allow_lan};
  }
  // What the table in force holds: a table at all, and LAN access.
  killswitch::KillSwitchChoice in_force() {
    std::string table;
    if (client().ns->run({"nft", "list", "table", "inet", "qorvane"}, &table) != 0) return {false, false};
    return {true, table.find("allow lan outbound") != std::string::npos};
  }
  // The status, the table and the file all say `choice`.
  void expect_agreed(testing::DaemonProcess& d, killswitch::KillSwitchChoice choice, const std::string& when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(status_of(d), choice) << "killswitch status";
    EXPECT_EQ(in_force(), choice) << "the table in force";
    EXPECT_EQ(saved(d), std::optional<killswitch::KillSwitchChoice>(choice)) << "settings.json";
  }
};

TEST_P(KillSwitchDuringConnectTest, TheChangeIsTrueInForceAndSavedAndTheConnectGoesOn) {
  const DuringConnect& c = GetParam();
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, c.from.enabled, c.from.allow_lan), "");
  ASSERT_EQ(sign_in(d), "");

  std::future<std::string> connecting;
  if (c.lookup) {
    connecting = connect_to_stuck_name(d);
    ASSERT_TRUE(eventually([&] { return state(d) == client::v1::ConnectionState::Connecting; }, 10s));
  } else {
    ASSERT_NO_FATAL_FAILURE(script("ConnectVpn hold=connect"));
    // The configured gateway: the connect's call goes over the daemon's kept connection.
    connecting = std::async(std::launch::async, [&d] { return error_of_connect(d, ""); });
    ASSERT_TRUE(arrived("ConnectVpn")) << provider_log();
  }

  EXPECT_EQ(set_kill_switch(d, c.to.enabled, c.to.allow_lan), "");
  // Read at once: a stuck lookup ends on its own after the daemon's limit.
  EXPECT_EQ(state(d), client::v1::ConnectionState::Connecting) << "the change ended the connect";
  expect_agreed(d, c.to, "during the connect");
  reset_observer();
  EXPECT_NE(probe_udp(ns, kLanPeer, 53, 1000ms).outcome, Outcome::Passed) << "another program's DNS query";
  EXPECT_NE(probe_udp(ns, kInternet, kEchoPort, 1000ms).outcome, Outcome::Passed) << "another program's datagram";
  EXPECT_EQ(observed("dns"), 0u);
  EXPECT_EQ(observed("internet"), 0u);

  if (!c.lookup) release("connect");
  ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
  const std::string connected = connecting.get();
  if (c.lookup) {
    // It ends on its own lookup, rolled back to the blocked policy of the choice in force.
    EXPECT_THAT(connected, ::testing::HasSubstr("stuck.example.test"));
    EXPECT_EQ(state(d), client::v1::ConnectionState::Disconnected);
  } else {
    EXPECT_EQ(connected, "") << "the connect was cut";
    EXPECT_EQ(state(d), client::v1::ConnectionState::Connected);
    std::string table;
    ns.run({"nft", "list", "table", "inet", "qorvane"}, &table);
    EXPECT_THAT(table, ::testing::HasSubstr("allow tunnel")) << "the connected policy";
  }
  expect_agreed(d, c.to, "after the connect");

  ASSERT_EQ(d.interrupt_and_wait(), 0) << d.log();
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  expect_agreed(d, c.to, "after a restart");
}

INSTANTIATE_TEST_SUITE_P(
    Changes, KillSwitchDuringConnectTest,
    ::testing::Values(DuringConnect{"EnableWhileConnectVpnIsHeld", false, {false, false}, {true, false}},
                      DuringConnect{"AllowLanWhileConnectVpnIsHeld", false, {true, false}, {true, true}},
                      DuringConnect{"EnableWhileALookupSticks", true, {false, false}, {true, false}},
                      DuringConnect{"AllowLanWhileALookupSticks", true, {true, false}, {true, true}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The kill switch changed while a disconnect takes the tunnel down: the
// change answers true, is in force at once and saved. In force is the
// blocked policy with the change (the tunnel is going: the connected one
// would name an interface that goes with it), not the connected one, also
// while the tunnel's interface is still there. The disconnect is held inside
// that span by stopping the tunnel process (SIGSTOP): the daemon has sent it
// SIGTERM, so it is taking the tunnel down, and cannot go on before the
// process ends (on SIGCONT, or at the daemon's own limit for SIGTERM, which
// it then ends with SIGKILL; a change not read back before that is not
// counted). Changes at 0 to 40 ms after the disconnect, unheld, answer true
// too, and the status, the table and the settings file agree after it.
class KillSwitchDuringDisconnectTest : public KillSwitchDuringConnectTest {
 protected:
  // The tunnel process `pid` is stopped with SIGTERM pending and not SIGKILL:
  // the disconnect is waiting for it to end.
  static bool held(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool stopped = false;
    std::uint64_t pending = 0;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) stopped = line.find("(stopped)") != std::string::npos;
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
        pending |= std::stoull(line.substr(line.find(':') + 1), nullptr, 16);
      }
    }
    const auto bit = [](int signal) { return std::uint64_t{1} << (signal - 1); };
    return stopped && (pending & bit(SIGTERM)) != 0 && (pending & bit(SIGKILL)) == 0;
  }
  static bool stopped(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("State:", 0) == 0) return line.find("(stopped)") != std::string::npos;
    }
    return false;
  }
  std::string table() {
    std::string text;
    if (client().ns->run({"nft", "list", "table", "inet", "qorvane"}, &text) != 0) return {};
    return text;
  }
};

TEST_F(KillSwitchDuringDisconnectTest, AChangeWhileTheTunnelGoesIsTrueInForceAndSaved) {
  auto& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(sign_in(d), "");
  bool allow_lan = false;

  // Held: a change to LAN access allowed, then one back, each inside a
  // disconnect. A round whose change could not be read back inside the
  // span (a very slow machine) is tried again, up to six rounds in all.
  int held_rounds = 0;
  for (int round = 1; round <= 6 && held_rounds < 2; ++round) {
    SCOPED_TRACE("held round " + std::to_string(round));
    ASSERT_EQ(error_of_connect(d, ""), "");
    const std::string connected_table = table();
    ASSERT_THAT(connected_table, ::testing::HasSubstr("allow tunnel")) << "the connected policy";
    const std::vector<pid_t> tunnel = tunnel_processes(ns);
    ASSERT_EQ(tunnel.size(), 1u);
    const pid_t pid = tunnel.front();
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return stopped(pid); }, 30s));
    auto disconnecting = std::async(std::launch::async, [&d] { return disconnect(d); });
    // The daemon sent SIGTERM: it is taking the tunnel down.
    const bool going = eventually([&] { return held(pid); }, 30s);
    const bool lan = !allow_lan;
    std::string answer = "not made";
    std::string in_force;
    std::optional<killswitch::KillSwitchChoice> saved_then;
    bool inside = false;
    if (going) {
      answer = set_kill_switch(d, true, lan);
      in_force = table();
      saved_then = saved(d);
      inside = held(pid);
    }
    ::kill(pid, SIGCONT);
    ASSERT_TRUE(going) << "the disconnect never sent the tunnel process SIGTERM\n" << d.log();
    ASSERT_EQ(disconnecting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(disconnecting.get(), "");
    if (answer == "") allow_lan = lan;
    expect_agreed(d, {true, allow_lan}, "after the disconnect");
    if (!inside) {
      std::cerr << "held round " << round << ": the tunnel process was ended before the change was read back\n";
      continue;
    }
    ++held_rounds;
    EXPECT_EQ(answer, "") << "the change while the tunnel goes";
    EXPECT_EQ(in_force.find("allow tunnel"), std::string::npos) << "the connected policy is in force";
    EXPECT_NE(in_force.find("table inet qorvane"), std::string::npos) << "no table in force";
    EXPECT_EQ(in_force.find("allow lan outbound") != std::string::npos, lan) << "LAN access in force";
    EXPECT_EQ(saved_then, std::optional<killswitch::KillSwitchChoice>(killswitch::KillSwitchChoice{true, lan}))
        << "settings.json";
  }
  EXPECT_EQ(held_rounds, 2) << "no change was read back while the disconnect was held";

  for (const auto after : {0ms, 10ms, 20ms, 30ms, 40ms}) {
    SCOPED_TRACE(std::to_string(after.count()) + " ms after the disconnect");
    ASSERT_EQ(error_of_connect(d, ""), "");
    auto disconnecting = std::async(std::launch::async, [&d] { return disconnect(d); });
    // The moment of the change is the stimulus, not a wait for a condition.
    std::this_thread::sleep_for(after);
    allow_lan = !allow_lan;
    EXPECT_EQ(set_kill_switch(d, true, allow_lan), "");
    ASSERT_EQ(disconnecting.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(disconnecting.get(), "");
    expect_agreed(d, {true, allow_lan}, "after the disconnect");
  }
}

// The DNS message handling of the name servers above: a question is taken
// only when it lies wholly inside the message, and a reply carries records
// of the question's type only.
std::string message(std::string_view header_flags, std::string_view rest) {
  return std::string("\x12\x34", 2) + std::string(header_flags) + std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8) +
         std::string(rest);
}

const std::string kGwQuestion("\x02gw\x07" "example\x04test\x00\x00\x01\x00\x01", 21);

TEST(DnsMessageTest, AQuestionIsTakenOnlyWhenItLiesWhollyInsideTheMessage) {
  const std::string query = message(std::string("\x01\x00", 2), kGwQuestion);
  const auto question = dns_question(query);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(question->name, "gw.example.test");
  EXPECT_EQ(question->type, kDnsA);
  EXPECT_EQ(question->end, query.size());
  EXPECT_TRUE(is_dns_query(query));
  EXPECT_FALSE(is_dns_query(message(std::string("\x81\x00", 2), kGwQuestion)));  // a response
  std::string two = query;
  two[5] = 2;
  EXPECT_FALSE(is_dns_query(two));
  EXPECT_FALSE(is_dns_query(query.substr(0, 12)));

  const struct {
    const char* what;
    std::string rest;
  } malformed[] = {
      {"no question", ""},
      {"a label past the end", std::string("\x0Agw", 3)},
      {"a label up to the end", std::string("\x02gw", 3)},
      {"no end of the name", std::string("\x02gw\x04test", 8)},
      {"a compressed name", std::string("\xC0\x0C\x00\x00\x01\x00\x01", 7)},
      {"a label over 63 bytes", std::string("\x40") + std::string(64, 'a') + std::string("\x00\x00\x01\x00\x01", 5)},
      {"the class cut short", kGwQuestion.substr(0, kGwQuestion.size() - 1)},
  };
  for (const auto& c : malformed) {
    const std::string bytes = message(std::string("\x01\x00", 2), c.rest);
    // Read from a buffer of exactly the message's size, so that a read past it shows under the sanitizers.
    const auto exact = std::make_unique<char[]>(bytes.size());
    std::copy(bytes.begin(), bytes.end(), exact.get());
    EXPECT_FALSE(dns_question({exact.get(), bytes.size()}).has_value()) << c.what;
  }
}

TEST(DnsMessageTest, AReplyKeepsTheQueryAndAnswersWithTheQuestionsTypeOnly) {
  const std::string query = message(std::string("\x01\x30", 2), kGwQuestion);  // RD, AD and CD set
  const auto question = dns_question(query);
  ASSERT_TRUE(question.has_value());
  EXPECT_EQ(dns_reply(query, *question, 0, {"2001:db8::1", "203.0.113.6", "nonsense"}, 1),
            std::string("\x12\x34\x85\x00\x00\x01\x00\x01\x00\x00\x00\x00", 12) + kGwQuestion +
                std::string("\xC0\x0C\x00\x01\x00\x01\x00\x00\x00\x01\x00\x04\xCB\x00\x71\x06", 16));
  EXPECT_EQ(dns_reply(query, *question, 3, {}, 1),
            std::string("\x12\x34\x85\x03\x00\x01\x00\x00\x00\x00\x00\x00", 12) + kGwQuestion);

  std::string aaaa_query = query;
  aaaa_query[aaaa_query.size() - 3] = 28;
  aaaa_query[2] = 0;  // RD clear
  const auto aaaa = dns_question(aaaa_query);
  ASSERT_TRUE(aaaa.has_value());
  EXPECT_EQ(aaaa->type, kDnsAaaa);
  const std::string reply = dns_reply(aaaa_query, *aaaa, 0, {"203.0.113.6", "2001:db8::1", "2001:db8::2"}, 5);
  EXPECT_EQ(reply.substr(0, 8), std::string("\x12\x34\x84\x00\x00\x01\x00\x02", 8));
  EXPECT_EQ(reply.substr(12 + kGwQuestion.size(), 12), std::string("\xC0\x0C\x00\x1C\x00\x01\x00\x00\x00\x05\x00\x10", 12));
  EXPECT_EQ(reply.size(), 12 + kGwQuestion.size() + 2 * 28);
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
