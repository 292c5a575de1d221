/*
 * Opens the local stream socket to the daemon and builds a ClientServiceClient on it.
 * connect_daemon loads the client configuration, resolves the socket path and gives a channel the
 * connector from pipe_connector. Each connector call runs open_pipe. For an administrator,
 * open_pipe first tries the administrators' path and takes it only if first_answer_problem sees an
 * HTTP/2 SETTINGS header arrive. It then opens the configured path, retrying only while that
 * reports ERROR_PIPE_BUSY. open_daemon_client runs connect_daemon with default arguments.
 */
#include "qorvane/sdk/daemon_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "qorvane/client_common/paths.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/platform/pipe_client.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/channel.hpp"

namespace qorvane::sdk {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {
constexpr std::string_view kLog = "client::daemon";

// Why the server on `socket` does not answer as the daemon does, or none
// when it does: the daemon's first bytes on every connection, sent before the
// client says anything, are the header of an HTTP/2 SETTINGS frame. Waits up
// to `wait` for them; they stay unread.
asio::awaitable<std::optional<std::string>> first_answer_problem(stream_protocol::socket& socket,
                                                                 std::chrono::milliseconds wait) {
  using namespace asio::experimental::awaitable_operators;
  // One deadline for the whole wait, so repeated wake-ups never extend it.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::array<std::uint8_t, 9> head{};
  for (;;) {
    // MSG_PEEK leaves the bytes queued for the HTTP/2 layer; MSG_DONTWAIT turns an answer that has
    // not arrived into EAGAIN instead of blocking the thread.
    const ssize_t n = ::recv(socket.native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(head.size())) break;
    if (n == 0) co_return "it closed the connection without answering";
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      co_return fmt::format("reading its answer failed: {}", std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return fmt::format("no answer within {} ms", wait.count());
    }
    // Expires at the overall deadline; the partial-header branch shortens it to a 5 ms poll.
    asio::steady_timer timer(socket.get_executor(), deadline);
    if (n > 0) {
      // Part of a frame header: the rest follows in a moment.
      timer.expires_after(std::chrono::milliseconds(5));
      auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      if (waited) co_return "the wait was given up";
      continue;
    }
    // Readable data loops back to peek again; an expired timer loops back so the deadline check
    // ends the wait. Only an error on the socket wait counts as giving up.
    auto r = co_await (socket.async_wait(stream_protocol::socket::wait_read, asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0 && std::get<0>(std::get<0>(r))) co_return "the wait was given up";
  }
  // The frame header is a 24-bit big-endian length, a type byte, a flags byte and a 31-bit stream
  // id with its reserved top bit masked off.
  const std::uint32_t length = (std::uint32_t{head[0]} << 16) | (std::uint32_t{head[1]} << 8) | head[2];
  const std::uint32_t stream = ((std::uint32_t{head[5]} << 24) | (std::uint32_t{head[6]} << 16) |
                                (std::uint32_t{head[7]} << 8) | head[8]) &
                               0x7fffffffu;
  constexpr std::uint8_t kSettings = 0x4;
  // The server's opening SETTINGS has no flags (no ACK) and is on stream 0. Its payload is a whole
  // number of 6-byte entries within the default 16384-byte frame limit.
  if (head[3] != kSettings || head[4] != 0 || stream != 0 || length % 6 != 0 || length > 16384) {
    co_return "its answer is not the start of an HTTP/2 connection";
  }
  co_return std::nullopt;
}

asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> open_pipe(std::string pipe_path) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  std::string refused;
  // For a non-administrator the list has one entry, so the loop below does not run.
  const std::vector<std::string> pipes = daemon_pipes(pipe_path, platform::caller_is_administrator());
  // The administrators' pipe: taken when it opens and the daemon answers on
  // it in time, passed over otherwise.
  for (std::size_t i = 0; i + 1 < pipes.size(); ++i) {
    const platform::CheckedPipe admin = platform::open_checked_pipe_client(pipes[i], ec, &refused);
    // The pipe check's refusal text says more than the bare error code. It is cleared so it cannot
    // leak into the configured pipe's report.
    std::string problem = refused.empty() ? ec.message() : refused;
    refused.clear();
    if (admin.fd >= 0) {
      stream_protocol::socket socket(ex);
      boost::system::error_code aec;
      // After a failed assign the socket does not own the descriptor, so it is closed by hand;
      // after a failed answer check the socket's destructor closes it.
      socket.assign(stream_protocol(), admin.fd, aec);
      if (aec) {
        ::close(admin.fd);
        problem = aec.message();
      } else if (auto bad = co_await first_answer_problem(socket, ADMIN_PIPE_ANSWER_WAIT)) {
        problem = std::move(*bad);
      } else {
        co_return std::unique_ptr<rpc::ByteStream>(
            std::make_unique<rpc::AsioStream<stream_protocol::socket>>(std::move(socket)));
      }
    }
    log::debug(kLog, "opening the daemon pipe {} failed, trying {}: {}", pipes[i], pipes.back(), problem);
  }
  platform::CheckedPipe pipe;
  // A pipe whose queue of waiting clients is full (one local user flooding
  // it, for instance) is tried again, ever less often, until BUSY_PIPE_WAIT
  // has passed; every other failure is reported at once.
  const auto deadline = std::chrono::steady_clock::now() + BUSY_PIPE_WAIT;
  std::chrono::milliseconds pause{1};
  if (pipe.fd < 0) pipe = platform::open_checked_pipe_client(pipe_path, ec, &refused);
  // Pauses grow 1, 2, 4, 8, then 16 ms each time, every one capped by the time left, until the
  // 2000 ms BUSY_PIPE_WAIT has passed. Any other result ends the loop at once.
  while (ec == platform::win_error(platform::win::ERROR_PIPE_BUSY)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    asio::steady_timer timer(ex, std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) break;  // the caller gave up: the busy pipe is the failure
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
    pipe = platform::open_checked_pipe_client(pipe_path, ec, &refused);
  }
  // Only the configured path's error is returned, so an administrators' pipe failure never reaches
  // the caller. The refusal text goes to the log because the message carries only the error code.
  if (ec) {
    if (!refused.empty()) log::error(kLog, "Not connecting to the daemon: {}", refused);
    co_return common::Error(ec.message());
  }
  stream_protocol::socket socket(ex);
  boost::system::error_code aec;
  socket.assign(stream_protocol(), pipe.fd, aec);
  if (aec) {
    ::close(pipe.fd);
    co_return common::Error(aec.message());
  }
  co_return std::unique_ptr<rpc::ByteStream>(
      std::make_unique<rpc::AsioStream<stream_protocol::socket>>(std::move(socket)));
}
}  // namespace

std::vector<std::string> daemon_pipes(const std::string& pipe_path, bool administrator) {
  if (!administrator) return {pipe_path};
  // The administrators' path comes first, so open_pipe tries it before the configured one; an
  // empty configured path still yields two entries.
  return {client_common::admin_socket_path(pipe_path), pipe_path};
}

rpc::Connector pipe_connector(std::string pipe_path) {
  // Every attempt works on a copy of its own.
  return [pipe_path = std::move(pipe_path)]() { return open_pipe(pipe_path); };
}

asio::awaitable<common::Result<ClientServiceClient>> connect_daemon(common::config::ConfigArgs args,
                                                                   ConnectOptions options) {
  auto loaded = common::config::load_config<common::config::ClientConfig>("client", args);
  // A configuration error passes on unchanged, without a DaemonConnectFailure payload.
  if (!loaded.ok()) co_return std::move(loaded).error();
  const std::string pipe_path = client_common::resolve_socket_path(loaded.value().socket_path);

  // A placeholder address: the daemon routes by method path only.
  rpc::ChannelOptions channel_options;
  channel_options.scheme = "http";
  channel_options.authority = "localhost";
  channel_options.single_threaded = options.single_threaded;
  auto ex = co_await asio::this_coro::executor;
  rpc::Channel channel(ex, pipe_connector(pipe_path), channel_options);
  // Waits for HTTP/2 over the first connection the connector opens, so an absent daemon fails here
  // rather than on the first call.
  auto up = co_await channel.ready();
  if (!up.ok()) {
    log::debug(kLog, "opening the daemon pipe {} failed: {}", pipe_path, up.error().message());
    // Every transport error becomes one fixed text naming the path; the underlying reason reaches
    // only the debug log.
    co_return common::Error::with_payload(DaemonConnectFailure{pipe_path},
                                          fmt::format("Failed to connect to daemon at {}: transport error", pipe_path));
  }
  co_return ClientServiceClient(std::move(channel));
}

asio::awaitable<common::Result<ClientServiceClient, AppError>> open_daemon_client() {
  common::config::ConfigArgs args;
  auto client = co_await connect_daemon(args);
  // Loader and connection errors alike become daemon_unavailable, keeping only the outermost
  // message.
  if (!client.ok()) co_return AppError{ErrorCode::daemon_unavailable, client.error().message()};
  co_return std::move(client).value();
}

}  // namespace qorvane::sdk
