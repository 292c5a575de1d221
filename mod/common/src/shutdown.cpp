/*
 * Turns the first Ctrl+C into cancellation of root_: wait_for_shutdown awaits wait_for_ctrl_c,
 * logs, then calls root_.cancel(). wait_for_ctrl_c registers a platform listener and suspends on
 * readability of the listener's descriptor until consume() reports a press. BorrowedDescriptor
 * lets Asio watch that descriptor without owning it.
 */
#include "qorvane/common/shutdown.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorvane/common/fatal.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/console.hpp"

namespace qorvane::common {

namespace {

constexpr std::string_view kLog = "common::shutdown";

// Watches the listener's descriptor without taking it over: the listener closes it.
class BorrowedDescriptor {
 public:
  BorrowedDescriptor(const boost::asio::any_io_executor& executor, int fd) : descriptor_(executor, fd) {}
  // release() detaches the fd from the stream_descriptor so its destructor does not close it,
  // because the listener still owns it.
  ~BorrowedDescriptor() { descriptor_.release(); }
  BorrowedDescriptor(const BorrowedDescriptor&) = delete;
  BorrowedDescriptor& operator=(const BorrowedDescriptor&) = delete;

  boost::asio::awaitable<void> wait_readable() {
    co_await descriptor_.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  }

 private:
  boost::asio::posix::stream_descriptor descriptor_;
};

}  // namespace

boost::asio::awaitable<void> ShutdownCoordinator::wait_for_ctrl_c() {
  std::error_code ec;
  auto listener = platform::CtrlCListener::register_listener(ec);
  if (!listener) fatal_error("Failed to install Ctrl+C handler", ec);

  // consume() is checked before the first wait, so a press already recorded ends the loop without
  // suspending. After each wake-up the loop checks consume() again.
  BorrowedDescriptor descriptor(co_await boost::asio::this_coro::executor, listener->fd());
  while (!listener->consume()) co_await descriptor.wait_readable();

  log::info(kLog, "Received Ctrl+C, initiating graceful shutdown");
  // The listener is released as this returns: a further Ctrl+C gets the default handling.
}

boost::asio::awaitable<void> ShutdownCoordinator::wait_for_shutdown() {
  co_await wait_for_ctrl_c();
  log::info(kLog, "Shutdown coordinator triggering cancellation");
  root_.cancel();
}

}  // namespace qorvane::common
