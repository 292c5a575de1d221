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

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "daemon_fixture.hpp"
#include "daemon/vpn/vpn_manager.hpp"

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

Timed connect_to(testing::DaemonProcess& d, const std::string& server) {
  return timed([&](auto ex) {
    client::v1::ConnectVpnRequest request{server};
    return d.client(ex).connect_vpn(std::move(request));
  });
}

// The connection state: a call that needs neither the provider nor the token.
Timed status(testing::DaemonProcess& d) {
  return timed([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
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
// turn the next refresh away). The refresh's deadline is 15 s here (30 s by
// default): still past the 10 s a caller waits.
class ShortRefreshDeadlineTest : public ShortTokenTest {
 protected:
  std::string daemon_config() const override { return "[grpc]\nrefresh_timeout_secs = 15\n"; }
};

TEST_F(ShortRefreshDeadlineTest, ARefreshHeldPastItsDeadlineAndDeliveredLaterDoesNotSignOut) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(account(d).error, "");  // the refresh connection is made and kept
  router_->must({"nft", "add table ip qvhold; add chain ip qvhold hold { type filter hook forward priority -10; }; "
                        "add rule ip qvhold hold ip saddr " + std::string(kClientLan) + " ip daddr " + kApiAddress +
                        " tcp dport 443 drop"});
  // The refresh runs out of time (the call itself may fail too: its own calls
  // to the provider are held as well).
  const Timed held = account(d);
  // The refresh has a deadline of its own, longer than the caller's.
  ASSERT_TRUE(eventually([&] { return refresh_timeouts(d) == 1u; }, 40s)) << "the refresh was not held";
  router_->must({"nft", "delete table ip qvhold"});
  Calls calls;
  calls_for(d, 10s, "after the hold", calls);
  std::cout << "[ measured ] held call " << held.took.count() << " ms; after it " << calls.made
            << " calls, slowest " << calls.slowest.count() << " ms\n";
  EXPECT_THAT(calls.failures, ::testing::IsEmpty());
  EXPECT_EQ(sign_outs(d), 0u);
}

// Sessions while the provider's answers are scripted (a second account, a
// Refresh held, refused or answered late) and the gateway's packets stall:
// a refresh's answer applies only to the session whose token it sent, and
// nothing the daemon does itself cuts a refresh or a read on the wire.
constexpr const char* kSecondUser = "other@example.net";
constexpr const char* kSecondPassword = "other-password";

class ScriptedProviderTest : public ShortTokenTest {
 protected:
  std::vector<std::string> provider_options() const override {
    return {"--access-lifetime", "40", "--second-account", std::string(kSecondUser) + ":" + kSecondPassword,
            "--script-dir", scripts().string()};
  }

  static std::string sign_in_as(testing::DaemonProcess& d, const std::string& user, const std::string& password) {
    auto result = run_io([&](auto ex) {
      client::v1::LoginRequest request{user, password};
      return d.client(ex).login(std::move(request));
    });
    return result.ok() ? std::string() : result.error().message();
  }
  static std::string sign_out(testing::DaemonProcess& d) {
    auto result = run_io([&](auto ex) { return d.client(ex).logout(client::v1::LogoutRequest{}); });
    return result.ok() ? std::string() : result.error().message();
  }
  static std::string signed_in_user(testing::DaemonProcess& d) {
    auto status = run_io([&](auto ex) { return d.client(ex).get_auth_status(client::v1::GetAuthStatusRequest{}); });
    if (!status.ok() || !status->message.is_logged_in) return "(signed out)";
    return status->message.username;
  }
  static std::string account_email(testing::DaemonProcess& d) {
    auto info = run_io([&](auto ex) { return d.client(ex).get_account_info(client::v1::GetAccountInfoRequest{}); });
    return info.ok() ? info->message.email : "(failed: " + info.error().message() + ")";
  }
  static std::string token_file_user(testing::DaemonProcess& d) {
    std::string text;
    try {
      text = testing::read_file(d.data_dir() / "tokens.json");
    } catch (const std::exception&) {
      return "(no token file)";
    }
    return text.find(kSecondUser) != std::string::npos ? kSecondUser : text;
  }
  // Every packet to or from the provider's port dropped in the gateway (both ways, tunnelled or not).
  void stall_gateway(bool on) {
    if (on) {
      gateway_->must({"nft", "add table ip qvstall; "
                             "add chain ip qvstall in { type filter hook input priority -300; }; "
                             "add chain ip qvstall out { type filter hook output priority -300; }; "
                             "add rule ip qvstall in tcp dport 443 drop; add rule ip qvstall out tcp sport 443 drop"});
    } else {
      gateway_->must({"nft", "delete table ip qvstall"});
    }
  }
  // Waits until the daemon has stored a refreshed token `n` times in all.
  bool refreshed(testing::DaemonProcess& d, std::size_t n = 1, std::chrono::seconds limit = 40s) {
    return eventually([&] { return log_lines(d, {"Access token refreshed successfully"}) >= n; }, limit);
  }

  // After the case: no refresh ran out of time, nobody was signed out, and the session still works.
  void expect_session_kept(testing::DaemonProcess& d) {
    EXPECT_EQ(refresh_timeouts(d), 0u);
    EXPECT_EQ(sign_outs(d), 0u);
    EXPECT_EQ(account(d).error, "") << "signed out at the end";
    EXPECT_NE(token_file_user(d), "(no token file)");
  }
};

// Signed in as one user with a refresh under way, the user signs out and
// another signs in; then the provider answers the old refresh (with the old
// user's tokens, or refusing them): the new session stays as it is.
struct OldRefresh {
  const char* name;
  const char* answer;  // what the held Refresh then answers
};

class OldRefreshTest : public ScriptedProviderTest, public ::testing::WithParamInterface<OldRefresh> {};

TEST_P(OldRefreshTest, NeverLandsInTheNextUsersSession) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_NO_FATAL_FAILURE(script(std::string("Refresh hold=answer ") + GetParam().answer));
  std::thread caller([&] { account(d); });  // needs the token: its refresh is held at the provider
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  EXPECT_EQ(sign_out(d), "");
  EXPECT_EQ(sign_in_as(d, kSecondUser, kSecondPassword), "");
  release("answer");
  caller.join();
  ASSERT_TRUE(eventually([&] { return log_lines(d, {"Gateway RPC refresh_token"}) >= 1; }, 30s)) << d.log();
  EXPECT_EQ(signed_in_user(d), kSecondUser);
  EXPECT_EQ(account_email(d), kSecondUser);
  EXPECT_EQ(token_file_user(d), kSecondUser);
}

INSTANTIATE_TEST_SUITE_P(Answers, OldRefreshTest,
                         ::testing::Values(OldRefresh{"WithTheOldUsersTokens", ""},
                                           OldRefresh{"Refused", "status=16"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Connected, a refresh reaches the provider (which rotates the token when it
// answers, 3 s later) and the user disconnects meanwhile: the disconnect waits
// for the answer, so the rotated token is kept and the session goes on.
TEST_F(ScriptedProviderTest, ADisconnectWaitsForTheRefreshOnTheWire) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_NO_FATAL_FAILURE(script("Refresh delay=3000"));
  Timed first;
  std::thread caller([&] { first = account(d); });
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  const Timed off = timed([&](auto ex) { return d.client(ex).disconnect_vpn(client::v1::DisconnectVpnRequest{}); });
  caller.join();
  std::cout << "[ measured ] disconnect with a refresh on the wire " << off.took.count() << " ms\n";
  EXPECT_EQ(off.error, "");
  EXPECT_EQ(first.error, "");
  // Every call refreshes (40 s tokens; after a failed refresh, once its
  // backoff of 2 to 2.5 s is over): the next refresh sends the rotated token.
  Calls calls;
  calls_for(d, 4s, "after the disconnect", calls);
  EXPECT_THAT(calls.failures, ::testing::IsEmpty());
  EXPECT_EQ(sign_outs(d), 0u);
}

// The provider answers a refresh after 12 s, past the 10 s a caller waits:
// the caller goes on with the current token and the answer is still kept.
TEST_F(ScriptedProviderTest, AProviderSlowerThanTheCallersLimitKeepsTheSession) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_NO_FATAL_FAILURE(script("Refresh delay=12000"));
  const Timed slow = account(d);
  const std::size_t stored_by_then = log_lines(d, {"Access token refreshed successfully"});
  std::cout << "[ measured ] call during a 12 s refresh " << slow.took.count() << " ms\n";
  EXPECT_EQ(slow.error, "");
  EXPECT_EQ(stored_by_then, 0u) << "the caller waited for the refresh's 12 s, not its own 10 s";
  EXPECT_TRUE(refreshed(d)) << "the late answer was not kept";
  EXPECT_EQ(account(d).error, "");
  EXPECT_EQ(sign_outs(d), 0u);
}

// The gateway's packets stall for 8 s while a refresh is answered: TCP's
// back-off brings the answer after more than 10 s, within the refresh's own
// deadline. A connect made in the stall answers within 20 s.
TEST_F(ScriptedProviderTest, AnEightSecondStallDuringARefreshKeepsTheSession) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_NO_FATAL_FAILURE(script("Refresh delay=300"));
  std::thread caller([&] { account(d); });
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  stall_gateway(true);
  const auto stalled = Clock::now();
  Timed connected;
  std::thread connecting([&] {
    std::this_thread::sleep_for(1s);
    connected = timed([&](auto ex) {
      client::v1::ConnectVpnRequest request{"nl-ams-1"};
      return d.client(ex).connect_vpn(std::move(request));
    });
  });
  std::this_thread::sleep_until(stalled + 8s);
  stall_gateway(false);
  caller.join();
  connecting.join();
  std::cout << "[ measured ] connect made in the stall answered after " << connected.took.count() << " ms ("
            << (connected.error.empty() ? "connected" : connected.error) << ")\n";
  EXPECT_LE(connected.took, 20s);
  EXPECT_TRUE(refreshed(d)) << "the answer that came late was not kept";
  if (connected.error.empty()) {
    EXPECT_EQ(disconnect(d), "");
  }
  EXPECT_EQ(connect(d), "");
  EXPECT_EQ(account(d).error, "");
  EXPECT_EQ(sign_outs(d), 0u);
}

// A server list under way on the cached connection when the user disconnects
// (which drops that connection) is made again on a fresh one.
TEST_F(ScriptedProviderTest, AReadCutByTheDaemonsOwnDisconnectIsMadeAgain) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_EQ(servers(d).error, "");  // the cached connection, through the tunnel
  ASSERT_NO_FATAL_FAILURE(script("ListGateways delay=2000"));
  Timed read;
  std::thread caller([&] { read = servers(d); });
  ASSERT_TRUE(arrived("ListGateways")) << provider_log();
  EXPECT_EQ(disconnect(d), "");
  caller.join();
  EXPECT_EQ(read.error, "");
}

// Connected, a refresh held at the provider without end and a disconnect
// waiting for it: SIGTERM waits for that refresh only within the stop's limit
// (the refresh's own deadline is longer), so the disconnect and the stop end
// within the service's 20 s stop timeout, the tunnel and its DNS gone.
TEST_F(ScriptedProviderTest, AStopWaitsForARefreshOnTheWireOnlyWithinItsLimit) {
  testing::DaemonProcess& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  ASSERT_NO_FATAL_FAILURE(script("Refresh hold=never"));
  std::thread caller([&] { account(d); });
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  std::thread disconnecting([&] { disconnect(d); });
  ASSERT_TRUE(eventually([&] { return log_lines(d, {"DNS reverted on interface"}) >= 1; }, 30s)) << d.log();
  const auto start = Clock::now();
  const int status = d.signal_and_wait(SIGTERM, 60s);
  const double stopped_after = std::chrono::duration<double>(Clock::now() - start).count();
  std::cout << "[ measured ] SIGTERM to exit with a refresh held " << stopped_after << " s\n";
  release("never");
  disconnecting.join();
  caller.join();
  EXPECT_EQ(status, 0) << d.log();
  EXPECT_LT(stopped_after, 20.0) << "the stop outlasted the service's stop timeout";
  EXPECT_THAT(d.log(), ::testing::HasSubstr("Daemon stopped"));
  EXPECT_NE(ns.run({"ip", "link", "show", kTunnelName}), 0) << "the tunnel outlived the daemon";
}

// A refresh that a connect's access-token step started belongs to the
// session, not to the connect: when the connect ends before the refresh's
// answer (the daemon stops, or the connect gives up waiting for it at its
// 15 s), the refresh still runs to its end and its token is kept, so the
// user is still signed in afterwards (after a restart for the stop). The
// provider spends the old refresh token when the refresh arrives.
TEST_F(ScriptedProviderTest, ARefreshTheConnectStartedOutlivesTheConnect) {
  testing::DaemonProcess& d = *client().daemon;
  struct Case {
    const char* name;
    const char* script;
    bool stop;                 // SIGTERM once the refresh has reached the provider
    const char* connect_says;  // the connect's answer
  };
  const Case cases[] = {
      {"the connect gives up waiting for its own refresh", "Refresh delay=17000", false,
       "Connect gave up after 15 s waiting for a token refresh in progress to end"},
      {"SIGTERM during the connect's own refresh", "Refresh delay=3000", true, "The daemon is stopping"},
  };
  std::size_t refreshes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sign_in(d), "");
    ASSERT_EQ(set_kill_switch(d, true, false), "");
    ASSERT_NO_FATAL_FAILURE(script(c.script));
    const std::size_t stored = log_lines(d, {"Access token refreshed successfully"});
    const std::size_t full_waits = log_lines(d, {"Access token refresh still under way after 10000 ms"});
    std::string answer = "(no answer)";
    // The token is due (40 s tokens): the connect's access-token step refreshes it.
    std::thread connecting([&] { answer = connect(d); });
    const bool under_way = arrived("Refresh", ++refreshes);
    if (c.stop) {
      const auto start = Clock::now();
      const int status = d.signal_and_wait(SIGTERM, 60s);
      const double stopped_after = std::chrono::duration<double>(Clock::now() - start).count();
      connecting.join();
      std::cout << "[ measured ] SIGTERM during the connect's own refresh: the daemon gone after " << stopped_after
                << " s\n";
      EXPECT_EQ(status, 0);
      EXPECT_LT(stopped_after, 20.0) << "the stop outlasted the service's stop timeout";
      EXPECT_EQ(log_lines(d, {"Access token refreshed successfully"}), stored + 1) << d.log();
      // The connect stopped waiting at the stop, long before its 10 s limit.
      EXPECT_EQ(log_lines(d, {"Access token refresh still under way after 10000 ms"}), full_waits);
      ASSERT_TRUE(d.start());
      ASSERT_TRUE(d.wait_ready()) << d.log();
    } else {
      connecting.join();
      EXPECT_TRUE(refreshed(d, stored + 1)) << "the refresh's answer was not kept";
    }
    ASSERT_TRUE(under_way) << provider_log();
    EXPECT_THAT(answer, ::testing::HasSubstr(c.connect_says));
    EXPECT_EQ(account(d).error, "") << d.log();
    EXPECT_EQ(signed_in_user(d), "demo@example.net");
    EXPECT_EQ(sign_outs(d), 0u);
  }
}

