#pragma once
// Unix-domain sockets as gRPC transport: a listener that yields connected
// streams to a server, and a connector for client channels.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/byte_stream.hpp"

namespace qorvane::rpc {

// Who is on the other end of a Unix socket (attached to every request).
struct UnixPeer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

class UnixListener final : public ConnectionSource {
 public:
  // Listens on `path`; fails when the path is taken ("Failed to bind {path}").
  static common::Result<std::unique_ptr<UnixListener>> bind(boost::asio::any_io_executor executor, std::string path);
  ~UnixListener() override;

  boost::asio::awaitable<common::Result<IncomingConnection>> next() override;
  const std::string& path() const noexcept;
  // Stops listening; the path is removed. Like the destructor, on the
  // listener's executor or once nothing runs there any more (after a join, or
  // posted to it): an accept that waits on another thread races with it.
  void close();

 private:
  struct Impl;
  explicit UnixListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Connects to a Unix socket at `path`.
boost::asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> connect_unix(std::string path);
// A channel connector for `path`.
Connector unix_connector(std::string path);

}  // namespace qorvane::rpc
