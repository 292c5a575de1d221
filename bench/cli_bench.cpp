// A whole `qorvane_client status` run (process start, configuration, pipe
// open, three calls, panel, exit) against a running ClientService, beside the
// start and exit of an empty C++ program, many runs each, interleaved. The
// last line is what the client adds on top of an empty program:
//   cli_status_ms_above_empty=<median difference in ms>

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "test_handler.hpp"

namespace {

namespace asio = boost::asio;

std::vector<double> g_empty_ms;
std::vector<double> g_status_ms;
std::vector<std::string> g_env;

double run_process_ms(const char* path, std::vector<std::string> args) {
  std::vector<char*> argv{const_cast<char*>(path)};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : g_env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, path, &actions, nullptr, argv.data(), envp.data()) != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(end - start).count();
}

void BM_EmptyProgram(benchmark::State& state) {
  for (auto _ : state) {
    double ms = run_process_ms(QV_EMPTY_PROGRAM, {});
    if (ms < 0) state.SkipWithError("the empty program failed");
    state.SetIterationTime(ms / 1000.0);
    g_empty_ms.push_back(ms);
  }
}

void BM_CliStatus(benchmark::State& state) {
  for (auto _ : state) {
    double ms = run_process_ms(QV_CLIENT_BINARY, {"--skip-system-config", "status"});
    if (ms < 0) state.SkipWithError("qorvane_client status failed");
    state.SetIterationTime(ms / 1000.0);
    g_status_ms.push_back(ms);
  }
}

BENCHMARK(BM_EmptyProgram)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CliStatus)->UseManualTime()->Iterations(300)->Unit(benchmark::kMillisecond);

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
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

  g_env = {"PATH=/usr/bin:/bin", "PROGRAMDATA=" + (dir / "programdata").string(),
           "APPDATA=" + (dir / "appdata").string(), "QORVANE_PIPE_DIR=" + (dir / "pipe").string()};

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  server.stop();
  asio::post(ioc, [&] { listener.value()->close(); });
  runner.join();
  std::filesystem::remove_all(dir);

  std::printf("empty_program_ms=%.3f\ncli_status_ms=%.3f\n", median(g_empty_ms), median(g_status_ms));
  std::printf("cli_status_ms_above_empty=%.3f\n", median(g_status_ms) - median(g_empty_ms));
  return 0;
}