// The kill switch's own changes of its policy while a refresh is on the wire:
// a connect's policies, the kill switch turned on while connected, rounds of
// connects under a status poll. Each change waits for the refresh to end and replaces the
// gateway connections it may strand, so the session is kept; by the
// gateway's address and by its host name.
class PolicyChangeTest : public ScriptedProviderTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool gateway_by_name() const override { return GetParam(); }

};

// A refresh reaches the provider (answered 3 s later) while the connect waits
// for its ConnectVpn answer; the connect then narrows the kill switch to the
// WireGuard endpoint and brings the tunnel up only after the refresh's answer
// is in.
TEST_P(PolicyChangeTest, AConnectWaitsForTheRefreshOnTheWireBeforeNarrowingThePolicy) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_NO_FATAL_FAILURE(script("ConnectVpn hold=connect"));
  Timed connected;
  std::thread connecting([&] { connected = connect_to(d, "nl-ams-1"); });
  ASSERT_TRUE(arrived("ConnectVpn")) << provider_log();
  ASSERT_NO_FATAL_FAILURE(script("Refresh delay=3000"));
  Timed call;
  std::thread caller([&] { call = account(d); });
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  const auto released = Clock::now();
  release("connect");
  connecting.join();
  const auto connect_took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - released);
  caller.join();
  std::cout << "[ measured ] connect after its ConnectVpn answer, a refresh on the wire: " << connect_took.count()
            << " ms (" << (connected.error.empty() ? "connected" : connected.error) << "); the call beside it "
            << call.took.count() << " ms\n";
  EXPECT_EQ(connected.error, "");
  EXPECT_LT(connect_took, 20s);
  EXPECT_EQ(call.error, "");
  EXPECT_TRUE(refreshed(d)) << "the refresh's answer was not kept";
  expect_session_kept(d);
}

