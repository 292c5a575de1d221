#include "qorvane/sdk/daemon_client.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <chrono>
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

asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> open_pipe(std::string pipe_path) {
  auto ex = co_await asio::this_coro::executor;
  std::error_code ec;
  std::string refused;
  const std::vector<std::string> pipes = daemon_pipes(pipe_path, platform::caller_is_administrator());
  // The administrators' pipe: taken when it opens, passed over otherwise.
  platform::CheckedPipe pipe;
  for (std::size_t i = 0; i + 1 < pipes.size() && pipe.fd < 0; ++i) {
    pipe = platform::open_checked_pipe_client(pipes[i], ec, &refused);
    if (pipe.fd < 0) {
      log::debug(kLog, "opening the daemon pipe {} failed, trying {}: {}", pipes[i], pipes.back(),
                 refused.empty() ? ec.message() : refused);
    }
    refused.clear();
  }
  // A pipe whose queue of waiting clients is full (one local user flooding
  // it, for instance) is tried again, ever less often, until BUSY_PIPE_WAIT
  // has passed; every other failure is reported at once.
  const auto deadline = std::chrono::steady_clock::now() + BUSY_PIPE_WAIT;
  std::chrono::milliseconds pause{1};
  if (pipe.fd < 0) pipe = platform::open_checked_pipe_client(pipe_path, ec, &refused);
  while (ec == platform::win_error(platform::win::ERROR_PIPE_BUSY)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    asio::steady_timer timer(ex, std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    auto [waited] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (waited) break;  // the caller gave up: the busy pipe is the failure
    pause = std::min(pause * 2, std::chrono::milliseconds(16));
    pipe = platform::open_checked_pipe_client(pipe_path, ec, &refused);
  }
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
  return {client_common::admin_socket_path(pipe_path), pipe_path};
}

rpc::Connector pipe_connector(std::string pipe_path) {
  // Every attempt works on a copy of its own.
  return [pipe_path = std::move(pipe_path)]() { return open_pipe(pipe_path); };
}

asio::awaitable<common::Result<ClientServiceClient>> connect_daemon(common::config::ConfigArgs args,
                                                                   ConnectOptions options) {
  auto loaded = common::config::load_config<common::config::ClientConfig>("client", args);
  if (!loaded.ok()) co_return std::move(loaded).error();
  const std::string pipe_path = client_common::resolve_socket_path(loaded.value().socket_path);

  // A placeholder address: the daemon routes by method path only.
  rpc::ChannelOptions channel_options;
  channel_options.scheme = "http";
  channel_options.authority = "localhost";
  channel_options.single_threaded = options.single_threaded;
  auto ex = co_await asio::this_coro::executor;
  rpc::Channel channel(ex, pipe_connector(pipe_path), channel_options);
  auto up = co_await channel.ready();
  if (!up.ok()) {
    log::debug(kLog, "opening the daemon pipe {} failed: {}", pipe_path, up.error().message());
    co_return common::Error::with_payload(DaemonConnectFailure{pipe_path},
                                          fmt::format("Failed to connect to daemon at {}: transport error", pipe_path));
  }
  co_return ClientServiceClient(std::move(channel));
}

asio::awaitable<common::Result<ClientServiceClient, AppError>> open_daemon_client() {
  common::config::ConfigArgs args;
  auto client = co_await connect_daemon(args);
  if (!client.ok()) co_return AppError{ErrorCode::daemon_unavailable, client.error().message()};
  co_return std::move(client).value();
}

}  // namespace qorvane::sdk
