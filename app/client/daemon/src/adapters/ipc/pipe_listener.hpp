#pragma once
// The daemon's local transport: the named pipe. `bind_ipc` creates the first
// pipe instance and starts the accept task, which keeps one instance
// listening at all times and hands every connected one to the local server
// through a channel of four results. Nothing here reads or writes what flows
// over a connection (a peek tells only whether its client has gone). Waiting
// clients are taken in batches; a user refused a moment ago whose new
// connections are already closed by their client (a connect-and-close flood)
// has them closed at once, and a queue of waiting clients that has run full
// is logged, once a minute at most.
//
// Beside it the administrators' pipe (the same name with ".admin", see
// client_common::admin_socket_path), which only the administrators and the
// system may open, has an accept task of its own feeding the same channel:
// however many clients other users queue on the public pipe, an
// administrator's client never waits behind them.

#include <sys/types.h>

#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/byte_stream.hpp"

namespace qorvane::clientd::adapters::ipc {

// The descriptor every instance is created with: administrators full access,
// authenticated users read and write. The stand-in of this build gives the
// socket mode 0666 (the daemon, as root, stands for the administrators).
// The administrators' pipe has the descriptor of platform::PipeAccess::administrators.
inline constexpr std::string_view PIPE_SDDL = "D:(A;;GA;;;BA)(A;;GRGW;;;AU)";
inline constexpr std::size_t ACCEPT_CHANNEL_CAPACITY = 4;
inline constexpr std::size_t PIPE_BUFFER_SIZE = 512;

// Where a connected instance is served: the executor its stream runs on, and
// the slot number handed along with it (ConnectionSlot in its extensions).
// `loop`, when set, keeps that executor's event loop in place: the stream
// holds it until it is gone, and so does every copy of the connection's
// extensions (the requests still running on it).
struct ConnectionPlacement {
  boost::asio::any_io_executor executor;
  std::size_t slot = 0;
  std::shared_ptr<void> loop;
};
using ConnectionPlacer = std::function<ConnectionPlacement()>;
struct ConnectionSlot {
  std::size_t index = 0;
  std::shared_ptr<void> loop;
};

// How many connections the listener keeps open: per peer user (from the
// socket's peer credentials) and in all. A connection past either limit is
// closed as soon as it is accepted. The desktop program opens a connection
// per command and overlaps several: the per-user limit leaves room for that.
//
// The administrators (root and the daemon's own user) are held to no per-user
// limit and do not count towards `total`: other users together hold at most
// `total`, and an administrator may connect while all connections number
// fewer than `total + admin_reserve`. However many connections other users
// hold, an administrator can still stop a connection, sign out or turn the
// kill switch off.
struct ConnectionLimits {
  std::size_t per_user = 32;
  // Connections of all users but the administrators, together.
  std::size_t total = 512;
  // Room past `total` that only the administrators may take.
  std::size_t admin_reserve = 16;
  std::vector<uid_t> administrators;
};

// Attached to every connection the listener hands out: the connection's place
// under its limits, given back when the last copy is released (the
// connection and the requests still running on it). An administrator's
// connection also carries rpc::OutsideRequestBudget: the request bytes other
// users' connections hold cannot stop it reading. Freed memory is handed
// back to the system a moment after connections close.
struct PeerAdmission {
  std::shared_ptr<void> hold;
  // A connection of an administrator (ConnectionLimits::administrators).
  bool administrator = false;
};

// The stream of connected pipe instances. It never ends: once the accept task
// has ended every poll yields "IPC accept loop terminated". Dropping it
// removes the pipes' files and ends the accept tasks.
class PipeIncoming final : public rpc::ConnectionSource {
 public:
  struct Shared;
  explicit PipeIncoming(std::shared_ptr<Shared> shared);
  ~PipeIncoming() override;
  PipeIncoming(const PipeIncoming&) = delete;
  PipeIncoming& operator=(const PipeIncoming&) = delete;

  boost::asio::awaitable<common::Result<rpc::IncomingConnection>> next() override;

  // Stops taking clients, as dropping the stream does, and removes both
  // pipes' files at once (those still the ones made here): the accept tasks
  // may not end before the process does. Dropping the stream closes it.
  void close();

 private:
  std::shared_ptr<Shared> shared_;
};

// Creates the pipe `name` (`\\.\pipe\...`) and the administrators' pipe
// beside it, and starts their accept tasks on `executor`. Errors: "Invalid
// pipe name: {}", "Failed to create named pipe: {}" (naming the pipe that
// failed) with the system error as its cause (on the administrators' pipe,
// with what stands at its path before it); then neither pipe is left. A name
// whose administrators' pipe cannot exist (its socket path too long) is
// served on the public pipe alone, with a warning.
// `place` chooses each connection's executor (none: `executor`). A client of
// the administrators' pipe whose peer user is not one of
// `limits.administrators` is refused (closed at once).
common::Result<std::unique_ptr<PipeIncoming>> bind_named_pipe(boost::asio::any_io_executor executor,
                                                              std::string_view name, ConnectionPlacer place = {},
                                                              ConnectionLimits limits = {});

// bind_named_pipe over a configured pipe path.
common::Result<std::unique_ptr<PipeIncoming>> bind_ipc(boost::asio::any_io_executor executor,
                                                       const std::string& path, ConnectionPlacer place = {},
                                                       ConnectionLimits limits = {});

}  // namespace qorvane::clientd::adapters::ipc
