// qorvane_clientd: the VPN client daemon.

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "daemon/app/run_daemon.hpp"
#include "qorvane/common/fatal.hpp"

int main(int argc, char** argv) {
  namespace asio = boost::asio;
  using qorvane::common::Status;

  // Two malloc arenas serve every thread: a daemon that mostly waits needs no
  // arena per worker, and each would keep pages of its own.
  ::mallopt(M_ARENA_MAX, 2);

  std::vector<std::string> args(argv, argv + argc);
  asio::io_context runtime;
  std::optional<Status> result;
  std::exception_ptr failure;

  asio::co_spawn(runtime, qorvane::clientd::app::run_daemon(std::move(args)),
                 [&](std::exception_ptr e, Status status) {
                   failure = e;
                   result = std::move(status);
                   runtime.stop();
                 });

  // The runtime: one worker per logical processor, the main thread among them.
  std::vector<std::thread> workers;
  try {
    const unsigned count = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 1; i < count; ++i) workers.emplace_back([&runtime] { runtime.run(); });
  } catch (const std::system_error& e) {
    qorvane::common::fatal_error("Failed building the Runtime", e.code());
  }
  runtime.run();
  runtime.stop();
  for (auto& t : workers) t.join();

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
