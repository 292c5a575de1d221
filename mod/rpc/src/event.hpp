#pragma once
// A one-way latch for coroutines on one strand: `wait` suspends until `set`.
// Both must run on the strand that owns the event.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>

namespace qorvane::rpc::detail {

class Event {
 public:
  explicit Event(const boost::asio::any_io_executor& ex) : timer_(ex, boost::asio::steady_timer::time_point::max()) {}

  bool is_set() const noexcept { return set_; }

  void set() {
    set_ = true;
    timer_.cancel();
  }

  boost::asio::awaitable<void> wait() {
    while (!set_) co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  }

 private:
  boost::asio::steady_timer timer_;
  bool set_ = false;
};

}  // namespace qorvane::rpc::detail
