#include "qorvane/rpc/server.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include "event.hpp"
#include "write_pump.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/logger.hpp"
#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/rpc/connection_control.hpp"
#include "qorvane/rpc/node_reuse.hpp"
#include "qorvane/rpc/server_core.hpp"

namespace qorvane::rpc {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogServer = "rpc::server";
constexpr std::string_view kLogConn = "rpc::conn";
Extensions with_blocking_pool(Extensions extensions, const ServerOptions& options) {
  if (options.blocking_pool != nullptr) extensions.insert(BlockingPool{options.blocking_pool});
  return extensions;
}

http2::Settings server_settings(const ServerOptions& options, const Service& service) {
  http2::Settings settings = options.http2;
  if (!settings.max_concurrent_streams) settings.max_concurrent_streams = kDefaultMaxConcurrentStreams;
  // A call holds its request until it is answered, and a later frame of its
  // body is read whole before it is dropped: a stream's window fits two
  // frames of the largest message, or such a call could never complete.
  constexpr std::size_t kMaxWindow = 0x7fffffff;
  const std::size_t frame = service.settings().max_decoding() + kFramePrefixSize;
  const auto need = static_cast<std::uint32_t>(std::min(2 * frame, kMaxWindow));
  settings.initial_window_size = std::max(settings.initial_window_size, need);
  settings.connection_window_size = std::max(settings.connection_window_size, settings.initial_window_size);
  settings.consume_explicitly = true;
  return settings;
}
}  // namespace

class ServerConnection;

struct Server::State : std::enable_shared_from_this<Server::State> {
  State(asio::any_io_executor executor, std::shared_ptr<const Service> svc, ServerOptions opts)
      : ex(std::move(executor)),
        serial(opts.single_threaded ? ex : asio::any_io_executor(asio::make_strand(ex))),
        service(std::move(svc)),
        options(std::move(opts)),
        stop_event(serial),
        all_closed(serial) {}

  void start_connection(IncomingConnection conn);  // on serial
  void connection_ended(ServerConnection* c);      // on serial
  void do_stop();                                  // on serial

  asio::any_io_executor ex;
  // Serialises the server's own state (a strand unless single-threaded).
  asio::any_io_executor serial;
  std::shared_ptr<const Service> service;
  ServerOptions options;
  bool stopping = false;
  detail::Event stop_event;
  detail::Event all_closed;
  std::unordered_map<ServerConnection*, std::weak_ptr<ServerConnection>> live;
  std::atomic<std::size_t> count{0};
};

// One connection: a read loop, a write loop started when output waits, and
// one task per running call, all on the connection's executor.
//
// What one client can make the server hold is bounded: the concurrent-stream
// limit bounds the calls being read or answered; complete calls wait, without
// a handler, while too much output is queued; and the read loop stops while
// too many handlers run or the client does not take its output. While it has
// stopped it still watches for the client hanging up.
class ServerConnection final : public std::enable_shared_from_this<ServerConnection>, private detail::PumpOwner {
  // A coroutine that runs the connection's calls (see `run_calls`).
  struct Runner {
    std::shared_ptr<asio::cancellation_signal> signal;
    std::optional<ServerCore::Call> next;
    asio::any_completion_handler<void()> waiter;
  };

 public:
  ServerConnection(std::shared_ptr<Server::State> server, IncomingConnection conn)
      : server_(std::move(server)),
        serial_(server_->options.single_threaded ? server_->ex : asio::any_io_executor(asio::make_strand(server_->ex))),
        stream_(std::move(conn.stream)),
        extensions_(with_blocking_pool(std::move(conn.extensions), server_->options)),
        budget_(extensions_.get<OutsideRequestBudget>() != nullptr ? nullptr : server_->options.request_budget.get()),
        control_(extensions_.get<ConnectionControl>()),
        core_(server_->service, server_settings(server_->options, *server_->service), budget_),
        in_(std::max<std::size_t>(server_->options.read_buffer_size, 1024)),
        max_running_(server_->options.max_running_calls.value_or(
            server_->options.http2.max_concurrent_streams.value_or(kDefaultMaxConcurrentStreams))),
        max_queued_output_(server_->options.max_queued_output),
        resume_reading_(serial_, asio::steady_timer::time_point::max()),
        watchdog_(serial_),
        pump_(*this, *stream_, serial_) {}

