// Speed of the gRPC layer, in one run:
//  - a Status round trip on one Unix-socket connection (p50, p99) beside a
//    raw Unix-socket ping-pong of the same request and response sizes;
//  - codec encode + decode of a ListServersResponse of 100 servers;
//  - 100 concurrent connections making 100 calls each (throughput), with the
//    server in a child process whose peak memory is reported.
// Then the heap allocations of one Status round trip (client and server
// together). The last line printed is "status_rtt_ratio=<p50 Status / p50 raw>".

#include <benchmark/benchmark.h>

#include "alloc_count.hpp"
#include "round_trip.hpp"
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/proto/client_v1.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/stubs/client_service.hpp"

namespace asio = boost::asio;
using qorvane::bench::drive;
using namespace qorvane;
using namespace client::v1;
using Clock = std::chrono::steady_clock;
using stream_protocol = asio::local::stream_protocol;

namespace {

// The Status answer the daemon gives while connected.
StatusResponse sample_status() {
  return StatusResponse{true, "0.2.0", 3600,
                        ConnectionStatus{ConnectionState::Connected, "gw-eu-1", "10.64.0.2", "203.0.113.7"}};
}

// A handler that answers Status at once; the other operations are not used.
class BenchService final : public ClientService {
 public:
  Result<StatusResponse> status(rpc::Request<StatusRequest>) const override {
    co_return rpc::Response<StatusResponse>{sample_status(), {}};
  }
  Result<LoginResponse> login(rpc::Request<LoginRequest>) const override { co_return unimplemented(); }
  Result<LogoutResponse> logout(rpc::Request<LogoutRequest>) const override { co_return unimplemented(); }
  Result<GetAuthStatusResponse> get_auth_status(rpc::Request<GetAuthStatusRequest>) const override {
    co_return unimplemented();
  }
  Result<GetAccountInfoResponse> get_account_info(rpc::Request<GetAccountInfoRequest>) const override {
    co_return unimplemented();
  }
  Result<GetKillSwitchStatusResponse> get_kill_switch_status(rpc::Request<GetKillSwitchStatusRequest>) const override {
    co_return unimplemented();
  }
  Result<ListServersResponse> list_servers(rpc::Request<ListServersRequest>) const override {
    co_return unimplemented();
  }
  Result<ConnectVpnResponse> connect_vpn(rpc::Request<ConnectVpnRequest>) const override { co_return unimplemented(); }
  Result<DisconnectVpnResponse> disconnect_vpn(rpc::Request<DisconnectVpnRequest>) const override {
    co_return unimplemented();
  }
  Result<SetKillSwitchResponse> set_kill_switch(rpc::Request<SetKillSwitchRequest>) const override {
    co_return unimplemented();
  }

 private:
  static rpc::Status unimplemented() { return rpc::Status(rpc::Code::Unimplemented, ""); }
};

std::string temp_socket(const char* name) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/qvbench.XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    return std::string(d != nullptr ? d : "/tmp");
  }();
  std::string path = dir + "/" + name;
  ::unlink(path.c_str());
  return path;
}

// Runs `make()` on `ex` (an executor of `ioc`) from this thread until it completes.
struct Percentiles {
  double p50 = NAN;
  double p99 = NAN;
};

Percentiles percentiles(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  auto at = [&](double q) {
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
  };
  return {at(0.50), at(0.99)};
}

Percentiles g_status_rtt;
Percentiles g_raw_rtt;
// Heap allocations of the timed Status calls (client and server) and their number.
std::uint64_t g_status_allocs = 0;
std::uint64_t g_status_calls = 0;

// Calls per round: 5000, or QV_BENCH_CALLS (for profiling: the difference
// of two runs gives the cost of one call).
int calls_per_round() {
  const char* n = std::getenv("QV_BENCH_CALLS");
  return n != nullptr && std::atoi(n) > 0 ? std::atoi(n) : 5000;
}

