#pragma once
// Opening the daemon's named pipe as a ClientService client, for both front
// ends. The connection has no time limit and no keep-alive. A missing daemon,
// or one the user may not reach, is reported at once; a pipe whose queue of
// waiting clients is full is tried again for up to BUSY_PIPE_WAIT first. A
// connection that is lost later is opened again by the channel on the next call.
//
// An administrator (root) opens the administrators' pipe beside the
// configured one first, which no other user can reach or fill, and the
// configured pipe when that one is missing or refuses it, or when what serves
// it does not answer as the daemon does within ADMIN_PIPE_ANSWER_WAIT.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <vector>

#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/rpc/byte_stream.hpp"
#include "qorvane/sdk/app_error.hpp"
#include "qorvane/stubs/client_service.hpp"

namespace qorvane::sdk {

using client::v1::ClientServiceClient;

// How long an open of the pipe is tried again while its queue is full.
inline constexpr std::chrono::milliseconds BUSY_PIPE_WAIT{2000};
// How long an administrator's client waits for the daemon's first answer on
// the administrators' pipe before it tries the configured one.
inline constexpr std::chrono::milliseconds ADMIN_PIPE_ANSWER_WAIT{1000};

// Attached to the error of a connection that could not be opened (the
// configuration loader's errors carry none).
struct DaemonConnectFailure {
  std::string pipe_path;
};

struct ConnectOptions {
  // The caller's executor is run by one thread only.
  bool single_threaded = false;
};

// The pipes a connection attempt tries, in order: for an administrator the
// administrators' pipe beside `pipe_path` (client_common::admin_socket_path),
// then `pipe_path`; for everyone else `pipe_path` alone.
std::vector<std::string> daemon_pipes(const std::string& pipe_path, bool administrator);

// A connector for the channel: each attempt opens a client end of the first
// of daemon_pipes(`pipe_path`, whether the caller is an administrator) that
// opens (and, for the administrators' pipe, answers in time), on the caller's
// executor, or fails with the open error of `pipe_path`.
rpc::Connector pipe_connector(std::string pipe_path);

// Loads the "client" configuration for `args`, opens its `socket_path` and
// waits until HTTP/2 has started over it. Fails with the loader's error
// unchanged, or with "Failed to connect to daemon at {path}: transport error".
boost::asio::awaitable<common::Result<ClientServiceClient>> connect_daemon(common::config::ConfigArgs args,
                                                                           ConnectOptions options = {});

// The desktop program's connection: the default configuration; every failure
// becomes daemon_unavailable with the error's outermost message.
boost::asio::awaitable<common::Result<ClientServiceClient, AppError>> open_daemon_client();

}  // namespace qorvane::sdk
