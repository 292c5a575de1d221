// The daemon's kept gateway connections over changes of the routes and dead
// connections, the whole daemon on the Linux backend: with access tokens of
// 40 s (every call that needs one refreshes it first), a connect, a
// disconnect or a refresh held on the way never costs the session, and no
// call waits on a connection that the routes left behind; a gateway that
// moves while connected is found again at its new address.
//
// The loops can be lengthened for measuring by hand: QV_SESSION_ROUNDS
// (connect, call, disconnect, calls; default 2) and QV_SESSION_CONNECTED_SECS
// (connected with a call every 2 s; default 12).

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "daemon_fixture.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::run_io;

// A bound on a single local call that waits on nothing but a working provider
// (they take milliseconds; a call on a dead connection takes the 10 s request
// limit): generous for a busy machine, far below any time-out.
constexpr auto kCallBound = 2s;

int env_number(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  return std::max(1, std::atoi(text));
}

struct Timed {
  std::string error;  // "" when the call worked
  std::chrono::milliseconds took{};
};

template <class F>
Timed timed(F&& call) {
  const auto start = Clock::now();
  auto result = run_io(std::forward<F>(call));
  Timed out;
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (!result.ok()) out.error = result.error().message();
  return out;
}

// The account details: a call that needs the access token.
Timed account(testing::DaemonProcess& d) {
  return timed([&](auto ex) { return d.client(ex).get_account_info(client::v1::GetAccountInfoRequest{}); });
}

// The server list: a call on the cached gateway client.
Timed servers(testing::DaemonProcess& d) {
  return timed([&](auto ex) { return d.client(ex).list_servers(client::v1::ListServersRequest{}); });
}

// Lines of the daemon's log that hold every one of `needles`.
std::size_t log_lines(const testing::DaemonProcess& d, std::initializer_list<std::string_view> needles) {
  std::size_t n = 0;
  std::istringstream in(d.log());
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    for (auto needle : needles) all = all && line.find(needle) != std::string::npos;
    n += all ? 1 : 0;
  }
  return n;
}

std::size_t refresh_timeouts(const testing::DaemonProcess& d) {
  return log_lines(d, {"Gateway RPC refresh_token failed", "Timeout expired"});
}

std::size_t sign_outs(const testing::DaemonProcess& d) {
  return log_lines(d, {"invalid refresh token"}) + log_lines(d, {"Refresh token expired, please login again"});
}

// What a loop of calls saw.
struct Calls {
  int made = 0;
  std::chrono::milliseconds slowest{};
  std::vector<std::string> failures;

  void add(const std::string& what, const Timed& t) {
    ++made;
    slowest = std::max(slowest, t.took);
    if (!t.error.empty()) failures.push_back(what + ": " + t.error);
    if (t.took > kCallBound) failures.push_back(what + " took " + std::to_string(t.took.count()) + " ms");
  }
};

class ShortTokenTest : public DaemonNetnsTest {
 protected:
  std::vector<std::string> provider_options() const override { return {"--access-lifetime", "40"}; }

  // Calls that need the token for `span`, one a second.
  static void calls_for(testing::DaemonProcess& d, std::chrono::seconds span, const std::string& what, Calls& calls) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      calls.add(what, account(d));
      std::this_thread::sleep_for(1s);
    }
  }
};

TEST_F(ShortTokenTest, ConnectACallDisconnectCallsKeepTheSessionAndNoCallWaits) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  const int rounds = env_number("QV_SESSION_ROUNDS", 2);
  Calls calls;
  for (int round = 1; round <= rounds; ++round) {
    const std::string at = "round " + std::to_string(round);
    ASSERT_EQ(connect(d), "") << at;
    // Right after the connect: the refresh must not wait on the connection made before the tunnel.
    calls.add(at + ", connected", account(d));
    ASSERT_EQ(disconnect(d), "") << at;
    // After the disconnect: a refresh held by the tunnel must not arrive now and rotate the token unseen.
    calls_for(d, 4s, at + ", disconnected", calls);
  }
  std::cout << "[ measured ] " << rounds << " rounds, " << calls.made << " calls, slowest "
            << calls.slowest.count() << " ms, refresh time-outs " << refresh_timeouts(d) << ", sign-outs "
            << sign_outs(d) << "\n";
  EXPECT_THAT(calls.failures, ::testing::IsEmpty());
  EXPECT_EQ(refresh_timeouts(d), 0u);
  EXPECT_EQ(sign_outs(d), 0u);
  EXPECT_EQ(account(d).error, "") << "signed out at the end";
}

