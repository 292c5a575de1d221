#pragma once
// A probe clock whose time moves only when the test says so. `drive` runs an
// io_context until `done`: whenever nothing is ready to run, time jumps to the
// next sleeper's deadline.

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <list>

#include "daemon/app/probe.hpp"

namespace qorvane::clientd::test {

class VirtualClock final : public app::ProbeClock {
 public:
  boost::asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;

  std::chrono::milliseconds now() const { return now_; }
  // Runs `io` until `done()`; false when nothing could run and no sleeper was left.
  bool drive(boost::asio::io_context& io, const std::function<bool()>& done);

 private:
  struct Sleeper {
    std::chrono::milliseconds deadline;
    boost::asio::steady_timer* timer;
    bool fired = false;
  };
  std::chrono::milliseconds now_{0};
  std::list<Sleeper> sleepers_;
};

}  // namespace qorvane::clientd::test
