// A whole `qorvane_client status` run (process start, configuration, pipe
// open, its calls, panel, exit) against a running ClientService, beside the
// start and exit of an empty C++ program: many runs of each, interleaved run
// by run (the order alternating within each pair) so that the machine's
// drift reaches both alike. The minor page faults of each run are counted
// too; on a machine where a fault costs tens of microseconds they are most of
// a start's cost, and unlike times they hardly vary with the load. The last
// line is
//   cli_status_ratio=<median status / median empty> cli_status_faults=<median
//   minor faults of status> empty_faults=<the same for the empty program>
// Goals: ratio at most 2.0, faults at most twice the empty program's.
//
// QV_BENCH_RUNS sets the number of runs of each (default 300).

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "test_handler.hpp"

namespace {

namespace asio = boost::asio;

struct Run {
  double ms = -1;  // negative: the program failed
  long minor_faults = 0;
};

Run run_process(const char* path, std::vector<std::string> args, std::vector<std::string>& env) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Run run;
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return run;
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return run;
  run.ms = std::chrono::duration<double, std::milli>(end - start).count();
  run.minor_faults = usage.ru_minflt;
  return run;
}

template <class T>
T median(std::vector<T> v) {
  if (v.empty()) return T{};
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // A running service on the pipe's socket in a temporary pipe folder.
  char pattern[] = "/tmp/qv-cli-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "pipe" / "qorvane");
  std::filesystem::create_directories(dir / "programdata");
  std::filesystem::create_directories(dir / "appdata" / "qorvane" / "qorvane" / "config");
  // A user file exists, so the loader logs nothing at the default level.
  std::FILE* f = std::fopen((dir / "appdata" / "qorvane" / "qorvane" / "config" / "client.toml").c_str(), "w");
  if (f != nullptr) std::fclose(f);

  asio::io_context ioc(1);
  auto listener = qorvane::rpc::UnixListener::bind(ioc.get_executor(), (dir / "pipe" / "qorvane" / "clientd").string());
  if (!listener.ok()) return 1;
  qorvane::rpc::ServerOptions options;
  options.single_threaded = true;
  qorvane::rpc::Server server(
      ioc.get_executor(),
      std::make_shared<qorvane::client::v1::ClientServiceServer>(
          std::make_shared<qorvane::client::v1::test::TestClientService>()),
      options);
  asio::co_spawn(ioc, server.serve(*listener.value()), asio::detached);
  std::thread runner([&] { ioc.run(); });

  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "PROGRAMDATA=" + (dir / "programdata").string(),
                                  "APPDATA=" + (dir / "appdata").string(),
                                  "QORVANE_PIPE_DIR=" + (dir / "pipe").string()};
  int runs = 300;
  if (const char* n = std::getenv("QV_BENCH_RUNS")) runs = std::max(1, std::atoi(n));

  const std::string empty_program = qorvane::testing::build_file(QV_EMPTY_PROGRAM_IN_BUILD);
  const std::string client = qorvane::testing::build_file(QV_CLIENT_BINARY_IN_BUILD);
  std::vector<double> empty_ms, status_ms;
  std::vector<long> empty_faults, status_faults;
  bool failed = false;
  auto empty_run = [&] {
    Run r = run_process(empty_program.c_str(), {}, env);
    failed = failed || r.ms < 0;
    empty_ms.push_back(r.ms);
    empty_faults.push_back(r.minor_faults);
  };
  auto status_run = [&] {
    Run r = run_process(client.c_str(), {"--skip-system-config", "status"}, env);
    failed = failed || r.ms < 0;
    status_ms.push_back(r.ms);
    status_faults.push_back(r.minor_faults);
  };
  for (int i = 0; i < 10; ++i) {  // warm the page cache
    empty_run();
    status_run();
  }
  empty_ms.clear();
  status_ms.clear();
  empty_faults.clear();
  status_faults.clear();
  for (int i = 0; i < runs && !failed; ++i) {
    if (i % 2 == 0) {
      empty_run();
      status_run();
    } else {
      status_run();
      empty_run();
    }
  }

  server.stop();
  asio::post(ioc, [&] { listener.value()->close(); });
  runner.join();
  std::filesystem::remove_all(dir);
  if (failed) {
    std::fprintf(stderr, "a run failed\n");
    return 1;
  }

  const double empty = median(empty_ms);
  const double status = median(status_ms);
  std::printf("runs=%d empty_program_ms=%.3f cli_status_ms=%.3f cli_status_ms_above_empty=%.3f\n", runs, empty, status,
              status - empty);
  std::printf("cli_status_ratio=%.3f cli_status_faults=%ld empty_faults=%ld\n", status / empty, median(status_faults),
              median(empty_faults));
  return 0;
}
