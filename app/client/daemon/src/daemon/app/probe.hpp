#pragma once
// The post-connect probe: through the new tunnel, reconnect the cached
// gateway client to the address that carried the connect call and ask that
// gateway for the machine's public address; at most PROBE_ATTEMPTS attempts,
// each step under PROBE_STEP_TIMEOUT, PROBE_RETRY_DELAY between attempts.
// Never fails: no address found is an empty result.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/gateway_client.hpp"
#include "daemon/app/service_state.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::app {

inline constexpr int PROBE_ATTEMPTS = 15;
inline constexpr std::chrono::seconds PROBE_STEP_TIMEOUT{1};
inline constexpr std::chrono::milliseconds PROBE_RETRY_DELAY{250};

// The probe's time source: pauses and time limits wait on it.
class ProbeClock {
 public:
  virtual ~ProbeClock() = default;
  // Completes after `duration`; cancellable (a time limit that lost its race is cancelled).
  virtual boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

// The steady clock of the calling coroutine's executor.
std::shared_ptr<ProbeClock> steady_probe_clock();

// What the probe does at each attempt; the defaults are the real operations.
struct ProbeOps {
  std::function<boost::asio::awaitable<common::Result<api::GatewayClient>>(ServiceState&, client_common::GatewayAddress)>
      reconnect;
  std::function<boost::asio::awaitable<common::Result<std::string>>(api::GatewayClient)> get_my_ip;
  std::shared_ptr<ProbeClock> clock;

  // reconnect_gateway_client, GatewayClient::get_my_ip, steady_probe_clock.
  static ProbeOps real();
};

boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address);
boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address,
                                                                     ProbeOps ops);
// For the connect attempt `attempt`: stops, finding nothing, once a disconnect
// has ended that attempt, and stores a found address only while it is current.
boost::asio::awaitable<std::optional<std::string>> probe_external_ip(ServiceState& state, client_common::GatewayAddress address,
                                                                     ProbeOps ops, std::optional<std::uint64_t> attempt);

}  // namespace qorvane::clientd::app
