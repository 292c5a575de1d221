#pragma once
// The gRPC server: serves one service on every connection a ConnectionSource
// yields, each connection as a task of its own, until a graceful stop.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "qorvane/rpc/byte_stream.hpp"
#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/request_budget.hpp"
#include "qorvane/rpc/service.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::rpc {

inline constexpr std::uint32_t kDefaultMaxConcurrentStreams = 100;

struct ServerOptions {
  // When `http2.max_concurrent_streams` is unset the server advertises
  // `kDefaultMaxConcurrentStreams`. The receive windows bound the request
  // bytes one connection holds (window goes back only for bytes the server
  // is done with); they are raised where needed so that a stream can carry
  // two frames of the service's largest message.
  http2::Settings http2;
  // Shared by every connection (of every server given it): while it is
  // spent, connections stop reading. None: no limit across connections.
  std::shared_ptr<RequestBudget> request_budget;
  // A connection whose client has not sent its connection preface within
  // this time is closed; unset: no limit.
  std::optional<std::chrono::milliseconds> preface_timeout;
  // A connection on which nothing arrives and no call runs for this long is
  // closed; unset: no limit.
  std::optional<std::chrono::milliseconds> idle_timeout;
  // A connection stops reading while this many of its calls are still
  // running (calls the client abandoned included, until their handlers
  // return); unset: the concurrent-stream limit.
  std::optional<std::size_t> max_running_calls;
  // A connection starts no new handler while this much of its output waits
  // (for the socket, or for the client's flow-control window), and stops
  // reading while its socket is full and this much waits.
  std::size_t max_queued_output = 1u << 20;
  // Attached to every request's extensions as `BlockingPool`, for the
  // handlers' blocking work (see rpc/blocking_pool.hpp); unset: none. Must
  // outlive the server.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // The executor is run by a single thread (an io_context with one runner):
  // connections then use it directly instead of a strand each.
  bool single_threaded = false;
  // Bytes read from a connection at a time; each connection holds a buffer
  // of this size for its whole life.
  std::size_t read_buffer_size = 64 * 1024;
};

class Server {
 public:
  // `executor` runs the connections (each on a strand of its own) and the handlers.
  Server(boost::asio::any_io_executor executor, std::shared_ptr<const Service> service, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Takes connections from `source` until `stop`, then waits until every
  // connection has closed. The source must outlive the returned operation.
  boost::asio::awaitable<void> serve(ConnectionSource& source);

  // Serves one connection as a task of its own.
  void serve_connection(IncomingConnection connection);

  // Graceful stop, from any thread: no new connection is taken, every open
  // connection gets GOAWAY, running calls finish and are answered, then the
  // connections close and `serve` completes.
  void stop();

  // Connections open right now.
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qorvane::rpc