// A refresh held at the provider (for as long as the case takes, or
// QV_HELD_REFRESH_MS) and the kill switch turned on meanwhile, signed in and idle,
// then connected: the table goes in at once, without waiting for the
// refresh (every table admits the daemon's own connections, so it cuts
// none), calls meanwhile are answered on fresh connections, and the
// refresh's answer, when it comes, is kept.
TEST_P(PolicyChangeTest, TheKillSwitchTurnedOnDuringARefreshIsInForceAtOnceAndKeepsTheSession) {
  testing::DaemonProcess& d = *client().daemon;
  const auto enable_during_a_held_refresh = [&](const std::string& when, std::size_t refreshes_before) {
    SCOPED_TRACE(when);
    const std::string hold = "refresh" + std::to_string(refreshes_before);
    // QV_HELD_REFRESH_MS: the refresh answered that late instead (by hand: 20000).
    const int late = env_number("QV_HELD_REFRESH_MS", 0);
    ASSERT_NO_FATAL_FAILURE(script(std::getenv("QV_HELD_REFRESH_MS") ? "Refresh delay=" + std::to_string(late)
                                                                       : "Refresh hold=" + hold));
    Timed call;
    std::thread caller([&] { call = account(d); });
    ASSERT_TRUE(arrived("Refresh", refreshes_before + 1)) << provider_log();
    std::atomic<bool> answered{false};
    std::string enabled = "(not answered)";
    const auto asked = Clock::now();
    std::thread enabling([&] {
      enabled = set_kill_switch(d, true, false);
      answered = true;
    });
    const bool in_force = eventually(
        [&] { return answered && client().ns->run({"nft", "list", "table", "inet", "qorvane"}) == 0; }, 10s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked);
    Calls calls;
    for (int i = 0; i < 3; ++i) {
      calls.add("status during the held refresh", status(d));
      calls.add("servers during the held refresh", servers(d));
    }
    release(hold);
    enabling.join();
    caller.join();
    std::cout << "[ measured ] kill switch on during a held refresh, " << when << ": answered and in force after "
              << took.count() << " ms; " << calls.made << " status and server calls, slowest "
              << calls.slowest.count() << " ms; the held call " << call.took.count() << " ms\n";
    EXPECT_TRUE(in_force) << "the table waited for the refresh on the wire";
    EXPECT_EQ(enabled, "");
    EXPECT_THAT(calls.failures, ::testing::IsEmpty());
    EXPECT_EQ(call.error, "") << "the held refresh's call";
    EXPECT_TRUE(refreshed(d, refreshes_before + 1)) << "the held refresh's answer was not kept";
  };
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(account(d).error, "");  // a refresh on the kept connection (40 s tokens)
  ASSERT_NO_FATAL_FAILURE(enable_during_a_held_refresh("signed in, not connected", 0));
  ASSERT_EQ(set_kill_switch(d, false, false), "");
  ASSERT_EQ(connect(d), "");
  ASSERT_TRUE(through_tunnel(*client().ns)) << "no traffic through the tunnel";
  ASSERT_EQ(account(d).error, "");  // the kept connections, through the tunnel: the cache's and the refresh's
  ASSERT_NO_FATAL_FAILURE(enable_during_a_held_refresh("connected", 1));
  EXPECT_THAT(testing::read_file(d.data_dir() / "settings.json"), ::testing::HasSubstr("\"enabled\": true"));
  expect_session_kept(d);
}

