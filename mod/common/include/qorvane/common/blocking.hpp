#pragma once
// Running blocking work (file operations) off the event loop:
//
//   auto text = co_await common::run_blocking(pool, [&] { return read_file(path); });
//
// `fn` runs on a thread of `pool`; the calling coroutine resumes on its own
// executor with fn's result, or with fn's exception rethrown. The work is not
// cancellable: once started it runs to its end, and a caller that no longer
// waits for it drops the result. The caller's context counts the pending
// resume as outstanding work, so it cannot finish and be destroyed while a
// pool thread is still handing the result back.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class thread_pool;
}

namespace qorvane::common {

namespace detail {
boost::asio::awaitable<void> run_on_pool(boost::asio::thread_pool& pool, std::function<void()> fn);
}

template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(boost::asio::thread_pool& pool, F fn) {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await detail::run_on_pool(pool, [&fn] { fn(); });
  } else {
    // The coroutine frame stays alive while the pool thread fills `result`.
    std::optional<R> result;
    co_await detail::run_on_pool(pool, [&fn, &result] { result.emplace(fn()); });
    co_return std::move(*result);
  }
}

}  // namespace qorvane::common
