#pragma once
// ShutdownCoordinator: turns Ctrl+C into the cancellation of one root token.
//
// The long-lived tasks each hold a child token (`token()`) and stop when it is
// cancelled; the serve step awaits `wait_for_shutdown()` beside the server.
// Ctrl+C is taken only while a wait is in progress: the listener is registered
// at the wait's first step and released when it completes, so a Ctrl+C at any
// other moment (during start-up, or a second one while the process winds down)
// ends the process at once.

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/cancellation.hpp"

namespace qorvane::common {

class ShutdownCoordinator {
 public:
  // A coordinator with a fresh root token, not cancelled.
  ShutdownCoordinator() = default;

  // A new child token of the root; any number may be taken.
  CancellationToken token() const { return root_.child_token(); }

  // Completes after Ctrl+C has been received and the root token cancelled.
  // The coordinator must outlive the wait.
  boost::asio::awaitable<void> wait_for_shutdown();

  // Completes when the next Ctrl+C arrives. A listener that cannot be
  // registered is fatal ("Failed to install Ctrl+C handler", exit status 101).
  static boost::asio::awaitable<void> wait_for_ctrl_c();

 private:
  CancellationToken root_;
};

}  // namespace qorvane::common
