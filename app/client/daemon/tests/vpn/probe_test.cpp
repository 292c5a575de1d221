/*
 * Drives probe_external_ip on a virtual clock so its time limits and retries can be checked to the
 * millisecond. Each attempt reconnects to the gateway and then fetches the external IP. Scripted
 * Steps decide whether each call answers, fails or hangs, and after how long. ProbeRun records
 * when attempts start, the result and the end time. The traced cases show at most 15 attempts, a
 * 1s limit on each step and a fixed 250ms pause between attempts, with the found address stored in
 * the VpnManager's connection record.
 */
#include "daemon/app/probe.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "support/fake_wireguard.hpp"
#include "support/log_capture.hpp"
#include "support/provider_fixture.hpp"
#include "support/virtual_clock.hpp"

namespace qorvane::clientd::app {
namespace {

using namespace std::chrono_literals;

// What one step of an attempt does: answer after `after`, or never.
struct Step {
  // Hang sleeps an hour of virtual time, far past any limit, so the probe's own timeout is what
  // ends the step.
  enum Kind { Ok, Fail, Hang } kind = Ok;
  std::chrono::milliseconds after{0};
};

struct ProbeRun {
  std::vector<Step> reconnects;  // per attempt; the last one repeats
  std::vector<Step> fetches;     // per fetch; the last one repeats
  // The virtual time at which each reconnect began. Its size also selects the next reconnect step.
  std::vector<std::chrono::milliseconds> attempt_starts;
  std::optional<std::string> result;
  std::chrono::milliseconds ended{};
  int fetch_calls = 0;
};

// Clamps the index so the last step repeats for all later calls. steps must not be empty.
const Step& pick(const std::vector<Step>& steps, std::size_t i) { return steps[std::min(i, steps.size() - 1)]; }

void run_probe(ProbeRun& run, ServiceState& state) {
  boost::asio::io_context io;
  auto clock = std::make_shared<test::VirtualClock>();
  ProbeOps ops;
  ops.clock = clock;
  ops.reconnect = [&run, clock](ServiceState&, client_common::GatewayAddress address)
      -> boost::asio::awaitable<common::Result<api::GatewayClient>> {
    const Step step = pick(run.reconnects, run.attempt_starts.size());
    run.attempt_starts.push_back(clock->now());
    // A failure comes only after the delay, so a failing step still uses time, as the 300ms step
    // does in the failures-then-success case.
    co_await clock->sleep(step.kind == Step::Hang ? std::chrono::milliseconds(1h) : step.after);
    if (step.kind == Step::Fail) co_return common::Error("failed to connect to gateway: Failed to connect to gateway");
    // The client sits on a channel whose connector always fails. The stub get_my_ip never sends on
    // it, so no network is touched.
    rpc::Connector never = []() -> boost::asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> {
      co_return common::Error("not used");
    };
    auto executor = co_await boost::asio::this_coro::executor;
    rpc::ChannelOptions options;
    rpc::Channel channel(executor, never, options);
    api::GatewayClient client(channel, address);
    co_return client;
  };
  ops.get_my_ip = [&run, clock](api::GatewayClient) -> boost::asio::awaitable<common::Result<std::string>> {
    const Step step = pick(run.fetches, static_cast<std::size_t>(run.fetch_calls++));
    co_await clock->sleep(step.kind == Step::Hang ? std::chrono::milliseconds(1h) : step.after);
    if (step.kind == Step::Fail) co_return common::Error("get_my_ip request failed: status: Unavailable");
    co_return std::string("198.51.100.7");
  };
  bool done = false;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        const client_common::GatewayAddress gateway = test::address("https://gw.example.net");
        run.result = co_await probe_external_ip(state, gateway, ops);
        run.ended = clock->now();
        done = true;
      },
      boost::asio::detached);
  // drive advances the virtual clock while running io until done is set, so an hour-long hang
  // costs no real time.
  ASSERT_TRUE(clock->drive(io, [&] { return done; }));
}

class ProbeTest : public ::testing::Test {
 protected:
  // A keypair and a connecting record are set up first so the probe has a connection record to
  // write the external IP into.
  ProbeTest() {
    vpn->generate_keypair();
    vpn->mark_connecting("gw");
  }
  std::shared_ptr<vpn::VpnManager> vpn = std::make_shared<vpn::VpnManager>(std::make_shared<test::FakeWireGuard>());
  ServiceState state{nullptr, nullptr, nullptr, GatewayClientConfig{}, vpn, nullptr};
};