  ~ServerConnection() {
    auto server = server_;
    auto* self = this;
    asio::post(server->serial, [server, self] { server->connection_ended(self); });
  }

  void start() {
    last_activity_ = asio::steady_timer::clock_type::now();
    asio::co_spawn(serial_, read_loop(shared_from_this()), asio::detached);
    if (server_->options.preface_timeout || server_->options.idle_timeout) {
      asio::co_spawn(serial_, watch(shared_from_this()), asio::detached);
    }
    if (control_ != nullptr) {
      control_->serve([weak = weak_from_this(), ex = serial_] {
        asio::post(ex, [weak] {
          if (auto self = weak.lock()) {
            log::debug(kLogConn, "closing connection: asked to make way");
            self->close();
          }
        });
      });
    }
  }

  // Graceful stop, from any thread.
  void shutdown() {
    asio::post(serial_, [self = shared_from_this()] {
      if (self->closed_) return;
      self->core_.shutdown();
      self->kick();
    });
  }

 private:
  // Output waiting to be written: the buffer being written and the body
  // bytes the session holds back.
  std::size_t queued_output() const noexcept { return pump_.pending() + core_.queued_bytes(); }

  bool budget_spent() const noexcept { return budget_ != nullptr && budget_->spent(); }

  bool should_pause_reading() const noexcept {
    return calls_.size() >= std::max<std::size_t>(max_running_, 1) ||
           (pump_.writing() && queued_output() >= max_queued_output_) || budget_spent();
  }

  // Wakes the read loop when it waits and may go on.
  void maybe_resume_reading() {
    if (reading_paused_ && !should_pause_reading()) resume_reading_.cancel();
  }

  static asio::awaitable<void> pause_reading(std::shared_ptr<ServerConnection> self) {
    using namespace asio::experimental::awaitable_operators;
    self->reading_paused_ = true;
    log::debug(kLogConn, "reading paused: {} call(s) running, {} byte(s) of output queued", self->calls_.size(),
               self->queued_output());
    while (!self->closed_ && self->should_pause_reading()) {
      // The shared budget is freed on other connections, which do not wake
      // this one: it looks again after a short while.
      if (self->budget_spent()) {
        self->resume_reading_.expires_after(std::chrono::milliseconds(20));
      } else {
        self->resume_reading_.expires_at(asio::steady_timer::time_point::max());
      }
      auto r = co_await (self->resume_reading_.async_wait(asio::as_tuple(asio::use_awaitable)) ||
                         self->stream_->wait_closed());
      if (r.index() == 1 && !self->closed_) {
        log::debug(kLogConn, "the client hung up while reading was paused");
        self->close();
      }
    }
    self->reading_paused_ = false;
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ServerConnection> self) {
    // Runners still waiting when this frame goes without ending (its event
    // loop was shut down under it) are let go: each holds its connection.
    struct LetGo {
      ServerConnection& c;
      ~LetGo() { (void)c.take_idle_runners(); }
    } let_go{*self};
    // The server's SETTINGS go out at once, before the client's preface: a
    // client can tell a live server from a socket nobody serves without
    // sending anything.
    self->kick();
    while (!self->closed_) {
      if (self->should_pause_reading()) {
        co_await pause_reading(self);
        if (self->closed_) break;
      }
      IoResult r = co_await self->stream_->read_some(self->in_);
      if (self->closed_) break;
      self->last_activity_ = asio::steady_timer::clock_type::now();
      if (r.ec) {
        log::debug(kLogConn, "connection ended: {}", r.ec.message());
        self->close();
        break;
      }
      // What the handlers log while this read is handled goes out after
      // their answers: a client waits on the answer, not on the log.
      log::HeldLines held;
      auto fed = self->core_.receive(std::span<const std::uint8_t>(self->in_.data(), r.bytes));
      if (!fed.ok()) {
        // Not HTTP/2 (an HTTP/1.1 client, garbage): this connection ends.
        log::debug(kLogConn, "closing connection: {}", fed.error().message());
        self->close();
        break;
      }
      // Handlers that finish without suspending have had their answers
      // written by now, before this loop tries the socket again.
      self->after_events();
      self->kick();
    }
  }

