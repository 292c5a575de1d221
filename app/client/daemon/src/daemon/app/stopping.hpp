#pragma once
// The daemon's stop as the work under way sees it. A request that may wait on
// the network (a connect above all) races each of its waits against the
// stop: once the stop has come, none of its waits is waited for, and it ends
// at once, with the failure below, after undoing what it changed.
//
//   auto reply = co_await or_stopped(state.stopping, client.connect_vpn(request, token));
//   if (!reply.ok()) co_return co_await rollback.fail(std::move(reply).error());

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "daemon/app/connect_error.hpp"
#include "qorvane/common/cancellation.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::app {

inline constexpr std::string_view DAEMON_STOPPING = "The daemon is stopping";

// "The daemon is stopping", of kind ConnectRefusal::DaemonStopping.
inline common::Error daemon_stopping() {
  return common::Error::with_payload(ConnectRefusal::DaemonStopping, std::string(DAEMON_STOPPING));
}

// `work`'s result, or nothing once `stopping` is cancelled: before `work`
// begins (it is then never started), while it runs (it is cancelled, and
// this returns once it has ended, which a cancelled wait on a timer, a lock,
// a lookup or a gateway call does at once) or by the time it ends (its
// result is let go: work finished meanwhile is not built on).
template <class T>
boost::asio::awaitable<std::optional<T>> unless_stopped(common::CancellationToken stopping,
                                                        boost::asio::awaitable<T> work) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (stopping.is_cancelled()) co_return std::nullopt;
  auto first = co_await (std::move(work) || stopping.cancelled());
  if (first.index() != 0 || stopping.is_cancelled()) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// The same for work that can fail: its result, or daemon_stopping().
template <class T>
boost::asio::awaitable<common::Result<T>> or_stopped(common::CancellationToken stopping,
                                                     boost::asio::awaitable<common::Result<T>> work) {
  auto out = co_await unless_stopped(std::move(stopping), std::move(work));
  if (!out) co_return daemon_stopping();
  co_return std::move(*out);
}

}  // namespace qorvane::clientd::app