// A server of one service on its own thread (single-threaded executor).
struct ServerThread {
  explicit ServerThread(std::shared_ptr<const rpc::Service> service) : path(temp_socket("status.sock")) {
    auto l = rpc::UnixListener::bind(ioc.get_executor(), path);
    if (!l.ok()) throw std::runtime_error(l.error().chain_text());
    listener = std::move(l).value();
    rpc::ServerOptions options;
    options.single_threaded = true;
    server = std::make_unique<rpc::Server>(ioc.get_executor(), std::move(service), options);
    asio::co_spawn(ioc, server->serve(*listener), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~ServerThread() {
    server->stop();
    thread.join();
  }
  asio::io_context ioc{1};
  std::string path;
  std::unique_ptr<rpc::UnixListener> listener;
  std::unique_ptr<rpc::Server> server;
  std::thread thread;
};

// The raw counterpart: a bare Unix socket that answers every request of
// `req_size` bytes with `resp_size` bytes, on its own thread.
struct RawEchoThread {
  RawEchoThread(std::size_t req_size, std::size_t resp_size)
      : path(temp_socket("raw.sock")), acceptor(ioc, stream_protocol::endpoint(path)) {
    asio::co_spawn(
        ioc,
        qorvane::bench::raw_echo(acceptor, req_size, resp_size), asio::detached);
    thread = std::thread([this] { ioc.run(); });
  }
  ~RawEchoThread() { thread.join(); }
  asio::io_context ioc{1};
  std::string path;
  stream_protocol::acceptor acceptor;
  std::thread thread;
};

// `calls` Status round trips on one connection; latencies appended to `out`.
bool status_round(int calls, std::vector<double>& out) {
  ServerThread srv(std::make_shared<ClientServiceServer>(std::make_shared<BenchService>()));
  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  rpc::ChannelOptions channel_options;
  channel_options.single_threaded = true;
  ClientServiceClient client(rpc::Channel(ioc.get_executor(), rpc::unix_connector(srv.path), channel_options));
  bool failed = false;
  auto status_call = [&]() -> asio::awaitable<void> {
    StatusRequest req;
    auto r = co_await client.status(req);
    if (!r.ok()) failed = true;
  };
  // The calls run on the channel's own executor, as a single-threaded client's do.
  const asio::any_io_executor ex = client.channel().get_executor();
  for (int i = 0; i < 200; ++i) drive(ioc, ex, status_call);  // connection up, allocators warm
  out.reserve(out.size() + static_cast<std::size_t>(calls));
  const std::uint64_t allocs_before = qorvane::bench::alloc_count();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    drive(ioc, ex, status_call);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  g_status_allocs += qorvane::bench::alloc_count() - allocs_before;
  g_status_calls += static_cast<std::uint64_t>(calls);
  client.channel().close();
  return !failed;
}

// The raw counterpart: the same request and response sizes (the Status
// call's message frames) on a bare Unix socket, same threads and coroutines.
void raw_round(int calls, std::vector<double>& out) {
  const std::size_t req_size = rpc::kFramePrefixSize + proto::encoded_len(StatusRequest{});
  const std::size_t resp_size = rpc::kFramePrefixSize + proto::encoded_len(sample_status());
  RawEchoThread raw(req_size, resp_size);
  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  stream_protocol::socket socket(ioc);
  socket.connect(stream_protocol::endpoint(raw.path));
  std::vector<std::uint8_t> req(req_size, 0x11), resp(resp_size);
  auto raw_call = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(req), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(resp), asio::use_awaitable);
  };
  const asio::any_io_executor ex = ioc.get_executor();
  for (int i = 0; i < 200; ++i) drive(ioc, ex, raw_call);
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    drive(ioc, ex, raw_call);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  socket.close();
}

// A Status round trip on one Unix-socket connection beside a raw Unix-socket
// ping-pong of the same request and response sizes. Each iteration is one
// round of each kind, alternating, with only that kind's server thread
// alive, so that the machine's drift reaches both alike; p50 and p99 are
// taken over all rounds. Server and client each run on one thread.
void BM_StatusRoundTripVsRaw(benchmark::State& state) {
  const int calls = calls_per_round();
  // QV_BENCH_ONLY=status or raw runs one kind alone (for profiling).
  const char* only = std::getenv("QV_BENCH_ONLY");
  const bool run_status = only == nullptr || std::strcmp(only, "raw") != 0;
  const bool run_raw = only == nullptr || std::strcmp(only, "status") != 0;
  std::vector<double> status_lat, raw_lat;
  bool ok = true;
  for (auto _ : state) {
    if (run_status) ok = status_round(calls, status_lat) && ok;
    if (run_raw) raw_round(calls, raw_lat);
  }
  if (!ok) state.SkipWithError("a Status call failed");
  g_status_rtt = percentiles(status_lat);
  g_raw_rtt = percentiles(raw_lat);
  state.counters["status_p50_us"] = g_status_rtt.p50;
  state.counters["status_p99_us"] = g_status_rtt.p99;
  state.counters["raw_p50_us"] = g_raw_rtt.p50;
  state.counters["raw_p99_us"] = g_raw_rtt.p99;
  state.counters["ratio_p50"] = g_status_rtt.p50 / g_raw_rtt.p50;
}