  // Starts handlers of complete calls and abandons calls the client left.
  // Complete calls wait while too much output is queued or too many
  // handlers run.
  //
  // A call whose handler completes without suspending is answered from
  // inside this pass; the pass runs once at a time, and what such an answer
  // asks of it (`again`) makes it go round once more instead of nesting.
  void after_events() {
    if (in_after_events_) {
      after_events_again_ = true;
      return;
    }
    in_after_events_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{in_after_events_};
    do {
      after_events_again_ = false;
      for (std::int32_t id : core_.take_abandoned()) {
        auto it = calls_.find(id);
        if (it == calls_.end()) {
          std::erase_if(waiting_, [id](const ServerCore::Call& c) { return c.stream == id; });
          continue;
        }
        // The signal may be released while it runs (the call can end at once).
        std::shared_ptr<asio::cancellation_signal> signal = it->second;
        signal->emit(asio::cancellation_type::terminal);
      }
      core_.take_ready_calls(waiting_);
      while (!waiting_.empty() && !closed_ && calls_.size() < std::max<std::size_t>(max_running_, 1) &&
             queued_output() < max_queued_output_) {
        ServerCore::Call call = std::move(waiting_.front());
        waiting_.pop_front();
        start_call(std::move(call));
      }
    } while (after_events_again_ && !closed_);
    if (control_ != nullptr) control_->set_busy(!calls_.empty() || !waiting_.empty());
    maybe_resume_reading();
  }

  // A call now runs under `signal`.
  void track_call(std::int32_t id, const std::shared_ptr<asio::cancellation_signal>& signal) {
    auto [it, fresh] = call_nodes_.try_emplace(calls_, id);
    if (fresh) it->second = signal;
  }

  // Runs a call: on a runner that waits for one, else on a new runner.
  void start_call(ServerCore::Call call) {
    const std::int32_t id = call.stream;
    if (!idle_runners_.empty()) {
      Runner* runner = idle_runners_.back();
      idle_runners_.pop_back();
      track_call(id, runner->signal);
      runner->next = std::move(call);
      auto resume = std::move(runner->waiter);
      std::move(resume)();
      return;
    }
    auto runner = std::make_shared<Runner>();
    runner->signal = std::make_shared<asio::cancellation_signal>();
    auto slot = runner->signal->slot();
    track_call(id, runner->signal);
    // The signal lives until the runner has wholly ended: its cancellation
    // state is attached to it.
    asio::co_spawn(serial_, run_calls(shared_from_this(), runner, std::move(call)),
                   asio::bind_cancellation_slot(slot, [signal = runner->signal](std::exception_ptr) {}));
  }

  // A coroutine that runs calls one after another. It starts at once, on
  // this executor: a handler that completes without suspending is answered
  // before `start_call` returns, with no step through the event loop. Once
  // its call has ended it waits for the next one (one runner at most waits),
  // so that calls made one after another need no new coroutine each. A
  // call's copy of the service keeps the method and its handler alive until
  // the call ends. The runner's cancellation signal reaches the call it runs.
  static asio::awaitable<void> run_calls(std::shared_ptr<ServerConnection> self, std::shared_ptr<Runner> runner,
                                         ServerCore::Call first) {
    std::optional<ServerCore::Call> call(std::move(first));
    while (call) {
      const std::int32_t id = call->stream;
      std::exception_ptr e;
      Reply reply;
      try {
        reply = co_await call->method->invoke(std::move(call->request), std::move(call->metadata), self->extensions_);
      } catch (...) {
        e = std::current_exception();
      }
      call.reset();
      self->call_done(id, e, std::move(reply));
      if (self->closed_ || !self->idle_runners_.empty()) break;
      // A cancelled call leaves the state cancelled; the next starts afresh.
      co_await asio::this_coro::reset_cancellation_state();
      self->idle_runners_.push_back(runner.get());
      co_await wait_for_call(*runner);
      call = std::move(runner->next);
      runner->next.reset();
    }
  }

