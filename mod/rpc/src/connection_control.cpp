/*
 * Lets one side ask that a connection be closed and the serving side register how to close it, in
 * either order, through a State shared by every copy of the control. close marks the request once
 * and runs the registered closer; serve registers the closer and runs it at once if a close was
 * already asked. set_busy and idle carry a flag with acquire and release ordering, and both closer
 * calls run outside the mutex.
 */
#include "qorvane/rpc/connection_control.hpp"

#include <atomic>
#include <mutex>
#include <utility>

namespace qorvane::rpc {

struct ConnectionControl::State {
  std::atomic<bool> busy{false};
  std::mutex mutex;
  std::function<void()> closer;
  bool close_asked = false;
};

ConnectionControl::ConnectionControl() : state_(std::make_shared<State>()) {}

bool ConnectionControl::idle() const noexcept { return !state_->busy.load(std::memory_order_acquire); }

void ConnectionControl::close() const {
  std::function<void()> closer;
  {
    std::lock_guard lock(state_->mutex);
    // A second close does nothing, so the closer runs at most once from here.
    if (state_->close_asked) return;
    state_->close_asked = true;
    closer = state_->closer;
  }
  if (closer) closer();
}

void ConnectionControl::serve(std::function<void()> closer) const {
  bool close_now = false;
  {
    std::lock_guard lock(state_->mutex);
    state_->closer = closer;
    // If close came first, serve runs the closer itself, since close found none to run.
    close_now = state_->close_asked;
  }
  if (close_now && closer) closer();
}

void ConnectionControl::set_busy(bool busy) const noexcept { state_->busy.store(busy, std::memory_order_release); }

}  // namespace qorvane::rpc
