#include "daemon/app/connection_loops.hpp"

#include <malloc.h>

#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorvane/common/log.hpp"
#include "qorvane/rpc/server.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "qorvane_clientd";
constexpr std::size_t kNoLoop = static_cast<std::size_t>(-1);

// A source that never yields: each loop's server takes its connections from
// `serve`, and its own `serve` only runs until the server's graceful stop.
class NoConnections final : public rpc::ConnectionSource {
 public:
  asio::awaitable<common::Result<rpc::IncomingConnection>> next() override {
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return common::Error("no connections");
  }
};

}  // namespace

// One event loop and what runs on it. Destroyed on the home executor once
// its thread has been joined (or by the last connection that still held it),
// never on its own thread. Members go in reverse order: the server before the
// event loop it runs on.
struct ConnectionLoops::Loop {
  explicit Loop(std::size_t slot) : index(slot) {}
  ~Loop() {
    // Only a loop whose home stopped running can go unjoined.
    if (thread.joinable()) thread.detach();
  }

  const std::size_t index;
  asio::io_context ioc{1};
  // Under Shared::mutex from here on.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{std::in_place, ioc.get_executor()};
  std::unique_ptr<rpc::Server> server;
  // Connections placed here and not yet released.
  std::size_t open = 0;
  // Counts the times `open` fell to zero: a quiet spell ends the loop only
  // when no connection came and went since it began.
  std::uint64_t quiet_round = 0;
  bool ending = false;
  // On the loop's thread.
  asio::steady_timer quiet{ioc};
  NoConnections source;
  std::thread thread;
};

struct ConnectionLoops::Shared : std::enable_shared_from_this<Shared> {
  Shared(asio::any_io_executor h, std::size_t count, std::chrono::milliseconds q)
      : home(std::move(h)), quiet(q), current(count), all_ended(home, asio::steady_timer::time_point::max()) {}

  // A loop on `slot`, its thread started; none if no thread could start.
  std::shared_ptr<Loop> start(std::size_t slot) {
    auto loop = std::make_shared<Loop>(slot);
    try {
      loop->thread = std::thread([self = shared_from_this(), raw = loop.get()]() mutable {
        raw->ioc.run();
        // Joined and destroyed on the home executor, where nothing of the
        // loop runs any more.
        auto& where = self->home;
        asio::post(where, [self = std::move(self), raw] { self->reap(raw); });
      });
    } catch (const std::system_error& e) {
      log::error(kLog, "Failed to start a thread for local connections: {}", e.what());
      return nullptr;
    }
    live.push_back(loop);
    return loop;
  }

  // A connection left `loop` (any thread). The last one starts the quiet spell.
  void release(Loop& loop) {
    std::lock_guard lock(mutex);
    if (--loop.open > 0) return;
    // Stopping, a loop whose connections are all gone leaves what else still
    // waits on it (as the whole daemon is about to end).
    if (stopping) loop.ioc.stop();
    if (loop.ending) return;
    const std::uint64_t round = ++loop.quiet_round;
    asio::post(loop.ioc, [self = shared_from_this(), raw = &loop, round] {
      {
        std::lock_guard held(self->mutex);
        if (raw->ending) return;
      }
      raw->quiet.expires_after(self->quiet);
      raw->quiet.async_wait([self, raw, round](const boost::system::error_code& ec) {
        if (!ec) self->end_if_quiet(*raw, round);
      });
    });
  }

  // On the loop's thread, at the end of a quiet spell.
  void end_if_quiet(Loop& loop, std::uint64_t round) {
    rpc::Server* server = nullptr;
    {
      std::lock_guard lock(mutex);
      if (loop.open > 0 || loop.quiet_round != round || loop.ending) return;
      end(loop);
      server = loop.server.get();
    }
    if (server != nullptr) server->stop();
  }

  // Under `mutex`: no new connection comes to `loop`, and its thread ends
  // once what runs there is done.
  void end(Loop& loop) {
    loop.ending = true;
    if (current[loop.index].get() == &loop) current[loop.index].reset();
    loop.work.reset();
  }

  // On the home executor, after the loop's thread has left its event loop.
  void reap(Loop* raw) {
    std::shared_ptr<Loop> loop;
    {
      std::lock_guard lock(mutex);
      for (auto it = live.begin(); it != live.end(); ++it) {
        if (it->get() != raw) continue;
        loop = std::move(*it);
        live.erase(it);
        break;
      }
    }
    if (!loop) return;
    loop->thread.join();
    {
      std::lock_guard lock(mutex);
      if (stopping) {
        // A loop stopped with the daemon may still be awaited from elsewhere:
        // a file write on the blocking pool resumes its caller there when it
        // ends. Its event loop stays (stopped) as long as the shared state,
        // which outlives the daemon's wait for the pool, so the resume finds it.
        retired.push_back(std::move(loop));
        if (live.empty()) all_ended.cancel();
        return;
      }
    }
    loop.reset();
    // What the thread and its loop kept is free now: hand the pages back.
    ::malloc_trim(0);
  }