  // Completes when `start_call` hands the runner a call, or when the
  // connection lets it go (no call then).
  static asio::awaitable<void> wait_for_call(Runner& runner) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&runner](auto handler) {
          // Constructed in place: this Asio's move assignment of the type
          // would wrap the handler in itself.
          asio::any_completion_handler<void()>(std::move(handler)).swap(runner.waiter);
        },
        asio::use_awaitable);
  }

  // Takes the waiting runners' handlers: resumed, they end.
  std::vector<asio::any_completion_handler<void()>> take_idle_runners() {
    std::vector<asio::any_completion_handler<void()>> out;
    for (Runner* r : idle_runners_) out.push_back(std::move(r->waiter));
    idle_runners_.clear();
    return out;
  }

  // Closes the connection when its client has not sent the connection
  // preface in time, or when it has stayed idle (nothing received, no call
  // running or waiting, no output pending) for too long.
  static asio::awaitable<void> watch(std::shared_ptr<ServerConnection> self) {
    using Clock = asio::steady_timer::clock_type;
    const auto& options = self->server_->options;
    const auto started = Clock::now();
    while (!self->closed_) {
      auto next = Clock::time_point::max();
      const auto now = Clock::now();
      if (options.preface_timeout && !self->core_.preface_received()) {
        if (now - started >= *options.preface_timeout) {
          log::debug(kLogConn, "closing connection: no connection preface in time");
          self->close();
          break;
        }
        next = std::min(next, started + *options.preface_timeout);
      }
      if (options.idle_timeout) {
        const bool busy = !self->calls_.empty() || !self->waiting_.empty() || self->pump_.writing();
        const auto idle_until = self->last_activity_ + *options.idle_timeout;
        if (busy) {
          next = std::min(next, now + *options.idle_timeout);
        } else if (now >= idle_until) {
          log::debug(kLogConn, "closing idle connection");
          self->close();
          break;
        } else {
          next = std::min(next, idle_until);
        }
      }
      self->watchdog_.expires_at(next);
      co_await self->watchdog_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  void call_done(std::int32_t id, std::exception_ptr e, Reply reply) {
    last_activity_ = asio::steady_timer::clock_type::now();
    call_nodes_.erase(calls_, id);
    if (closed_) return;
    if (e) {
      // Abandoned calls end here too; their stream is already gone and
      // `fail` does nothing. A handler that failed on its own is reset.
      if (core_.fail(id)) log::warn(kLogServer, "stream {}: the handler ended abnormally; the stream is reset", id);
    } else {
      core_.answer(id, std::move(reply));
    }
    after_events();
    kick();
  }

  void kick() { pump_.kick(shared_from_this()); }

  // detail::PumpOwner
  common::Result<void> collect_output(Bytes& out) override { return core_.collect_output(out); }
  void output_collected() override { after_events(); }
  void output_failed(std::string) override { close(); }
  void output_drained() override { maybe_close(); }
  bool connection_closed() const override { return closed_; }

  void maybe_close() {
    if (!closed_ && !pump_.writing() && !core_.wants_read() && !core_.wants_write()) {
      log::debug(kLogConn, "connection done");
      close();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    stream_->close();
    waiting_.clear();
    resume_reading_.cancel();
    watchdog_.cancel();
    // Waiting runners end, from the event loop.
    for (auto& resume : take_idle_runners()) {
      asio::post(serial_, [h = std::move(resume)]() mutable { std::move(h)(); });
    }
    // Every call still running is abandoned at its next suspension point.
    std::vector<std::shared_ptr<asio::cancellation_signal>> running;
    running.reserve(calls_.size());
    for (auto& [id, signal] : calls_) running.push_back(signal);
    for (auto& signal : running) signal->emit(asio::cancellation_type::terminal);
  }

  std::shared_ptr<Server::State> server_;
  // The connection's executor, which runs one handler at a time: a strand of
  // its own unless the server is single-threaded.
  asio::any_io_executor serial_;
  std::unique_ptr<ByteStream> stream_;
  Extensions extensions_;
  // The shared request budget this connection counts against, if any.
  RequestBudget* budget_;
  // The handle of whoever handed the connection in, if any.
  const ConnectionControl* control_;
  ServerCore core_;
  Bytes in_;
  std::size_t max_running_;
  std::size_t max_queued_output_;
  // Complete calls whose handlers have not started yet.
  std::deque<ServerCore::Call> waiting_;
  asio::steady_timer resume_reading_;
  asio::steady_timer watchdog_;
  asio::steady_timer::time_point last_activity_;
  bool reading_paused_ = false;
  detail::WritePump pump_;
  bool closed_ = false;
  bool in_after_events_ = false;
  bool after_events_again_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<asio::cancellation_signal>> calls_;
  detail::NodeReuse<decltype(calls_)> call_nodes_;
  // Runners waiting for a call (see `run_calls`).
  std::vector<Runner*> idle_runners_;
};

void Server::State::start_connection(IncomingConnection conn) {
  auto c = std::make_shared<ServerConnection>(shared_from_this(), std::move(conn));
  live.emplace(c.get(), c);
  count.fetch_add(1, std::memory_order_relaxed);
  c->start();
  if (stopping) c->shutdown();
}

void Server::State::connection_ended(ServerConnection* c) {
  live.erase(c);
  count.fetch_sub(1, std::memory_order_relaxed);
  if (stopping && live.empty()) all_closed.set();
}

void Server::State::do_stop() {
  if (stopping) return;
  stopping = true;
  log::debug(kLogServer, "graceful stop: {} open connection(s)", live.size());
  stop_event.set();
  for (auto& [ptr, weak] : live) {
    if (auto c = weak.lock()) c->shutdown();
  }
  if (live.empty()) all_closed.set();
}

Server::Server(asio::any_io_executor executor, std::shared_ptr<const Service> service, ServerOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(service), std::move(options))) {}

Server::~Server() = default;

namespace {
asio::awaitable<std::optional<common::Result<IncomingConnection>>> next_connection(ConnectionSource& source) {
  co_return co_await source.next();
}

asio::awaitable<void> serve_loop(std::shared_ptr<Server::State> st, ConnectionSource& source) {
  using namespace asio::experimental::awaitable_operators;
  unsigned failures = 0;
  while (!st->stopping) {
    auto r = co_await (next_connection(source) || st->stop_event.wait());
    if (r.index() == 1 || st->stopping) break;
    auto& res = std::get<0>(r);
    if (!res || !res->ok()) {
      log::debug(kLogServer, "accepting a connection failed: {}", res ? res->error().message() : "no result");
      // A source that fails over and over is polled at a calm pace.
      if (++failures >= 3) {
        asio::steady_timer t(st->serial, std::chrono::milliseconds(100));
        co_await (t.async_wait(asio::as_tuple(asio::use_awaitable)) || st->stop_event.wait());
      }
      continue;
    }
    failures = 0;
    st->start_connection(std::move(*res).value());
  }
  co_await st->all_closed.wait();
}
}  // namespace

asio::awaitable<void> Server::serve(ConnectionSource& source) {
  co_await asio::co_spawn(state_->serial, serve_loop(state_, source), asio::use_awaitable);
}

void Server::serve_connection(IncomingConnection connection) {
  auto st = state_;
  asio::post(st->serial, [st, c = std::make_shared<IncomingConnection>(std::move(connection))]() mutable {
    st->start_connection(std::move(*c));
  });
}

void Server::stop() {
  auto st = state_;
  asio::post(st->serial, [st] { st->do_stop(); });
}

std::size_t Server::connection_count() const { return state_->count.load(std::memory_order_relaxed); }

}  // namespace qorvane::rpc
