#pragma once
// The daemon's main body: logging, arguments, the one-shot modes, then the
// start-up in its fixed order, serving until Ctrl+C, and "Daemon stopped".

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qorvane/common/cli.hpp"
#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/common/shutdown.hpp"
#include "daemon/app/local_limits.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qorvane::clientd::adapters::ipc {
class PipeIncoming;
}
namespace qorvane::clientd::grpc {
class Backend;
}

namespace qorvane::clientd::app {

struct ServiceState;
class ConnectionLoops;

// The parsed command line.
struct Args {
  bool clear_firewall = false;
  common::config::ConfigArgs config;
  bool initialize_early_boot_firewall = false;

  // The command line as the help text shows it.
  static common::cli::Command command();
  // Parses `argv` (the first element is the program path); help and argument
  // errors print their text and end the process (status 0 and 2).
  static Args parse(const std::vector<std::string>& argv);
  static Args from_matches(const common::cli::Matches& matches);
};

// Runs `argv` as the daemon: the result becomes the exit status. Local
// connections are spread over at most `connection_threads` event loops, each
// run by a thread of its own while it has connections (none: all on the
// calling coroutine's executor).
boost::asio::awaitable<common::Status> run_daemon(std::vector<std::string> argv, std::size_t connection_threads = 0);

// Serves ClientService on `incoming` until `stop` is cancelled (by Ctrl+C,
// through the coordinator), then drains every connection. Connections are
// served on the loops `loops` placed them on (the listener's placer);
// without loops, on the calling coroutine's executor.
// Handlers run their blocking work on `blocking` (none: in place).
boost::asio::awaitable<common::Status> serve_until_shutdown(
    std::shared_ptr<ServiceState> state, std::shared_ptr<grpc::Backend> backend,
    adapters::ipc::PipeIncoming& incoming, common::ShutdownCoordinator& coordinator, common::CancellationToken stop,
    ConnectionLoops* loops = nullptr, boost::asio::thread_pool* blocking = nullptr, LocalLimits limits = {});

}  // namespace qorvane::clientd::app
