#pragma once
// The pool for a handler's blocking work. A server given
// `ServerOptions::blocking_pool` attaches it to the extensions of every
// request; a handler then moves file access, waits on other threads and long
// computations off its connection's executor:
//
//   auto read = [&] { return read_file(path); };
//   auto text = co_await rpc::run_blocking(request.extensions, std::move(read));
//
// (Name the function before the co_await: GCC 12 mis-handles lambdas that
// capture by value when they are temporaries inside it.)

#include <boost/asio/awaitable.hpp>

#include <type_traits>
#include <utility>

#include "qorvane/common/blocking.hpp"
#include "qorvane/rpc/extensions.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::rpc {

// The extension value: the server's blocking pool.
struct BlockingPool {
  boost::asio::thread_pool* pool = nullptr;
};

// Runs `fn` on the request's blocking pool and resumes on the caller's
// executor with its result. Without a pool (a server given none) `fn` runs
// right here, on the caller's executor.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_blocking(const Extensions& extensions, F fn) {
  const BlockingPool* blocking = extensions.get<BlockingPool>();
  if (blocking == nullptr || blocking->pool == nullptr) co_return fn();
  auto on_pool = common::run_blocking(*blocking->pool, std::move(fn));
  co_return co_await std::move(on_pool);
}

}  // namespace qorvane::rpc
