// The daemon as a process on temporary folders:
//   - its resident memory idle after start-up, its peak with 100 client
//     connections making Status calls at the same time, and 5 s after each
//     of three such bursts has ended;
//   - the Status round trip through the daemon's pipe (p50) beside a raw
//     Unix-socket ping-pong of the same request and response sizes.
// The client's heap allocations per Status call are printed too. The last
// line printed is
//   "idle_rss_kib=<a> loaded_rss_kib=<b> status_ratio=<p50 daemon / p50 raw>".
// Goals: idle at most 8 MiB, loaded at most 16 MiB, settled within 2 MiB of
// idle, ratio at most 1.5.
//
// QV_BENCH_LOG sets the daemon's log filter (default: its own default, info,
// which writes a request and a response line for every call).
// QV_BENCH_BURST=<connections>[,<calls each>] sets the size of the second and
// third bursts (for example 1000,1: a thousand connections of one Status
// call); QV_BENCH_NO_LATENCY=1 leaves out the round trips, QV_BENCH_ONLY_LATENCY=1
// the bursts and the settled figures (the loaded figures are then those of
// the round trips alone). QV_BENCH_ROUNDS sets the number of alternating
// latency rounds of 2,000 calls each (default 5).

#include <benchmark/benchmark.h>

#include "alloc_count.hpp"
#include "proc_status.hpp"
#include "round_trip.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "qorvane/proto/client_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/wire.hpp"
#include "qorvane/testing/daemon_harness.hpp"

