// qorvane_clientd: the VPN client daemon.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/app/run_daemon.hpp"
#include "qorvane/common/fatal.hpp"
#include "qorvane/common/logger.hpp"
#include "qorvane/common/std_streams.hpp"
#include "qorvane/platform/backend.hpp"
#include "qorvane/platform/program_files.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using qorvane::common::Status;

  // First thing: a closed standard stream must not lend its number to the
  // pipe's socket or the event loop.
  qorvane::common::reopen_closed_std_descriptors();

  // A log stream whose reader went away (a journal restarting) fails its
  // writes instead of ending the daemon; sockets already write without the
  // signal. The programs the daemon starts get SIGPIPE at its default.
  qorvane::log::ignore_sigpipe();

  // Two malloc arenas serve every thread: a daemon that mostly waits needs no
  // arena per worker, and each would keep pages of its own.
  ::mallopt(M_ARENA_MAX, 2);

  // Without QORVANE_PLATFORM_BACKEND, a daemon in its build tree runs on the
  // stand-ins the build put beside it; an installed one, which has none,
  // enforces on this machine.
  qorvane::platform::set_default_backend(
      qorvane::platform::default_backend_beside(qorvane::platform::executable_dir()));

  std::vector<std::string> args(argv, argv + argc);

  // The runtime: the main thread runs the daemon's body and its background
  // tasks; local connections are served on up to one more thread per logical
  // processor, each on an event loop of its own, while it has connections.
  asio::io_context runtime;
  const std::size_t connection_threads = std::max(2u, std::thread::hardware_concurrency());

  std::optional<Status> result;
  std::exception_ptr failure;
  asio::co_spawn(runtime, qorvane::clientd::app::run_daemon(std::move(args), connection_threads),
                 [&](std::exception_ptr e, Status status) {
                   failure = e;
                   result = std::move(status);
                   runtime.stop();
                 });
  runtime.run();

  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fatal error: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "fatal error: unknown exception\n");
    }
    std::fflush(stderr);
    std::_Exit(qorvane::common::kFatalExitStatus);
  }
  int status = 0;
  if (result && !result->ok()) {
    std::fprintf(stderr, "Error: %s\n", result->error().report().c_str());
    status = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Tasks still alive (the accept loop, a refresh task) are dropped with the process.
  std::_Exit(status);
}
