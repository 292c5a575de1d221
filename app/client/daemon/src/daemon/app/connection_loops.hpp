#pragma once
// The threads that serve local connections: up to `count` event loops, each
// run by a thread of its own with a server of its own. A loop starts when the
// listener places a connection on it and ends once it has had no connection
// for a quiet spell: its thread, its event loop and its server go, and the
// memory they kept for reuse (the thread's malloc cache, Asio's recycled
// operations and socket states) goes back to the system with them. A daemon
// that mostly waits then holds no connection thread at all.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "adapters/ipc/pipe_listener.hpp"
#include "qorvane/rpc/byte_stream.hpp"

namespace qorvane::rpc {
class Server;
}

namespace qorvane::clientd::app {

// How long a loop stays without a connection before it ends.
inline constexpr std::chrono::milliseconds CONNECTION_LOOP_QUIET{2000};

class ConnectionLoops {
 public:
  using ServerFactory = std::function<std::unique_ptr<rpc::Server>(boost::asio::any_io_executor)>;

  // `home` runs the bookkeeping of loops that ended (a single thread, the
  // daemon's runtime); `count` loops at most, each ending after `quiet` without
  // a connection.
  ConnectionLoops(boost::asio::any_io_executor home, std::size_t count, std::chrono::milliseconds quiet);
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // Makes each loop's server (once, when a loop first serves a connection).
  void serve_with(ServerFactory make_server);

  // The place of the next connection: the loop with the fewest connections,
  // a running loop before one that must start (with its thread). Any thread. After `stop`, or when
  // no thread can be started: the home executor and no loop (`serve` then
  // drops the connection).
  adapters::ipc::ConnectionPlacement place();

  // Serves a connection `place` placed on the server of its loop; a
  // connection without a loop is dropped.
  void serve(rpc::IncomingConnection connection);

  // Graceful stop: no new loop starts, every loop's server stops (open
  // connections are answered and close); completes once every loop's thread
  // has ended. On the home executor.
  boost::asio::awaitable<void> stop();

  // Loops whose thread runs now (ended ones not yet joined included).
  std::size_t running() const;

 private:
  struct Loop;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace qorvane::clientd::app
