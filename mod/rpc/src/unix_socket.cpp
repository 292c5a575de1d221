/*
 * Provides a listening and a connecting Unix-domain stream socket over Boost.Asio, both handing
 * back connections as AsioStream byte streams. bind opens, binds and listens on a filesystem path.
 * next accepts one connection and records the peer's pid, uid and gid when the kernel reports
 * them. close shuts the acceptor and removes the socket file, and the destructor calls it.
 * unix_connector wraps connect_unix so that each invocation dials the same path anew.
 */
#include "qorvane/rpc/unix_socket.hpp"

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorvane/common/log.hpp"
#include "qorvane/rpc/asio_stream.hpp"

namespace qorvane::rpc {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {
constexpr std::string_view kLog = "rpc::conn";
}

// Holds the Asio acceptor and the path behind a pointer, so the public header needs no Asio socket
// types.
struct UnixListener::Impl {
  Impl(asio::any_io_executor ex, std::string p) : acceptor(ex), path(std::move(p)) {}
  stream_protocol::acceptor acceptor;
  std::string path;
};

UnixListener::UnixListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Closing here also unlinks the socket file, so a listener that goes out of scope leaves no file
// behind at its path.
UnixListener::~UnixListener() { close(); }

common::Result<std::unique_ptr<UnixListener>> UnixListener::bind(asio::any_io_executor executor, std::string path) {
  auto impl = std::make_unique<Impl>(executor, path);
  boost::system::error_code ec;
  impl->acceptor.open(stream_protocol(), ec);
  // Each step runs only if the previous one succeeded, so the first error is the one reported.
  // Binding fails when a file already exists at the path.
  if (!ec) impl->acceptor.bind(stream_protocol::endpoint(path), ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return common::Error(ec.message()).context(fmt::format("Failed to bind {}", path));
  return std::unique_ptr<UnixListener>(new UnixListener(std::move(impl)));
}

asio::awaitable<common::Result<IncomingConnection>> UnixListener::next() {
  auto [ec, socket] = co_await impl_->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return common::Error(ec.message()).context("Failed to accept a connection");
  IncomingConnection conn;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // SO_PEERCRED is a Linux option. If the query fails, the connection is still returned, only
  // without a UnixPeer extension.
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    conn.extensions.insert(UnixPeer{cred.pid, cred.uid, cred.gid});
  }
  conn.stream = std::make_unique<AsioStream<stream_protocol::socket>>(std::move(socket));
  co_return conn;
}

const std::string& UnixListener::path() const noexcept { return impl_->path; }

void UnixListener::close() {
  // Returns early when impl_ is null or the acceptor is already closed, so an explicit close
  // followed by the destructor unlinks the path only once.
  if (!impl_ || !impl_->acceptor.is_open()) return;
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  ::unlink(impl_->path.c_str());
}

asio::awaitable<common::Result<std::unique_ptr<ByteStream>>> connect_unix(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  stream_protocol::socket socket(ex);
  // as_tuple delivers the error as a value instead of throwing, so a failed connect becomes an
  // Error result.
  auto [ec] = co_await socket.async_connect(stream_protocol::endpoint(path), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    log::debug(kLog, "connecting to a Unix socket failed: {}", ec.message());
    co_return common::Error(ec.message()).context(fmt::format("Failed to connect to {}", path));
  }
  co_return std::unique_ptr<ByteStream>(std::make_unique<AsioStream<stream_protocol::socket>>(std::move(socket)));
}

Connector unix_connector(std::string path) {
  // The lambda owns its copy of the path, so the connector can outlive the caller's string and can
  // be invoked repeatedly.
  return [path = std::move(path)]() { return connect_unix(path); };
}

}  // namespace qorvane::rpc