TEST_F(ShortTokenTest, ConnectedWithACallEveryTwoSecondsNoRefreshTimesOut) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  const auto span = std::chrono::seconds(env_number("QV_SESSION_CONNECTED_SECS", 12));
  Calls calls;
  const auto end = Clock::now() + span;
  while (Clock::now() < end) {
    calls.add("connected", account(d));
    std::this_thread::sleep_for(2s);
  }
  std::cout << "[ measured ] connected " << span.count() << " s, " << calls.made << " calls, slowest "
            << calls.slowest.count() << " ms, refresh time-outs " << refresh_timeouts(d) << "\n";
  EXPECT_THAT(calls.failures, ::testing::IsEmpty());
  EXPECT_EQ(refresh_timeouts(d), 0u);
  EXPECT_EQ(sign_outs(d), 0u);
}

// The router holds what the client sends to the provider while a refresh is
// made: the refresh runs out of time. Once the way is open again, nothing of
// it may reach the provider (which would rotate the refresh token unseen and
// turn the next refresh away).
TEST_F(ShortTokenTest, ARefreshHeldPastItsDeadlineAndDeliveredLaterDoesNotSignOut) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(account(d).error, "");  // the refresh connection is made and kept
  router_->must({"nft", "add table ip qvhold; add chain ip qvhold hold { type filter hook forward priority -10; }; "
                        "add rule ip qvhold hold ip saddr " + std::string(kClientLan) + " ip daddr " + kApiAddress +
                        " tcp dport 443 drop"});
  // The refresh runs out of time (the call itself may fail too: its own calls
  // to the provider are held as well).
  const Timed held = account(d);
  ASSERT_EQ(refresh_timeouts(d), 1u) << "the refresh was not held";
  router_->must({"nft", "delete table ip qvhold"});
  Calls calls;
  calls_for(d, 10s, "after the hold", calls);
  std::cout << "[ measured ] held call " << held.took.count() << " ms; after it " << calls.made
            << " calls, slowest " << calls.slowest.count() << " ms\n";
  EXPECT_THAT(calls.failures, ::testing::IsEmpty());
  EXPECT_EQ(sign_outs(d), 0u);
}

// A name server for the gateway's name on address:port that gives A queries
// the address written in `answer_file` (read for every query) and any other
// query no answer.
std::unique_ptr<Child> name_server(const Namespace& ns, const std::string& address, int port,
                                   std::filesystem::path answer_file) {
  return std::make_unique<Child>(ns, [address, port, answer_file] {
    return answer_datagrams(address, port, [&answer_file](std::string_view message) -> std::optional<std::string> {
      const auto question = dns_question(message);
      if (!question) return std::nullopt;
      std::string text;
      std::ifstream(answer_file) >> text;
      std::vector<std::string> addresses;
      if (question->type == kDnsA) addresses.push_back(text);
      return dns_reply(message, *question, 0, addresses, 1);
    });
  });
}

// The gateway by host name; while connected, the tunnel's DNS server answers
// that name (a server of this test behind a redirect of port 53).
class MovedGatewayTest : public DaemonNetnsTest {
 protected:
  bool gateway_by_name() const override { return true; }
};

constexpr const char* kMovedApiAddress = "203.0.113.7";

TEST_F(MovedGatewayTest, AGatewayMovedWhileConnectedIsReachedAtItsNewAddressByTheNextCall) {
  testing::DaemonProcess& d = *client().daemon;
  const auto answer = tmp_.write("tunnel-dns-answer", std::string(kApiAddress) + "\n");
  servers_.push_back(name_server(*gateway_, kTunnelDns, 5353, answer));
  gateway_->must({"nft", "add table ip qvmove; "
                         "add chain ip qvmove pre { type nat hook prerouting priority -100; }; "
                         "add rule ip qvmove pre ip daddr " + std::string(kTunnelDns) +
                         " udp dport 53 redirect to :5353"});
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_EQ(servers(d).error, "");  // the cached client, made through the tunnel

  // The provider moves: its old address no longer answers, its name gives the new one.
  tmp_.write("tunnel-dns-answer", std::string(kMovedApiAddress) + "\n");
  gateway_->must({"nft", "add chain ip qvmove gone { type filter hook prerouting priority -300; }; "
                         "add rule ip qvmove gone ip daddr " + std::string(kApiAddress) + " tcp dport 443 drop; "
                         "add rule ip qvmove pre ip daddr " + kMovedApiAddress + " tcp dport 443 dnat to " +
                         kApiAddress});
  const Timed on_dead = servers(d);  // fails: its connection went with the old address
  const Timed next = servers(d);
  std::cout << "[ measured ] call on the dead connection " << on_dead.took.count() << " ms (" << on_dead.error
            << "); next call " << next.took.count() << " ms\n";
  EXPECT_EQ(next.error, "");
  EXPECT_LE(next.took, 5s);
  EXPECT_EQ(servers(d).error, "");
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
