#pragma once
// A coroutine parked in the wait queue of one of our asynchronous primitives
// (cancellation token, async locks).
//
// The wake-up goes through a one-slot concurrent channel bound to the waiting
// coroutine's executor: it can be sent from any thread, before or after the
// coroutine suspends, and the waiting coroutine resumes on its own executor.
// Cancelling the waiting coroutine (cancellation slot, `||`) or destroying it
// ends the wait; the owner's queue bookkeeping is undone by a scope guard in
// the waiting coroutine, see the users.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>
#include <memory>

namespace qorvane::common::detail {

class Waiter {
 public:
  explicit Waiter(const boost::asio::any_io_executor& executor) : channel_(executor, 1) {}

  // Wakes the waiter. Any thread; at most once.
  void wake() noexcept { channel_.try_send(boost::system::error_code{}); }

  // Suspends until woken. Throws when the waiting coroutine is cancelled.
  boost::asio::awaitable<void> wait() { co_await channel_.async_receive(boost::asio::use_awaitable); }

  // Guarded by the owner's mutex.
  bool queued = false;   // in the owner's queue
  bool granted = false;  // taken out of the queue with what it waited for
  int mode = 0;          // what it waits for (owner's meaning)
  std::list<std::shared_ptr<Waiter>>::iterator position;

 private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

using WaitQueue = std::list<std::shared_ptr<Waiter>>;

}  // namespace qorvane::common::detail
