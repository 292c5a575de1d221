/*
 * Implements ByteStream::wait_closed as a wait on a timer set to the latest possible time point,
 * so only cancelling the awaiting coroutine ends it.
 */
#include "qorvane/rpc/byte_stream.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qorvane::rpc {

boost::asio::awaitable<void> ByteStream::wait_closed() {
  // Nothing to watch: wait until cancelled.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
  co_await forever.async_wait(boost::asio::use_awaitable);
}

}  // namespace qorvane::rpc