TEST_F(ProbeTest, FirstAttemptSucceeds) {
  ProbeRun run;
  run.reconnects = {{Step::Ok, 100ms}};
  run.fetches = {{Step::Ok, 50ms}};
  test::LogCapture logs;
  run_probe(run, state);
  EXPECT_EQ(run.result, "198.51.100.7");
  // A 100ms reconnect plus a 50ms fetch gives 150ms.
  EXPECT_EQ(run.ended, 150ms);
  EXPECT_EQ(vpn->connection_info()->external_ip, "198.51.100.7");
  EXPECT_EQ(logs.count("Post-connect gateway probe attempt 1/15: address=https://gw.example.net"), 1);
  EXPECT_EQ(logs.count("WARN"), 0);
}

TEST_F(ProbeTest, AttemptTimingAndLines) {
  struct Case {
    const char* name;
    std::vector<Step> reconnects, fetches;
    std::optional<std::string> result;
    std::chrono::milliseconds ended;
    std::vector<std::chrono::milliseconds> first_starts;
    std::vector<std::pair<std::string, int>> lines;
  };
  // When every reconnect hangs, each attempt takes the 1s limit plus the 250ms pause. Attempts
  // start at 0, 1250 and 2500, and 15 of them end at 15×1000+14×250 = 18500ms. A 900ms reconnect
  // with a hung fetch spaces attempts 2150ms apart and ends at 32000ms. With failures, attempts
  // start at 0, 250 and 800, the third one's fetch fails at 900, and the fourth succeeds at 1150.
  // Two 999ms steps give 1998ms, so the limit applies to each step, not to the whole attempt.
  const Case cases[] = {
      {"every reconnect times out",
       {{Step::Hang}},
       {{Step::Ok}},
       std::nullopt,
       18500ms,
       {0ms, 1250ms, 2500ms},
       {{"Post-connect gateway probe attempt", 15},
        {"Post-connect gateway reconnect attempt 15/15 timed out after 1s", 1},
        {"timed out after 1s", 15}}},
      {"every fetch times out after a slow reconnect",
       {{Step::Ok, 900ms}},
       {{Step::Hang}},
       std::nullopt,
       32000ms,
       {0ms, 2150ms, 4300ms},
       {{"Post-connect external IP fetch attempt 1/15 timed out after 1s", 1}, {"WARN", 15}}},
      {"failures then success",
       {{Step::Fail}, {Step::Fail, 300ms}, {Step::Ok}},
       {{Step::Fail, 100ms}, {Step::Ok}},
       "198.51.100.7",
       1150ms,
       {0ms, 250ms, 800ms, 1150ms},
       {{"Post-connect gateway reconnect attempt 1/15 failed: failed to connect to gateway: Failed to connect to gateway", 1},
        {"Post-connect gateway reconnect attempt 2/15 failed", 1},
        {"Post-connect external IP fetch attempt 3/15 failed: get_my_ip request failed: status: Unavailable", 1},
        {"WARN", 3}}},
      {"a step answering just inside its limit",
       {{Step::Ok, 999ms}},
       {{Step::Ok, 999ms}},
       "198.51.100.7",
       1998ms,
       {0ms},
       {{"WARN", 0}}},
  };
  for (const auto& c : cases) {
    ProbeRun run;
    run.reconnects = c.reconnects;
    run.fetches = c.fetches;
    test::LogCapture logs;
    run_probe(run, state);
    EXPECT_EQ(run.result, c.result) << c.name;
    EXPECT_EQ(run.ended, c.ended) << c.name;
    ASSERT_GE(run.attempt_starts.size(), c.first_starts.size()) << c.name;
    EXPECT_TRUE(std::equal(c.first_starts.begin(), c.first_starts.end(), run.attempt_starts.begin())) << c.name;
    EXPECT_LE(run.attempt_starts.size(), 15u) << c.name;
    for (const auto& [needle, n] : c.lines) EXPECT_EQ(logs.count(needle), n) << c.name << ": " << needle;
    // With no result, the record's external IP stays unset, matching nullopt.
    EXPECT_EQ(vpn->connection_info()->external_ip, c.result) << c.name;
    vpn->mark_connecting("gw");  // a fresh record for the next case
  }
}

}  // namespace
}  // namespace qorvane::clientd::app
