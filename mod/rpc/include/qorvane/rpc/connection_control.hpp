#pragma once
// A handle on one served connection for whoever handed it to the server.

#include <functional>
#include <memory>

namespace qorvane::rpc {

// Put into a connection's extensions before the connection goes to a
// server: the server tells through it whether calls run on the connection,
// and closes the connection when asked. Copies share one state; every member
// may be called from any thread.
class ConnectionControl {
 public:
  ConnectionControl();

  // No call runs or waits on the connection (also before a server took it,
  // and after it closed).
  bool idle() const noexcept;

  // Asks the server to close the connection; its running calls are
  // abandoned. Asked before a server took it, the server closes it at once.
  void close() const;

  // For the server: how to close the connection (run at once when a close
  // was asked already), and whether calls run on it.
  void serve(std::function<void()> closer) const;
  void set_busy(bool busy) const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qorvane::rpc