  const asio::any_io_executor home;
  const std::chrono::milliseconds quiet;
  mutable std::mutex mutex;
  ServerFactory make_server;
  // The loop that takes new connections on each slot, if any.
  std::vector<std::shared_ptr<Loop>> current;
  // Every loop whose thread has not been joined yet.
  std::vector<std::shared_ptr<Loop>> live;
  // Loops that ended with the daemon's stop, kept until the shared state goes.
  std::vector<std::shared_ptr<Loop>> retired;
  bool stopping = false;
  // Cancelled once every loop has ended after `stop` (on the home executor).
  asio::steady_timer all_ended;
};

ConnectionLoops::ConnectionLoops(asio::any_io_executor home, std::size_t count, std::chrono::milliseconds quiet)
    : shared_(std::make_shared<Shared>(std::move(home), count, quiet)) {}

ConnectionLoops::~ConnectionLoops() {
  std::vector<std::shared_ptr<Loop>> retired;
  {
    // Loops still running keep the shared state; they end with their last connection.
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& loop : shared_->live) {
      if (!loop->ending) shared_->end(*loop);
    }
    retired.swap(shared_->retired);
  }
  // What a retired loop still holds may hold the shared state: let it go here.
  retired.clear();
}

void ConnectionLoops::serve_with(ServerFactory make_server) {
  std::lock_guard lock(shared_->mutex);
  shared_->make_server = std::move(make_server);
}

adapters::ipc::ConnectionPlacement ConnectionLoops::place() {
  Shared& s = *shared_;
  std::lock_guard lock(s.mutex);
  if (s.stopping || s.current.empty()) return {s.home, kNoLoop, nullptr};
  // The loop with the fewest connections, a running one before a new one:
  // connections that come one at a time share one thread, a burst spreads
  // over all of them.
  std::size_t k = 0;
  for (std::size_t i = 1; i < s.current.size(); ++i) {
    const auto load = [&](std::size_t j) {
      return s.current[j] ? std::pair(s.current[j]->open, 0) : std::pair(std::size_t{0}, 1);
    };
    if (load(i) < load(k)) k = i;
  }
  if (!s.current[k]) s.current[k] = s.start(k);
  std::shared_ptr<Loop> loop = s.current[k];
  if (!loop) return {s.home, kNoLoop, nullptr};
  ++loop->open;
  // A connection that comes during a quiet spell cancels its end.
  ++loop->quiet_round;
  // The connection keeps the loop (not only its place) until it is released:
  // a connection dropped after its loop ended still has its event loop.
  std::shared_ptr<void> hold(loop.get(), [shared = shared_, loop](void*) { shared->release(*loop); });
  return {loop->ioc.get_executor(), k, std::move(hold)};
}

void ConnectionLoops::serve(rpc::IncomingConnection connection) {
  const auto* slot = connection.extensions.get<adapters::ipc::ConnectionSlot>();
  if (slot == nullptr || !slot->loop) return;
  Loop& loop = *static_cast<Loop*>(slot->loop.get());
  rpc::Server* server = nullptr;
  {
    std::lock_guard lock(shared_->mutex);
    if (loop.ending || !shared_->make_server) return;
    if (!loop.server) {
      loop.server = shared_->make_server(loop.ioc.get_executor());
      asio::co_spawn(loop.ioc, loop.server->serve(loop.source), asio::detached);
    }
    server = loop.server.get();
  }
  server->serve_connection(std::move(connection));
}

asio::awaitable<void> ConnectionLoops::stop() {
  std::vector<rpc::Server*> servers;
  {
    std::lock_guard lock(shared_->mutex);
    shared_->stopping = true;
    for (auto& loop : shared_->live) {
      if (loop->ending) continue;
      shared_->end(*loop);
      if (loop->server) servers.push_back(loop->server.get());
      // A quiet spell in progress would hold the loop until it ran out.
      asio::post(loop->ioc, [raw = loop.get()] { raw->quiet.cancel(); });
    }
    for (auto& loop : shared_->live) {
      if (loop->open == 0) loop->ioc.stop();
    }
    if (shared_->live.empty()) co_return;
  }
  for (rpc::Server* server : servers) server->stop();
  boost::system::error_code ec;
  co_await shared_->all_ended.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::size_t ConnectionLoops::running() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->live.size();
}

}  // namespace qorvane::clientd::app