// Rounds of connect, status, disconnect, status, with every answer of the
// provider 150 ms late and a front end polling the status and the account
// every 0.3 s (every account call refreshes the 40 s token): refreshes are on
// the wire at nearly every change of the policy. QV_GATE_ROUNDS lengthens it.
class SlowProviderTest : public PolicyChangeTest {
 protected:
  std::vector<std::string> provider_options() const override {
    std::vector<std::string> options = ScriptedProviderTest::provider_options();
    options.insert(options.end(), {"--latency", "150"});
    return options;
  }
};

TEST_P(SlowProviderTest, RoundsOfConnectAndDisconnectUnderAStatusPollKeepTheSession) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  std::atomic<bool> polling{true};
  int polls = 0;
  std::chrono::milliseconds slowest_poll{};
  std::thread poller([&] {
    while (polling) {
      slowest_poll = std::max({slowest_poll, status(d).took, account(d).took});
      ++polls;
      std::this_thread::sleep_for(300ms);
    }
  });
  const int rounds = env_number("QV_GATE_ROUNDS", 3);
  std::vector<std::string> failures;
  std::chrono::milliseconds slowest_change{};
  for (int round = 1; round <= rounds; ++round) {
    const std::string at = "round " + std::to_string(round);
    const Timed on = connect_to(d, "nl-ams-1");
    if (!on.error.empty()) failures.push_back(at + ", connect: " + on.error);
    slowest_change = std::max(slowest_change, on.took);
    status(d);
    const Timed off = timed([&](auto ex) { return d.client(ex).disconnect_vpn(client::v1::DisconnectVpnRequest{}); });
    if (!off.error.empty()) failures.push_back(at + ", disconnect: " + off.error);
    slowest_change = std::max(slowest_change, off.took);
    status(d);
    // The tunnel's interface goes some time after the disconnect: the next
    // connect comes once it has gone (a tunnel made beside the going one is
    // another matter than this test's).
    if (!eventually([&] { return client().ns->run({"ip", "link", "show", kTunnelName}) != 0; })) {
      failures.push_back(at + ": the tunnel's interface stayed after the disconnect");
    }
  }
  polling = false;
  poller.join();
  std::cout << "[ measured ] " << rounds << " rounds at 150 ms provider latency: slowest connect or disconnect "
            << slowest_change.count() << " ms; " << polls << " polls, slowest " << slowest_poll.count()
            << " ms; sign-outs " << sign_outs(d) << ", refresh time-outs " << refresh_timeouts(d) << "\n";
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_LT(slowest_change, 20s);
  expect_session_kept(d);
}

