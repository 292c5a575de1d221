#pragma once
// What the gRPC layer runs over: any connected byte stream (a Unix socket, a
// TLS stream, a pipe), behind one small coroutine interface.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/extensions.hpp"

namespace qorvane::rpc {

struct IoResult {
  boost::system::error_code ec;
  std::size_t bytes = 0;
};

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual boost::asio::any_io_executor get_executor() = 0;
  // Reads at least one byte; the end of the stream is reported as an error.
  virtual boost::asio::awaitable<IoResult> read_some(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte of `data`.
  virtual boost::asio::awaitable<IoResult> write_all(std::span<const std::uint8_t> data) = 0;
  // Writes what the stream takes right now without waiting (possibly
  // nothing). Streams that cannot do this return no result, and the caller
  // uses `write_all`.
  virtual std::optional<IoResult> try_write(std::span<const std::uint8_t> /*data*/) { return std::nullopt; }
  // Completes when the peer has hung up or the stream failed, without reading
  // anything: a server that has stopped reading still notices a client that
  // left. Streams that cannot tell wait until the operation is cancelled.
  virtual boost::asio::awaitable<void> wait_closed();
  // Closes the stream; pending operations end with an error. Call it on the
  // executor that runs the stream's operations.
  virtual void close() noexcept = 0;
  // Closes the stream and throws away what it still holds unsent (over TCP
  // the peer gets a reset): nothing written before reaches the peer later.
  // Streams that hold nothing back simply close.
  virtual void abort() noexcept { close(); }
};

// A connected stream handed to a server, with what it knows of the peer.
struct IncomingConnection {
  std::unique_ptr<ByteStream> stream;
  Extensions extensions;
};

// A stream of connections for a server to serve.
class ConnectionSource {
 public:
  virtual ~ConnectionSource() = default;
  // The next connection, or an error (logged and skipped by the server).
  // Must honour per-operation cancellation: the server cancels the wait when
  // it stops.
  virtual boost::asio::awaitable<common::Result<IncomingConnection>> next() = 0;
};

// Opens a new connection for a client channel.
using Connector = std::function<boost::asio::awaitable<common::Result<std::unique_ptr<ByteStream>>>()>;

}  // namespace qorvane::rpc
