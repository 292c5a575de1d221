/*
 * Finds the machine's public address after a connect by reconnecting the cached gateway client
 * through the new tunnel and asking that gateway for the address. Each attempt races the
 * reconnect, and then the fetch, against a sleep on the probe clock, and logs a timeout or failure
 * before the next try. ProbeOps holds the reconnect, the fetch and the clock, so each can be
 * replaced. The clock's sleeps serve as both the time limits and the pause between attempts. A
 * found address is stored on the VPN manager, with the attempt number, before it is returned.
 */
#include "daemon/app/probe.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

#include <fmt/chrono.h>

#include "daemon/app/gateway_cache.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::daemon::app";

class SteadyProbeClock final : public ProbeClock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<ProbeClock> steady_probe_clock() { return std::make_shared<SteadyProbeClock>(); }

ProbeOps ProbeOps::real() {
  ProbeOps ops;
  ops.reconnect = [](ServiceState& state, client_common::GatewayAddress address) {
    return reconnect_gateway_client(state, std::move(address));
  };
  // The client is taken by value, so the client moved in at the fetch stays alive for the whole
  // call.
  ops.get_my_ip = [](api::GatewayClient client) -> boost::asio::awaitable<common::Result<std::string>> {
    co_return co_await client.get_my_ip();
  };
  ops.clock = steady_probe_clock();
  return ops;
}

boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address) {
  ProbeOps ops = ProbeOps::real();
  co_return co_await probe_external_ip(state, std::move(address), std::move(ops));
}

boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address,
                                                                     ProbeOps ops) {
  const std::optional<std::uint64_t> no_attempt;
  co_return co_await probe_external_ip(state, std::move(address), std::move(ops), no_attempt);
}

boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address,
                                                                     ProbeOps ops, std::optional<std::uint64_t> attempt) {
  using namespace boost::asio::experimental::awaitable_operators;
  // sleep takes milliseconds, so the 1 s step limit becomes 1000 ms; the reconnect and the fetch
  // each get the full limit.
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(PROBE_STEP_TIMEOUT);
  for (int n = 1; n <= PROBE_ATTEMPTS; ++n) {
    // This is checked only at the start of each attempt. With no attempt number the probe never
    // stops early.
    if (attempt && !state.vpn->is_current(*attempt)) co_return std::nullopt;
    log::debug(kLog, "Post-connect gateway probe attempt {}/{}: address={}", n, PROBE_ATTEMPTS, address);

    auto reconnect = ops.reconnect(state, address);
    auto reconnect_limit = ops.clock->sleep(limit);
    // The || operator runs both and cancels the loser. Index 1 means the sleep finished first, so
    // the reconnect timed out.
    auto connected = co_await (std::move(reconnect) || std::move(reconnect_limit));
    if (connected.index() == 1) {
      log::warn(kLog, "Post-connect gateway reconnect attempt {}/{} timed out after {}", n, PROBE_ATTEMPTS,
                PROBE_STEP_TIMEOUT);
    } else if (auto& client = std::get<0>(connected); !client.ok()) {
      log::warn(kLog, "Post-connect gateway reconnect attempt {}/{} failed: {}", n, PROBE_ATTEMPTS,
                client.error().message());
    } else {
      auto fetch = ops.get_my_ip(std::move(client).value());
      auto fetch_limit = ops.clock->sleep(limit);
      auto fetched = co_await (std::move(fetch) || std::move(fetch_limit));
      if (fetched.index() == 1) {
        log::warn(kLog, "Post-connect external IP fetch attempt {}/{} timed out after {}", n, PROBE_ATTEMPTS,
                  PROBE_STEP_TIMEOUT);
      } else if (auto& ip = std::get<0>(fetched); !ip.ok()) {
        log::warn(kLog, "Post-connect external IP fetch attempt {}/{} failed: {}", n, PROBE_ATTEMPTS,
                  ip.error().message());
      } else {
        state.vpn->set_external_ip(ip.value(), attempt);
        co_return std::move(ip).value();
      }
    }
    // There is no pause after the last attempt: 15 attempts have 14 pauses, 3.5 s in all. The
    // worst case is about 15 × 2 s + 3.5 s.
    if (n < PROBE_ATTEMPTS) co_await ops.clock->sleep(PROBE_RETRY_DELAY);
  }
  co_return std::nullopt;
}

}  // namespace qorvane::clientd::app