INSTANTIATE_TEST_SUITE_P(Gateway, PolicyChangeTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "ByName" : "ByAddress"); });
INSTANTIATE_TEST_SUITE_P(Gateway, SlowProviderTest, ::testing::Values(false),
                         [](const auto& param_info) { return std::string(param_info.param ? "ByName" : "ByAddress"); });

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

// Connected with the kill switch on; a disconnect, and a connect 0 to 140 ms
// after it (while the tunnel goes, or once it has gone): the disconnect
// answers true (it took the tunnel down), whatever the connect meets; the
// connect comes up after it, or answers with its own "Already connected or
// connecting"; and the status, the table and the tunnel agree afterwards.
// QV_DISCONNECT_RACE_ROUNDS repeats the offsets (default 2).
TEST_F(DaemonNetnsTest, AConnectRightAfterADisconnectNeverTurnsTheDisconnectIntoAFailure) {
  testing::DaemonProcess& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_NO_FATAL_FAILURE(bring_up(client()));
  const int rounds = env_number("QV_DISCONNECT_RACE_ROUNDS", 2);
  std::vector<std::string> failures;
  int made = 0, failed_disconnects = 0, came_up = 0, refused = 0;
  for (int round = 1; round <= rounds; ++round) {
    for (const auto after : {0ms, 20ms, 40ms, 60ms, 80ms, 100ms, 120ms, 140ms}) {
      const std::string at = "round " + std::to_string(round) + ", connect " + std::to_string(after.count()) +
                             " ms after the disconnect";
      if (state(d) != client::v1::ConnectionState::Connected) {
        ASSERT_EQ(connect(d), "") << at;
      }
      auto disconnecting = std::async(std::launch::async, [&d] { return disconnect(d); });
      // The moment of the connect is the stimulus, not a wait for a condition.
      std::this_thread::sleep_for(after);
      const std::string connected = connect(d);
      ASSERT_EQ(disconnecting.wait_for(60s), std::future_status::ready) << at;
      const std::string disconnected = disconnecting.get();
      ++made;
      if (!disconnected.empty()) {
        ++failed_disconnects;
        failures.push_back(at + ": the disconnect answered \"" + disconnected + "\"");
      }

      const client::v1::ConnectionState now = state(d);
      std::string table;
      ns.run({"nft", "list", "table", "inet", "qorvane"}, &table);
      const bool connected_policy = table.find("allow tunnel") != std::string::npos;
      const auto interface_up = [&] { return ns.run({"ip", "link", "show", kTunnelName}) == 0; };
      if (connected.empty()) {
        ++came_up;
        if (now != client::v1::ConnectionState::Connected || !connected_policy || !interface_up()) {
          failures.push_back(at + ": the connect came up, but the status says " + std::to_string(static_cast<int>(now)) +
                             ", the table " + (connected_policy ? "is" : "is not") + " the connected one, the tunnel " +
                             (interface_up() ? "is up" : "is gone"));
        }
      } else if (connected.find("Already connected or connecting") != std::string::npos) {
        ++refused;
        if (now != client::v1::ConnectionState::Disconnected || connected_policy ||
            !eventually([&] { return !interface_up(); }, 10s)) {
          failures.push_back(at + ": the connect was refused, but the status says " +
                             std::to_string(static_cast<int>(now)) + ", the table " +
                             (connected_policy ? "is" : "is not") + " the connected one, the tunnel " +
                             (interface_up() ? "is up" : "is gone"));
        }
      } else {
        failures.push_back(at + ": the connect answered \"" + connected + "\"");
      }
    }
  }
  std::cout << "[ measured ] " << made << " disconnects each followed by a connect 0-140 ms later: "
            << failed_disconnects << " disconnects answered a failure; " << came_up << " connects came up, "
            << refused << " were refused as already connected; " << failures.size() << " failures in all\n";
  EXPECT_THAT(failures, ::testing::IsEmpty());
  if (state(d) == client::v1::ConnectionState::Connected) {
    EXPECT_TRUE(through_tunnel(ns)) << "no traffic through the last tunnel";
  }
}