ListServersResponse hundred_servers() {
  ListServersResponse r;
  for (int i = 0; i < 100; ++i) {
    r.servers.push_back(Server{"gw-eu-" + std::to_string(i), "eu-central", "online", static_cast<std::uint32_t>(i * 7),
                               "https://gw-" + std::to_string(i) + ".example.net"});
  }
  return r;
}

void BM_CodecListServers100(benchmark::State& state) {
  const ListServersResponse msg = hundred_servers();
  proto::Buffer buf;
  for (auto _ : state) {
    buf.clear();
    proto::encode(msg, buf);
    auto decoded = proto::decode<ListServersResponse>(buf);
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(buf.size()));
}

// The server of the throughput run: a child process (this program with
// --serve PATH), so that its peak memory is its own.
int serve_main(const char* path) {
  asio::thread_pool pool(std::max(2u, std::thread::hardware_concurrency()));
  auto l = rpc::UnixListener::bind(pool.get_executor(), path);
  if (!l.ok()) return 1;
  rpc::Server server(pool.get_executor(), std::make_shared<ClientServiceServer>(std::make_shared<BenchService>()));
  asio::signal_set signals(pool, SIGTERM);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) server.stop();
  });
  asio::co_spawn(pool, server.serve(*l.value()), asio::detached);
  std::printf("ready\n");
  std::fflush(stdout);
  pool.join();
  return 0;
}

long peak_rss_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void BM_ConcurrentConnections(benchmark::State& state) {
  constexpr int kConnections = 100;
  constexpr int kCalls = 100;
  std::string path = temp_socket("many.sock");
  int pipefd[2];
  if (::pipe(pipefd) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::vector<char*> argv = {self.data(), const_cast<char*>("--serve"), path.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, self.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
    state.SkipWithError("spawning the server failed");
    return;
  }
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  char buf[16] = {};
  if (::read(pipefd[0], buf, sizeof(buf) - 1) <= 0) {
    state.SkipWithError("the server did not start");
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return;
  }

  const unsigned threads = std::max(2u, std::thread::hardware_concurrency());
  std::atomic<long> ok_calls{0};
  double seconds = 0;
  for (auto _ : state) {
    asio::thread_pool pool(threads);
    auto t0 = Clock::now();
    std::vector<std::future<void>> done;
    for (int c = 0; c < kConnections; ++c) {
      done.push_back(asio::co_spawn(
          pool,
          [&]() -> asio::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            ClientServiceClient client(rpc::Channel(ex, rpc::unix_connector(path)));
            for (int i = 0; i < kCalls; ++i) {
              StatusRequest req;
              auto r = co_await client.status(req);
              if (r.ok()) ++ok_calls;
            }
          },
          asio::use_future));
    }
    for (auto& f : done) f.get();
    seconds += std::chrono::duration<double>(Clock::now() - t0).count();
    pool.join();
  }
  long rss = peak_rss_kib(pid);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(pipefd[0]);
  if (ok_calls.load() != static_cast<long>(state.iterations()) * kConnections * kCalls) {
    state.SkipWithError("some calls failed");
  }
  state.counters["calls_per_s"] = static_cast<double>(ok_calls.load()) / seconds;
  state.counters["server_peak_rss_kib"] = static_cast<double>(rss);
}

}  // namespace

BENCHMARK(BM_StatusRoundTripVsRaw)->Iterations(4)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CodecListServers100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConcurrentConnections)->Iterations(3)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--serve") == 0) return serve_main(argv[2]);
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("status_rtt_p50_us=%.2f status_rtt_p99_us=%.2f raw_rtt_p50_us=%.2f raw_rtt_p99_us=%.2f\n",
              g_status_rtt.p50, g_status_rtt.p99, g_raw_rtt.p50, g_raw_rtt.p99);
  if (qorvane::bench::alloc_count_available() && g_status_calls > 0) {
    std::printf("status_allocs_per_call=%.1f\n",
                static_cast<double>(g_status_allocs) / static_cast<double>(g_status_calls));
  }
  std::printf("status_rtt_ratio=%.3f\n", g_status_rtt.p50 / g_raw_rtt.p50);
  return 0;
}
