#pragma once
// Runs a state-changing step so that it finishes even when the call that
// started it is abandoned (its client went away): the step runs as a task of
// its own on the caller's executor and the caller awaits its result. If the
// caller is cancelled, it stops waiting at once; the step goes on to its end.
//
//   auto out = co_await rpc::run_to_completion(manager.connect(request));

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

namespace qorvane::rpc {

namespace detail {
template <class T>
struct StepOutcome {
  std::exception_ptr error;
  std::optional<T> value;
};
template <>
struct StepOutcome<void> {
  std::exception_ptr error;
};

template <class T>
using StepChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, StepOutcome<T>)>;

template <class T>
boost::asio::awaitable<void> run_step(boost::asio::awaitable<T> step, std::shared_ptr<StepChannel<T>> done) {
  StepOutcome<T> out;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(step);
    } else {
      out.value.emplace(co_await std::move(step));
    }
  } catch (...) {
    out.error = std::current_exception();
  }
  done->try_send(boost::system::error_code{}, std::move(out));
  // The channel (and the caller's executor it holds) is let go on the
  // caller's executor, never on the step's thread while the caller may still
  // be ending there.
  auto caller = done->get_executor();
  boost::asio::post(caller, [done = std::move(done)]() mutable { done.reset(); });
}
}  // namespace detail

// The step runs on `step_executor` (a blocking pool's, for a step that does
// blocking work); the caller resumes on its own executor.
template <class T>
boost::asio::awaitable<T> run_to_completion(boost::asio::awaitable<T> step,
                                            boost::asio::any_io_executor step_executor) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto done = std::make_shared<detail::StepChannel<T>>(ex, 1);
  // Detached: no cancellation reaches the step.
  boost::asio::co_spawn(step_executor, detail::run_step<T>(std::move(step), done), boost::asio::detached);
  auto [ec, out] = co_await done->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  if (out.error) std::rethrow_exception(out.error);
  if constexpr (!std::is_void_v<T>) co_return std::move(*out.value);
}

template <class T>
boost::asio::awaitable<T> run_to_completion(boost::asio::awaitable<T> step) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await run_to_completion(std::move(step), ex);
}

}  // namespace qorvane::rpc