// A disconnect that meets a connect after its tunnel came up but before it
// answered (while it asks the gateway for the external address, which the
// provider answers late or holds): the connect answers that the disconnect
// ended it, never "connected" (with an empty address, or the machine's own
// fetched outside the tunnel once the routes were back), and the daemon is
// left disconnected with its tunnel gone; with the kill switch on and off.
// A disconnect after the answer ends the connection as ever.
// QV_PROBE_DISCONNECT_ROUNDS (default 1) repeats the rounds for measuring by hand.
class ScriptedProbeTest : public DaemonNetnsTest {
 protected:
  std::vector<std::string> provider_options() const override { return {"--script-dir", scripts().string()}; }
};

TEST_F(ScriptedProbeTest, ADisconnectBeforeTheConnectAnswersEndsItWhateverTheProbeFinds) {
  testing::DaemonProcess& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(sign_in(d), "");
  struct Round {
    bool kill_switch;
    bool held;                        // the address call held until after the disconnect, else answered 1.5 s late
    std::chrono::milliseconds after;  // the disconnect, after the daemon logs the tunnel up (late answers)
  };
  // The held rounds first: each takes its own script. Then one script makes
  // every later address call 1.5 s late (a disconnect that comes before the
  // probe has asked leaves it for the next round).
  std::vector<Round> plan;
  const int repeats = env_number("QV_PROBE_DISCONNECT_ROUNDS", 1);
  for (int repeat = 0; repeat < repeats; ++repeat) {
    plan.insert(plan.end(), {{true, true, 0ms}, {false, true, 0ms}});
  }
  for (int repeat = 0; repeat < repeats; ++repeat) {
    plan.insert(plan.end(), {{true, false, 0ms}, {true, false, 45ms}, {true, false, 90ms}, {false, false, 45ms}});
  }
  std::vector<std::string> failures;
  int rounds = 0, answered_connected = 0;
  bool late = false;
  for (const Round& r : plan) {
    const std::string at = std::string("kill switch ") + (r.kill_switch ? "on" : "off") +
                           (r.held ? ", address call held"
                                   : ", address call 1.5 s late, disconnect " + std::to_string(r.after.count()) +
                                         " ms after the tunnel is up");
    ASSERT_EQ(set_kill_switch(d, r.kill_switch, false), "") << at;
    const std::string hold = "ip" + std::to_string(++rounds);
    if (r.held) {
      ASSERT_NO_FATAL_FAILURE(script("GetMyIp hold=" + hold));
    } else if (!late) {
      ASSERT_NO_FATAL_FAILURE(script("GetMyIp delay=1500 times=100000"));
      late = true;
    }
    const std::size_t ups = log_lines(d, {"WireGuard connection established"});
    const std::size_t arrivals = count(provider_log(), "scripted GetMyIp call arrived");
    auto connecting = std::async(std::launch::async, [&d] { return connect(d); });
    if (r.held) {
      ASSERT_TRUE(arrived("GetMyIp", arrivals + 1)) << at << "\n" << provider_log();
    } else {
      ASSERT_TRUE(eventually([&] { return log_lines(d, {"WireGuard connection established"}) > ups; }, 60s))
          << at << "\n" << d.log();
      // The moment of the disconnect is the stimulus, not a wait for a condition.
      std::this_thread::sleep_for(r.after);
    }
    const std::string disconnected = disconnect(d);
    if (r.held) release(hold);
    ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready) << at;
    const std::string connected = connecting.get();
    if (!disconnected.empty()) failures.push_back(at + ": the disconnect answered \"" + disconnected + "\"");
    if (connected.empty()) {
      ++answered_connected;
      failures.push_back(at + ": the connect answered connected after the disconnect");
    } else if (connected.find(vpn::ATTEMPT_ENDED) == std::string::npos) {
      failures.push_back(at + ": the connect answered \"" + connected + "\"");
    }
    if (state(d) != client::v1::ConnectionState::Disconnected) failures.push_back(at + ": not disconnected");
    if (!eventually([&] { return ns.run({"ip", "link", "show", kTunnelName}) != 0; })) {
      failures.push_back(at + ": the tunnel is still there");
    }
  }
  std::cout << "[ measured ] " << rounds << " disconnects before the connect answered: " << answered_connected
            << " connects answered connected; " << failures.size() << " failures in all\n";
  EXPECT_THAT(failures, ::testing::IsEmpty()) << d.log();
  // A disconnect after the answer.
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(connect(d), "");
  EXPECT_EQ(state(d), client::v1::ConnectionState::Connected);
  EXPECT_TRUE(through_tunnel(ns)) << "no traffic through the tunnel";
  EXPECT_EQ(disconnect(d), "");
  EXPECT_EQ(state(d), client::v1::ConnectionState::Disconnected);
}

