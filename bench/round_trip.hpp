#pragma once
// Helpers shared by the round-trip benchmarks: running one coroutine to its
// end on a single-threaded context, and the raw baseline, a bare Unix socket
// that answers every request of a fixed size with a response of a fixed size.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace qorvane::bench {

// Runs the coroutine `make()` on `ex` and turns `ioc` until it has ended.
template <class Make>
void drive(boost::asio::io_context& ioc, const boost::asio::any_io_executor& ex, Make&& make) {
  bool done = false;
  boost::asio::co_spawn(ex, make(), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  while (!done) ioc.run_one();
}

// Accepts one connection and answers each `req_size` bytes read with
// `resp_size` bytes, until the client leaves.
inline boost::asio::awaitable<void> raw_echo(boost::asio::local::stream_protocol::acceptor& acceptor,
                                             std::size_t req_size, std::size_t resp_size) {
  namespace asio = boost::asio;
  auto socket = co_await acceptor.async_accept(asio::use_awaitable);
  std::vector<std::uint8_t> in(req_size), out(resp_size, 0x2a);
  while (true) {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(in), asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) break;
  }
}

}  // namespace qorvane::bench