namespace {

namespace asio = boost::asio;
using qorvane::bench::drive;
using qorvane::bench::status_kib;
namespace v1 = qorvane::client::v1;
using stream_protocol = asio::local::stream_protocol;
using Clock = std::chrono::steady_clock;

double p50(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

asio::awaitable<void> status_calls(v1::ClientServiceClient client, int count, std::atomic<int>& failures) {
  for (int k = 0; k < count; ++k) {
    v1::StatusRequest request;
    auto r = co_await client.status(request);
    if (!r.ok()) ++failures;
  }
  client.channel().close();
}

// Heap allocations of the client's side of the timed Status calls, and their number.
std::uint64_t g_client_allocs = 0;
std::uint64_t g_client_calls = 0;

// Status round trips through the daemon, one connection, one thread.
std::vector<double> daemon_status(const qorvane::testing::DaemonProcess& d, int calls, v1::StatusResponse& sample) {
  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  qorvane::rpc::ChannelOptions options;
  options.single_threaded = true;
  v1::ClientServiceClient client(
      qorvane::rpc::Channel(ioc.get_executor(), qorvane::testing::pipe_connector(d.pipe_name(), d.pipe_dir()), options));
  auto call = [&]() -> asio::awaitable<void> {
    v1::StatusRequest req;
    auto r = co_await client.status(req);
    if (!r.ok()) throw std::runtime_error(r.error().display_text());
    sample = r.value().message;
  };
  const asio::any_io_executor ex = client.channel().get_executor();
  for (int i = 0; i < 200; ++i) drive(ioc, ex, call);
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(calls));
  const std::uint64_t allocs_before = qorvane::bench::alloc_count();
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    drive(ioc, ex, call);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  g_client_allocs += qorvane::bench::alloc_count() - allocs_before;
  g_client_calls += static_cast<std::uint64_t>(calls);
  client.channel().close();
  return out;
}

// The raw counterpart: the same frame sizes on a bare Unix socket answered by a thread.
std::vector<double> raw_ping_pong(std::size_t req_size, std::size_t resp_size, int calls, const std::string& path) {
  asio::io_context server_ioc{1};
  ::unlink(path.c_str());
  stream_protocol::acceptor acceptor(server_ioc, stream_protocol::endpoint(path));
  asio::co_spawn(
      server_ioc,
      qorvane::bench::raw_echo(acceptor, req_size, resp_size), asio::detached);
  std::thread server([&] { server_ioc.run(); });

  asio::io_context ioc{1};
  auto guard = asio::make_work_guard(ioc);
  stream_protocol::socket socket(ioc);
  socket.connect(stream_protocol::endpoint(path));
  std::vector<std::uint8_t> req(req_size, 0x11), resp(resp_size);
  auto call = [&]() -> asio::awaitable<void> {
    co_await asio::async_write(socket, asio::buffer(req), asio::use_awaitable);
    co_await asio::async_read(socket, asio::buffer(resp), asio::use_awaitable);
  };
  const asio::any_io_executor ex = ioc.get_executor();
  for (int i = 0; i < 200; ++i) drive(ioc, ex, call);
  std::vector<double> out;
  for (int i = 0; i < calls; ++i) {
    auto t0 = Clock::now();
    drive(ioc, ex, call);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  socket.close();
  server.join();
  ::unlink(path.c_str());
  return out;
}

}  // namespace

int main() {
  qorvane::testing::DaemonProcess d;
  if (const char* level = std::getenv("QV_BENCH_LOG")) d.set_env("QORVANE_LOG", level);
  if (!d.start() || !d.wait_ready()) {
    std::fprintf(stderr, "the daemon did not start:\n%s\n", d.log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const long idle = status_kib(d.pid(), "VmRSS");
  const long idle_anon = status_kib(d.pid(), "RssAnon");

  // 100 connections at once, each making Status calls; the daemon's private
  // memory is sampled while they run.
  std::atomic<int> failures{0};
  // QV_BENCH_BURST=<connections>[,<calls each>] changes the later bursts
  // (default 100 connections of 50 calls); at most 200 are open at a time.
  int burst_conns = 100, burst_calls = 50;
  if (const char* b = std::getenv("QV_BENCH_BURST")) {
    char* end = nullptr;
    burst_conns = static_cast<int>(std::strtol(b, &end, 10));
    if (*end == ',') burst_calls = static_cast<int>(std::strtol(end + 1, nullptr, 10));
  }
  auto burst_of = [&](int conns, int calls) {
    asio::io_context ioc;
    const int lanes = std::min(conns, 200);
    for (int lane = 0; lane < lanes; ++lane) {
      asio::co_spawn(ioc, [&, lane]() -> asio::awaitable<void> {
        for (int i = lane; i < conns; i += lanes) co_await status_calls(d.client(ioc.get_executor()), calls, failures);
      }, asio::detached);
    }
    ioc.run();
  };
  auto burst = [&] { burst_of(100, 50); };
  std::atomic<bool> loading{true};
  long loaded_anon = idle_anon;
  std::thread sampler([&] {
    while (loading.load()) {
      loaded_anon = std::max(loaded_anon, status_kib(d.pid(), "RssAnon"));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const bool only_latency = std::getenv("QV_BENCH_ONLY_LATENCY") != nullptr;
  if (!only_latency) burst();
  loading = false;
  sampler.join();
  const long loaded = status_kib(d.pid(), "VmHWM");

  // The resident set 5 s after the last connection of a burst has closed,
  // after this burst and two more like it.
  std::string settled;
  for (int round = 0; round < (only_latency ? 0 : 3); ++round) {
    if (round > 0) burst_of(burst_conns, burst_calls);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    settled += (round > 0 ? "," : "") + std::to_string(status_kib(d.pid(), "VmRSS"));
  }

  // Latency: daemon and raw, alternating rounds.
  const char* rounds = std::getenv("QV_BENCH_ROUNDS");
  const int kRounds = std::getenv("QV_BENCH_NO_LATENCY") ? 0 : rounds ? std::atoi(rounds) : 5;
  constexpr int kCalls = 2000;
  std::vector<double> through_daemon, raw;
  v1::StatusResponse sample;
  const std::string raw_path = (d.dir() / "raw.sock").string();
  for (int r = 0; r < kRounds; ++r) {
    auto a = daemon_status(d, kCalls, sample);
    through_daemon.insert(through_daemon.end(), a.begin(), a.end());
    const std::size_t req_size = qorvane::rpc::kFramePrefixSize + qorvane::proto::encoded_len(v1::StatusRequest{});
    const std::size_t resp_size = qorvane::rpc::kFramePrefixSize + qorvane::proto::encoded_len(sample);
    auto b = raw_ping_pong(req_size, resp_size, kCalls, raw_path);
    raw.insert(raw.end(), b.begin(), b.end());
  }
  const int status = d.interrupt_and_wait();

  const double daemon_p50 = p50(through_daemon);
  const double raw_p50 = p50(raw);
  std::printf("failed_calls=%d daemon_exit=%d\n", failures.load(), status);
  std::printf("status_p50_us=%.2f raw_p50_us=%.2f\n", daemon_p50, raw_p50);
  if (qorvane::bench::alloc_count_available() && g_client_calls > 0) {
    std::printf("client_allocs_per_call=%.1f\n",
                static_cast<double>(g_client_allocs) / static_cast<double>(g_client_calls));
  }
  // Most of the resident set is shared library text (libcrypto, libstdc++);
  // the daemon's own memory is the anonymous part.
  std::printf("idle_anon_kib=%ld loaded_anon_kib=%ld\n", idle_anon, loaded_anon);
  std::printf("settled_rss_kib=%s\n", settled.c_str());
  std::printf("idle_rss_kib=%ld loaded_rss_kib=%ld status_ratio=%.3f\n", idle, loaded, daemon_p50 / raw_p50);
  return failures.load() == 0 && status == 0 ? 0 : 1;
}