// A tunnel process that dies takes its interface down, and the routes into
// it with it, some time before the process is reaped and its loss reported:
// a probe that asks again meanwhile goes out on the LAN (the daemon's own
// connections pass every policy), and comes back with the machine's own
// address. The tunnel's interface taken down while the probe's first call
// is held stands for that moment: the connect answers that it was ended,
// never "connected", and leaves the daemon disconnected with its tunnel gone;
// with the kill switch on and off.
TEST_F(ScriptedProbeTest, ATunnelThatWentDownBeforeTheConnectAnsweredEndsIt) {
  testing::DaemonProcess& d = *client().daemon;
  const Namespace& ns = *client().ns;
  ASSERT_EQ(sign_in(d), "");
  int holds = 0;
  for (const bool kill_switch : {true, false}) {
    SCOPED_TRACE(kill_switch ? "kill switch on" : "kill switch off");
    ASSERT_EQ(set_kill_switch(d, kill_switch, false), "");
    const std::string hold = "down" + std::to_string(++holds);
    ASSERT_NO_FATAL_FAILURE(script("GetMyIp hold=" + hold));
    const std::size_t arrivals = count(provider_log(), "scripted GetMyIp call arrived");
    auto connecting = std::async(std::launch::async, [&d] {
      return run_io([&](auto ex) {
        client::v1::ConnectVpnRequest request{"nl-ams-1"};
        return d.client(ex).connect_vpn(std::move(request));
      });
    });
    ASSERT_TRUE(arrived("GetMyIp", arrivals + 1)) << provider_log();
    ns.must({"ip", "link", "set", kTunnelName, "down"});
    release(hold);
    ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
    const auto connected = connecting.get();
    if (connected.ok()) {
      ADD_FAILURE() << "answered: connected, external IP \"" << connected->message.external_ip << "\"";
    } else {
      EXPECT_THAT(connected.error().message(), ::testing::HasSubstr(vpn::ATTEMPT_ENDED));
    }
    EXPECT_TRUE(eventually([&] { return state(d) == client::v1::ConnectionState::Disconnected; })) << d.log();
    EXPECT_TRUE(eventually([&] { return ns.run({"ip", "link", "show", kTunnelName}) != 0; }))
        << "the tunnel is still there";
  }
  // A connect then comes up as ever.
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_EQ(connect(d), "");
  EXPECT_TRUE(through_tunnel(ns)) << "no traffic through the tunnel";
  EXPECT_EQ(disconnect(d), "");
}

