/*
 * Each sleep waits on a timer that never expires by itself and lists itself as a sleeper due at
 * now_ plus the duration. drive polls the loop until nothing more is ready; if the test is not
 * done yet, it moves now_ to the earliest unfired deadline and cancels every timer due by then,
 * which wakes those sleepers.
 */
#include "support/virtual_clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace qorvane::clientd::test {

boost::asio::awaitable<void> VirtualClock::sleep(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                  boost::asio::steady_timer::time_point::max());
  auto it = sleepers_.insert(sleepers_.end(), Sleeper{now_ + duration, &timer});
  struct Unlink {
    std::list<Sleeper>& list;
    std::list<Sleeper>::iterator it;
    // Unlinks the sleeper when the coroutine ends or is destroyed, so drive never reaches a timer
    // that is gone.
    ~Unlink() { list.erase(it); }
  } unlink{sleepers_, it};
  // as_tuple turns the cancellation into a plain result instead of an exception, since cancelling
  // is how a sleeper is woken.
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

bool VirtualClock::drive(boost::asio::io_context& io, const std::function<bool()>& done) {
  while (!done()) {
    io.restart();
    io.poll();
    if (done()) break;
    auto next = std::min_element(sleepers_.begin(), sleepers_.end(), [](const Sleeper& a, const Sleeper& b) {
      // Unfired sleepers sort before fired ones, so a fired minimum means no sleeper is left to
      // wake.
      if (a.fired != b.fired) return !a.fired;
      return a.deadline < b.deadline;
    });
    if (next == sleepers_.end() || next->fired) {
      // Nothing to wake: maybe work is still on its way (a cancelled sleeper unlinking).
      io.restart();
      if (io.poll() == 0 && !done()) return false;
      continue;
    }
    now_ = std::max(now_, next->deadline);
    for (auto& s : sleepers_) {
      if (!s.fired && s.deadline <= now_) {
        s.fired = true;
        s.timer->cancel();
      }
    }
  }
  return true;
}

}  // namespace qorvane::clientd::test
