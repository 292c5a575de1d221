#pragma once
// The console facilities the programs use: colour output on standard error and
// Ctrl+C delivery.
//
// On Windows these are the console mode of the standard-error handle and the
// console control handler. This build answers the same needs on a terminal:
// terminals take SGR colour sequences as they are, and Ctrl+C arrives as SIGINT.
//
// Ctrl+C model: while at least one `CtrlCListener` is registered, SIGINT is
// caught and every registered listener is woken; while none is registered,
// SIGINT has the disposition it had before the first registration (normally
// the default one, which ends the process at once). So a Ctrl+C that arrives
// while nobody waits for it ends the process, as on a console.
//
// SIGTERM, with which service managers stop a service on this platform, is
// taken in the same way: a listener cannot tell it from Ctrl+C.

#include <optional>
#include <system_error>

namespace qorvane::platform {

// Switches the console behind standard error to virtual-terminal processing so
// that SGR colour sequences show as colours. Terminals here interpret them
// already: nothing to switch, always succeeds.
bool enable_virtual_terminal_processing() noexcept;

// One registered Ctrl+C listener. Movable, not copyable; releasing it (the
// destructor) unregisters it, and releasing the last one gives SIGINT and
// SIGTERM back their earlier dispositions.
class CtrlCListener {
 public:
  // Registers a listener. The process's SIGINT and SIGTERM handler is
  // installed when the first listener is registered. On failure returns nullopt and sets `ec`
  // (no free descriptor, too many listeners, or the handler cannot be installed).
  static std::optional<CtrlCListener> register_listener(std::error_code& ec) noexcept;

  CtrlCListener(CtrlCListener&& other) noexcept;
  CtrlCListener& operator=(CtrlCListener&& other) noexcept;
  CtrlCListener(const CtrlCListener&) = delete;
  CtrlCListener& operator=(const CtrlCListener&) = delete;
  ~CtrlCListener();

  // A non-blocking descriptor that becomes readable when a Ctrl+C (or SIGTERM) has arrived.
  // Owned by the listener: do not close it.
  int fd() const noexcept { return read_fd_; }

  // Takes the Ctrl+C events that arrived since the last call; true when there
  // was at least one. Never blocks.
  bool consume() noexcept;

 private:
  CtrlCListener(int slot, int read_fd) noexcept : slot_(slot), read_fd_(read_fd) {}
  void release() noexcept;

  int slot_ = -1;
  int read_fd_ = -1;
};

}  // namespace qorvane::platform