// With the kill switch on, the gateway's packets stall for 8 s while a
// refresh is on the wire, and a connect to the configured gateway comes a
// second into the stall: the connecting policy admits the daemon's own
// connections, so the connect waits for the refresh and makes its call on
// the connection kept from before, as with the kill switch off, rather than
// open a fresh one that fails at its limit in the stall. It connects within
// 20 s and the session is kept; by the gateway's address and by its host name.
class StallTest : public PolicyChangeTest {};

TEST_P(StallTest, WithTheKillSwitchOnAConnectInAStallRidesItOutOnTheKeptConnections) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(servers(d).error, "");  // the cached connection, kept from before the kill switch went on
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  ASSERT_NO_FATAL_FAILURE(script("Refresh delay=300"));
  Timed call;
  std::thread caller([&] { call = account(d); });
  ASSERT_TRUE(arrived("Refresh")) << provider_log();
  stall_gateway(true);
  const auto stalled = Clock::now();
  Timed connected;
  std::thread connecting([&] {
    std::this_thread::sleep_until(stalled + 1s);
    connected = connect_to(d, "");  // the configured gateway, on the cached connection
  });
  std::this_thread::sleep_until(stalled + 8s);
  stall_gateway(false);
  caller.join();
  connecting.join();
  std::cout << "[ measured ] kill switch on, connect made in an 8 s stall answered after " << connected.took.count()
            << " ms (" << (connected.error.empty() ? "connected" : connected.error) << ")\n";
  EXPECT_EQ(connected.error, "");
  EXPECT_LE(connected.took, 20s);
  EXPECT_TRUE(refreshed(d)) << "the answer that came late was not kept";
  if (connected.error.empty()) {
    EXPECT_TRUE(through_tunnel(*client().ns)) << "no traffic through the tunnel";
    EXPECT_EQ(disconnect(d), "");
  }
  expect_session_kept(d);
}

INSTANTIATE_TEST_SUITE_P(Gateway, StallTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return std::string(param_info.param ? "ByName" : "ByAddress"); });

// Connected, the kill switch turned on again (a commit of the connected
// policy), then the status a front end shows (the state and the account)
// and, 0 to 105 ms later, a disconnect, then the server list: no call waits
// on a connection the disconnect's change of the routes left behind, kept or
// still being made; each is made again at once. QV_STATUS_DISCONNECT_ROUNDS
// (default 8, offsets 15 ms apart) lengthens it for measuring by hand.
TEST_F(ShortTokenTest, AStatusBesideADisconnectAfterTheKillSwitchWentOnWaitsForNoConnection) {
  testing::DaemonProcess& d = *client().daemon;
  ASSERT_EQ(sign_in(d), "");
  constexpr auto kBound = 3s;
  std::vector<std::string> slow;
  std::chrono::milliseconds slowest{};
  const auto note = [&](const std::string& what, const Timed& t) {
    slowest = std::max(slowest, t.took);
    if (!t.error.empty()) slow.push_back(what + ": " + t.error);
    if (t.took > kBound) slow.push_back(what + " took " + std::to_string(t.took.count()) + " ms");
  };
  const int rounds = env_number("QV_STATUS_DISCONNECT_ROUNDS", 8);
  for (int round = 0; round < rounds; ++round) {
    const auto offset = std::chrono::milliseconds(15 * (round % 8));
    const std::string at = "disconnect " + std::to_string(offset.count()) + " ms after the status";
    ASSERT_EQ(connect(d), "") << at;
    ASSERT_TRUE(through_tunnel(*client().ns)) << at << ": no traffic through the tunnel";
    ASSERT_EQ(account(d).error, "") << at;  // the kept connections, through the tunnel
    note(at + ", kill switch on", timed([&](auto ex) {
           client::v1::SetKillSwitchRequest request{true, false};
           return d.client(ex).set_kill_switch(std::move(request));
         }));
    Timed state_call;
    Timed account_call;
    std::thread status_shown([&] {
      state_call = status(d);
      account_call = account(d);
    });
    std::this_thread::sleep_for(offset);
    note(at + ", disconnect", timed([&](auto ex) {
           return d.client(ex).disconnect_vpn(client::v1::DisconnectVpnRequest{});
         }));
    status_shown.join();
    note(at + ", status", state_call);
    note(at + ", account", account_call);
    note(at + ", servers", servers(d));
    ASSERT_TRUE(eventually([&] { return client().ns->run({"ip", "link", "show", kTunnelName}) != 0; })) << at;
  }
  std::cout << "[ measured ] status beside a disconnect after the kill switch went on, " << rounds
            << " rounds: slowest call "
            << slowest.count() << " ms\n";
  EXPECT_THAT(slow, ::testing::IsEmpty());
  EXPECT_EQ(sign_outs(d), 0u);
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
