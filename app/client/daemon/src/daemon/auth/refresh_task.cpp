// The background token refresh: one check per period, the first at once;
// a tick that fell due during a long check comes at once and the grid starts
// again from it.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/auth/auth_manager.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::auth {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::auth";

boost::asio::awaitable<void> check_once(AuthManager& manager) {
  bool signed_in = false;
  {
    auto guard = co_await manager.state_lock.read();
    signed_in = manager.state.has_value();
  }
  if (!signed_in) {
    log::trace(kLog, "Background refresh check: not logged in");
    co_return;
  }
  if (!co_await manager.needs_refresh()) {
    log::trace(kLog, "Background refresh check: token still valid");
    co_return;
  }
  log::info(kLog, "Access token needs refresh, refreshing...");
  auto outcome = co_await manager.refresh_access_token();
  if (outcome) {
    log::info(kLog, "Background token refresh successful");
  } else {
    log::warn(kLog, "Background token refresh failed: {}", outcome.error().message());
  }
}
}  // namespace

boost::asio::awaitable<void> run_refresh_task(std::shared_ptr<AuthManager> manager, common::CancellationToken shutdown,
                                              std::chrono::milliseconds period) {
  using namespace boost::asio::experimental::awaitable_operators;
  log::info(kLog, "Starting background token refresh task (checking every {}s)",
            std::chrono::duration_cast<std::chrono::seconds>(period).count());
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  auto deadline = std::chrono::steady_clock::now();
  for (;;) {
    if (!shutdown.is_cancelled()) {
      timer.expires_at(deadline);
      auto wait = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      auto cancelled = shutdown.cancelled();
      co_await (std::move(cancelled) || std::move(wait));
    }
    // Shutdown wins over a tick that is due at the same wake-up.
    if (shutdown.is_cancelled()) {
      log::info(kLog, "Background token refresh task shutting down");
      co_return;
    }
    co_await check_once(*manager);
    const auto next = deadline + period;
    const auto now = std::chrono::steady_clock::now();
    deadline = now >= next ? now : next;
  }
}

}  // namespace qorvane::clientd::auth
