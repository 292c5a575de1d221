#include "qorvane/rpc/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "event.hpp"
#include "header_list.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/rpc/client_core.hpp"
#include "qorvane/rpc/node_reuse.hpp"
#include "write_pump.hpp"

namespace qorvane::rpc {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogClient = "rpc::client";
constexpr std::string_view kLogConn = "rpc::conn";
constexpr std::size_t kReadBufferSize = 64 * 1024;

// The channel's executor runs one handler at a time: a strand, or the given
// executor when that is single-threaded.
using SerialExecutor = asio::any_io_executor;
using CallResult = common::Result<UnaryReply, Status>;

// "grpc-timeout": at most eight digits and a unit.
std::string grpc_timeout_text(std::chrono::milliseconds limit) {
  auto ms = std::max<std::int64_t>(0, limit.count());
  if (ms <= 99'999'999) return fmt::format("{}m", ms);
  auto secs = std::min<std::int64_t>(99'999'999, (ms + 999) / 1000);
  return fmt::format("{}S", secs);
}
}  // namespace

// One call in flight on a connection, as its caller waits for it. Every
// member is used on the channel's executor.
struct ClientCall {
  explicit ClientCall(SerialExecutor ex) : ex(std::move(ex)) {}

  SerialExecutor ex;
  bool finished = false;
  std::optional<UnaryOutcome> outcome;
  // The caller, while it waits (`wait_outcome`), and what may cancel its wait.
  asio::any_completion_handler<void()> waiter;
  asio::cancellation_slot waiter_slot;

  // Resumes the waiting caller before returning, on this executor: no step
  // through the event loop between an answer's arrival and its caller.
  void wake() {
    if (!waiter) return;
    auto h = take_waiter();
    std::move(h)();
  }

  // The wait was cancelled: the caller resumes from the event loop. Called
  // from the slot's own handler, which stays in place (the caller's
  // resumption clears the slot).
  void cancel_wait() {
    if (!waiter) return;
    waiter_slot = {};
    asio::post(ex, [h = std::move(waiter)]() mutable { std::move(h)(); });
  }

  // Takes the waiting caller's handler without resuming it (its event loop
  // has ended); destroying the handler lets the caller go.
  asio::any_completion_handler<void()> drop_waiter() {
    if (!waiter) return {};
    return take_waiter();
  }

 private:
  asio::any_completion_handler<void()> take_waiter() {
    if (waiter_slot.is_connected()) waiter_slot.clear();
    waiter_slot = {};
    return std::move(waiter);
  }
};

// Completes when the call's caller is woken (`ClientCall::wake`), or when
// the wait is cancelled.
template <class Token>
auto wait_outcome(ClientCall& call, Token&& token) {
  return asio::async_initiate<Token, void()>(
      [&call](auto handler) {
        // Constructed in place: this Asio's move assignment of the type
        // would wrap the handler in itself.
        asio::any_completion_handler<void()>(std::move(handler)).swap(call.waiter);
        // The stored handler forwards the caller's cancellation to its own slot.
        call.waiter_slot = call.waiter.get_cancellation_slot();
        if (call.waiter_slot.is_connected()) {
          call.waiter_slot.assign([&call](asio::cancellation_type) { call.cancel_wait(); });
        }
      },
      token);
}

// The I/O of one client connection: a read loop feeding the protocol core,
// the write pump, and keep-alive PINGs, all on the channel's executor.
class ClientConnection final : public std::enable_shared_from_this<ClientConnection>, private detail::PumpOwner {
 public:
  ClientConnection(SerialExecutor ex, std::unique_ptr<ByteStream> stream, const ChannelOptions& options)
      : ex_(std::move(ex)),
        stream_(std::move(stream)),
        core_(options.http2),
        in_(std::make_unique_for_overwrite<std::uint8_t[]>(kReadBufferSize)),
        keepalive_interval_(options.keepalive_interval),
        keepalive_timeout_(options.keepalive_timeout),
        keepalive_while_idle_(options.keepalive_while_idle),
        keepalive_timer_(ex_),
        pump_(*this, *stream_, ex_) {}

  void start() {
    asio::co_spawn(ex_, read_loop(shared_from_this()), asio::detached);
    if (keepalive_interval_) asio::co_spawn(ex_, keepalive_loop(shared_from_this()), asio::detached);
    kick();
  }

  bool usable() const noexcept { return !closed_ && !core_.goaway_received(); }

  // Sends a request; returns the stream id or a failure status.
  common::Result<std::int32_t, Status> start_call(const std::shared_ptr<ClientCall>& call,
                                                  http2::HeaderViews headers, Bytes frame, std::size_t max_message) {
    if (!usable()) return Status(Code::Unavailable, "connection closed");
    auto id = core_.start_call(headers, std::move(frame), max_message);
    if (!id.ok()) return id;
    auto [it, fresh] = call_nodes_.try_emplace(calls_, id.value());
    if (fresh) it->second = call;
    kick();
    return id;
  }

  // The caller gave up on the call: the stream is reset.
  void cancel_call(std::int32_t id) {
    if (call_nodes_.erase(calls_, id) == 0) return;
    core_.cancel_call(id);
    kick();
  }

  void close(std::string_view reason) { end(reason, false); }

  // Ends the connection and throws away what it still has queued for the
  // peer (see ByteStream::abort): a request it held never arrives later.
  void abort(std::string_view reason) { end(reason, true); }

 private:
  void end(std::string_view reason, bool abort) {
    if (closed_) return;
    closed_ = true;
    if (abort) {
      stream_->abort();
    } else {
      stream_->close();
    }
    keepalive_timer_.cancel();
    core_.fail_all(Status(Code::Unavailable, fmt::format("connection closed: {}", reason)));
    collect_finished();
  }

  static asio::awaitable<void> read_loop(std::shared_ptr<ClientConnection> self) {
    // Callers still waiting when this frame goes without ending (its event
    // loop was shut down under it) are let go: each holds its connection.
    struct LetGo {
      ClientConnection& c;
      ~LetGo() { c.drop_waiters(); }
    } let_go{*self};
    while (!self->closed_) {
      IoResult r = co_await self->stream_->read_some(std::span<std::uint8_t>(self->in_.get(), kReadBufferSize));
      if (self->closed_) break;
      self->in_read_ = true;
      bool fed_ok = false;
      if (r.ec) {
        log::debug(kLogConn, "connection ended: {}", r.ec.message());
        self->close(r.ec == asio::error::eof ? "end of stream" : r.ec.message());
      } else if (auto fed = self->core_.receive(std::span<const std::uint8_t>(self->in_.get(), r.bytes));
                 !fed.ok()) {
        self->close(fed.error().message());
      } else {
        if (self->core_.take_ping_ack()) {
          self->ping_answered_ = true;
          if (self->keepalive_interval_) self->keepalive_timer_.cancel();
        }
        self->collect_finished();
        fed_ok = true;
      }
      self->in_read_ = false;
      // Callers resume only now, outside the session's callbacks. What the
      // session has to send in return (acknowledgements, window) goes out
      // after them, with the requests they make at once. An answer alone
      // asks for nothing in return: the pump is left alone then (the
      // callers' outcomes were taken above), unless the session is done.
      self->deliver();
      if (fed_ok && (self->core_.wants_write() || !self->core_.wants_read())) self->kick();
    }
    self->deliver();
  }

  void kick() { pump_.kick(shared_from_this()); }

  // detail::PumpOwner
  common::Result<void> collect_output(Bytes& out) override { return core_.collect_output(out); }
  void output_collected() override { collect_finished(); }
  void output_failed(std::string reason) override { close(reason); }
  void output_drained() override { maybe_close(); }
  bool connection_closed() const override { return closed_; }

  // PINGs the server at the configured pace; a PING left unanswered for the
  // time limit ends the connection.
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<ClientConnection> self) {
    while (!self->closed_) {
      self->keepalive_timer_.expires_after(*self->keepalive_interval_);
      co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (!self->keepalive_while_idle_ && self->calls_.empty()) continue;
      self->ping_answered_ = false;
      self->core_.ping();
      self->kick();
      self->keepalive_timer_.expires_after(self->keepalive_timeout_);
      co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (!self->ping_answered_) {
        // The peer is out of reach: what is queued for it must not arrive later.
        log::debug(kLogConn, "keep-alive PING unanswered; aborting the connection");
        self->abort("keep-alive ping timed out");
        self->deliver();
        break;
      }
    }
  }

  void maybe_close() {
    if (!closed_ && !pump_.writing() && !core_.wants_read() && !core_.wants_write()) close("session finished");
  }

  // Hands the outcomes of calls that ended to their callers.
  void collect_finished() {
    core_.take_finished(ended_);
    for (auto& f : ended_) {
      auto it = calls_.find(f.stream);
      if (it == calls_.end()) continue;
      auto call = std::move(it->second);
      call_nodes_.erase(calls_, it);
      call->outcome = std::move(f.outcome);
      finish(call);
    }
    ended_.clear();
  }

  // Marks a call finished; its caller is resumed by `deliver`, never from
  // inside the session (a caller may start the next call at once).
  void finish(const std::shared_ptr<ClientCall>& call) {
    if (call->finished) return;
    call->finished = true;
    finished_.push_back(call);
    if (!in_read_ && !deliver_posted_) {
      deliver_posted_ = true;
      asio::post(ex_, [self = shared_from_this()] {
        self->deliver_posted_ = false;
        self->deliver();
      });
    }
  }

  void drop_waiters() {
    // Gathered first: a caller's frame may go at once when its waiter does,
    // and its guard then cancels its call (which changes `calls_`).
    std::vector<asio::any_completion_handler<void()>> dropped;
    for (auto& [id, call] : calls_) dropped.push_back(call->drop_waiter());
    for (auto& call : finished_) dropped.push_back(call->drop_waiter());
    for (auto& call : delivering_) dropped.push_back(call->drop_waiter());
  }

  void deliver() {
    // A caller resumed here may make calls of its own; their outcomes are
    // delivered by this pass, never by a nested one.
    if (delivering_now_) return;
    delivering_now_ = true;
    struct Reset {
      bool& flag;
      ~Reset() { flag = false; }
    } reset{delivering_now_};
    while (!finished_.empty()) {
      // The two vectors trade places (and keep their room).
      delivering_.clear();
      delivering_.swap(finished_);
      for (auto& call : delivering_) call->wake();
    }
    delivering_.clear();
  }

  SerialExecutor ex_;
  std::unique_ptr<ByteStream> stream_;
  ClientCore core_;
  // Not zero-filled: a page of it is touched only once a read reaches it
  // (a short-lived client reads a few hundred bytes).
  std::unique_ptr<std::uint8_t[]> in_;
  bool closed_ = false;
  bool in_read_ = false;
  bool deliver_posted_ = false;
  bool delivering_now_ = false;
  std::optional<std::chrono::milliseconds> keepalive_interval_;
  std::chrono::milliseconds keepalive_timeout_;
  bool keepalive_while_idle_;
  asio::steady_timer keepalive_timer_;
  bool ping_answered_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<ClientCall>> calls_;
  detail::NodeReuse<decltype(calls_)> call_nodes_;
  // Outcomes taken from the core (kept for its room).
  std::vector<ClientCore::Finished> ended_;
  std::vector<std::shared_ptr<ClientCall>> finished_;
  std::vector<std::shared_ptr<ClientCall>> delivering_;
  detail::WritePump pump_;
};

struct Channel::State : std::enable_shared_from_this<Channel::State> {
  State(asio::any_io_executor ex, Connector c, ChannelOptions o)
      : serial(o.single_threaded ? ex : asio::any_io_executor(asio::make_strand(ex))),
        connect(std::move(c)),
        options(std::move(o)) {}

  ~State() {
    if (current) {
      asio::post(serial, [c = std::move(current)] { c->close("channel dropped"); });
    }
  }

  struct Attempt {
    explicit Attempt(const SerialExecutor& s) : done(s) {}
    detail::Event done;
    std::shared_ptr<ClientConnection> connection;
    std::optional<std::string> error;
    // The channel was aborted while this attempt ran: its connection is not used.
    bool dropped = false;
  };

  // Runs one handler at a time (see SerialExecutor).
  SerialExecutor serial;
  Connector connect;
  ChannelOptions options;
  std::shared_ptr<ClientConnection> current;
  std::shared_ptr<Attempt> attempt;
  // Set by `Channel::abort` and `Channel::drop` (read from any thread).
  std::atomic<bool> aborted{false};
  // Set by `Channel::drop` (read from any thread).
  std::atomic<bool> dropped{false};
};

namespace {

using ConnResult = common::Result<std::shared_ptr<ClientConnection>>;

constexpr const char* kAbortedText = "channel aborted";
// What a call on an aborted channel ends with, as one in flight at the abort does.
constexpr const char* kAbortedCallText = "connection closed: channel aborted";

asio::awaitable<std::optional<common::Result<std::unique_ptr<ByteStream>>>> run_connector(Connector connect) {
  co_return co_await connect();
}

// The channel's connection, opening one when there is no usable one.
// Concurrent callers share one attempt. Runs on the channel's executor.
asio::awaitable<ConnResult> get_connection(std::shared_ptr<Channel::State> st) {
  if (st->current && st->current->usable()) co_return st->current;
  // A channel dropped for good opens no connection again: its connection was
  // made over routes that no longer hold, and one it opened now, for a call
  // on a copy of it, would be made over whatever routes stand at that moment
  // (a tunnel going away among them), out of reach of any later drop.
  if (st->dropped.load(std::memory_order_relaxed)) co_return common::Error(kAbortedText);
  if (auto attempt = st->attempt) {
    co_await attempt->done.wait();
    if (attempt->connection) co_return attempt->connection;
    co_return common::Error(*attempt->error);
  }
  auto attempt = std::make_shared<Channel::State::Attempt>(st->serial);
  st->attempt = attempt;
  std::optional<common::Result<std::unique_ptr<ByteStream>>> opened;
  if (st->options.connect_timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(st->serial, *st->options.connect_timeout);
    auto r = co_await (run_connector(st->connect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) opened = std::move(std::get<0>(r));
  } else {
    opened = co_await run_connector(st->connect);
  }
  if (!opened) {
    attempt->error = "connection timed out";
  } else if (!opened->ok()) {
    attempt->error = opened->error().chain_text();
  } else if (attempt->dropped) {
    opened->value()->abort();
    attempt->error = "connection dropped while it was opening";
  } else {
    auto conn = std::make_shared<ClientConnection>(st->serial, std::move(*opened).value(), st->options);
    conn->start();
    st->current = conn;
    attempt->connection = conn;
  }
  st->attempt.reset();
  attempt->done.set();
  if (attempt->connection) co_return attempt->connection;
  log::debug(kLogClient, "opening the channel's connection failed: {}", *attempt->error);
  co_return common::Error(*attempt->error);
}

CallResult outcome_of(ClientCall& call) {
  if (!call.outcome) return Status(Code::Internal, "the call ended without an outcome");
  return std::move(*call.outcome);
}

// Caller metadata that cannot travel as a header is refused, not dropped.
std::optional<Status> invalid_metadata(const Metadata& metadata) {
  for (const auto& [name, value] : metadata) {
    if (!is_valid_metadata_name(name) || !is_valid_metadata_value(value)) {
      return Status(Code::Internal, fmt::format("invalid metadata entry: {}", name));
    }
  }
  return std::nullopt;
}

// A call that ended before its request was sent.
UnaryCall ended_call(std::shared_ptr<ClientCall> call, Status status) {
  call->finished = true;
  call->outcome = std::move(status);
  return UnaryCall(nullptr, std::move(call), 0);
}

// Sends a request with valid metadata on `conn`. Runs on the channel's executor.
UnaryCall send_unary(const Channel::State& st, std::shared_ptr<ClientConnection> conn, std::string_view path,
                     Bytes frame, const Metadata& metadata) {
  const ChannelOptions& opt = st.options;
  // The fields refer to the path, the options and the metadata, which
  // outlive the request's submission (the session copies them).
  HeaderList headers;
  headers.push_back({":method", "POST"});
  headers.push_back({":scheme", opt.scheme});
  headers.push_back({":path", path});
  headers.push_back({":authority", opt.authority});
  headers.push_back({"te", "trailers"});
  headers.push_back({"content-type", "application/grpc"});
  std::string timeout;
  if (opt.request_timeout) {
    timeout = grpc_timeout_text(*opt.request_timeout);
    headers.push_back({"grpc-timeout", timeout});
  }
  std::size_t first_md = headers.size();
  append_metadata_headers(headers, metadata);
  for (std::size_t i = first_md; i < headers.size(); ++i) {
    if (headers[i].name == "authorization" || headers[i].name == "cookie") headers[i].never_index = true;
  }

  auto call = std::make_shared<ClientCall>(st.serial);
  auto started = conn->start_call(call, views(headers), std::move(frame), opt.max_receive_message_size);
  if (!started.ok()) return ended_call(std::move(call), std::move(started).error());
  return UnaryCall(std::move(conn), std::move(call), started.value());
}

asio::awaitable<CallResult> unary_on(std::shared_ptr<Channel::State> st, std::string path, Bytes frame,
                                     Metadata metadata);

// `work` on the channel's executor, for a caller on another one, with the
// caller's cancellation handed on. co_spawn's own hand-over posts a pointer
// into the caller's cancellation slot to the channel's executor, where it may
// run after the work has ended and the slot was freed; here the hand-over
// holds what it signals, and runs on the channel's executor only while the
// work is under way there. A caller that cannot be cancelled needs none. The
// work leaves its result in the caller's frame, which outlives it: the caller
// resumes only once the work has ended, cancelled or not. (One type of work
// for every caller keeps a single copy of co_spawn's machinery in each
// program.)
asio::awaitable<void> on_serial(asio::any_io_executor serial, asio::awaitable<void> work) {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot caller = state.slot();
  if (!caller.is_connected()) {
    asio::cancellation_slot none;
    co_await asio::co_spawn(serial, std::move(work), asio::bind_cancellation_slot(none, asio::use_awaitable));
    co_return;
  }
  struct HandOver {
    asio::cancellation_signal signal;
    bool over = false;  // on `serial` only
  };
  auto hand_over = std::make_shared<HandOver>();
  caller.assign([hand_over, serial](asio::cancellation_type_t type) {
    asio::dispatch(serial, [hand_over, type] {
      if (!hand_over->over) hand_over->signal.emit(type);
    });
  });
  struct Unhook {
    asio::cancellation_slot slot;
    ~Unhook() { slot.clear(); }
  } unhook{caller};
  auto run = [](std::shared_ptr<HandOver> h, asio::awaitable<void> w) -> asio::awaitable<void> {
    struct Over {
      HandOver& h;
      ~Over() { h.over = true; }
    } over{*h};
    co_await std::move(w);
  };
  auto slot = hand_over->signal.slot();
  co_await asio::co_spawn(serial, run(hand_over, std::move(work)),
                          asio::bind_cancellation_slot(slot, asio::use_awaitable));
}

// The call on the channel's executor, for a caller on another one.
asio::awaitable<void> unary_hop(std::shared_ptr<Channel::State> st, std::string path, Bytes frame, Metadata metadata,
                                std::optional<CallResult>& out) {
  out = co_await unary_on(std::move(st), std::move(path), std::move(frame), std::move(metadata));
}

asio::awaitable<CallResult> unary_on(std::shared_ptr<Channel::State> st, std::string path, Bytes frame,
                                     Metadata metadata) {
  auto ex = co_await asio::this_coro::executor;
  if (ex != st->serial) {
    std::optional<CallResult> out;
    auto serial = st->serial;
    auto hop = unary_hop(st, std::move(path), std::move(frame), std::move(metadata), out);
    co_await on_serial(std::move(serial), std::move(hop));
    co_return std::move(*out);
  }
  if (auto refused = invalid_metadata(metadata)) co_return std::move(*refused);
  // The usual case, a connection that is up, needs no suspension.
  std::shared_ptr<ClientConnection> conn;
  if (st->current && st->current->usable()) conn = st->current;
  if (!conn) {
    if (st->dropped.load(std::memory_order_relaxed)) co_return Status(Code::Unavailable, kAbortedCallText);
    ConnResult opened = co_await get_connection(st);
    if (!opened.ok()) co_return Status(Code::Unknown, fmt::format("Service was not ready: {}", opened.error().message()));
    conn = std::move(opened).value();
  }
  UnaryCall call = send_unary(*st, std::move(conn), path, std::move(frame), metadata);

  // Whatever ends this wait early (the caller's cancellation, the time
  // limit) resets the stream. A call that ended already (its connection
  // failed at once) needs no wait.
  if (const auto& limit = st->options.request_timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(st->serial, *limit);
    if (!call.finished()) {
      auto r = co_await (call.ended() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
      if (r.index() == 1 && !call.finished()) co_return Status(Code::DeadlineExceeded, "Timeout expired");
    }
  } else if (!call.finished()) {
    co_await call.ended();
  }
  co_return call.take_outcome();
}

// The channel's connection, opened if need be; `error` says why there is none.
// Runs on the channel's executor.
asio::awaitable<void> ready_impl(std::shared_ptr<Channel::State> st, std::optional<std::string>& error) {
  auto conn = co_await get_connection(std::move(st));
  if (!conn.ok()) error = conn.error().message();
}

}  // namespace

Channel::Channel(asio::any_io_executor executor, Connector connect, ChannelOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(connect), std::move(options))) {}

Channel::~Channel() = default;

// A caller on the channel's executor makes its call without a hop.
asio::awaitable<common::Result<UnaryReply, Status>> Channel::unary(std::string path, Bytes frame, Metadata metadata) {
  return unary_on(state_, std::move(path), std::move(frame), std::move(metadata));
}

std::optional<UnaryCall> Channel::start_unary(const asio::any_io_executor& current, std::string_view path,
                                              Bytes& frame, const Metadata& metadata) const {
  const State& st = *state_;
  if (st.options.request_timeout || !st.current || !st.current->usable() || current != st.serial) {
    return std::nullopt;
  }
  if (auto refused = invalid_metadata(metadata)) {
    return ended_call(std::make_shared<ClientCall>(st.serial), std::move(*refused));
  }
  return send_unary(st, st.current, path, std::move(frame), metadata);
}

UnaryCall::UnaryCall(std::shared_ptr<ClientConnection> conn, std::shared_ptr<ClientCall> call,
                     std::int32_t id) noexcept
    : conn_(std::move(conn)), call_(std::move(call)), id_(id) {}

UnaryCall::~UnaryCall() { give_up(); }

bool UnaryCall::finished() const noexcept { return call_->finished; }

asio::awaitable<void> UnaryCall::ended() const { return wait_outcome(*call_, asio::use_awaitable); }

common::Result<UnaryReply, Status> UnaryCall::take_outcome() {
  CallResult out = outcome_of(*call_);
  give_up();
  return out;
}

void UnaryCall::give_up() noexcept {
  // A moved-from call has nothing to give up.
  if (conn_ && call_ && !call_->finished) conn_->cancel_call(id_);
  conn_.reset();
}

asio::any_io_executor Channel::get_executor() const { return state_->serial; }

// A caller on the channel's executor opens the connection without a hop.
asio::awaitable<common::Result<void>> Channel::ready() {
  auto ex = co_await asio::this_coro::executor;
  std::optional<std::string> err;
  auto work = ready_impl(state_, err);
  if (ex == state_->serial) {
    co_await std::move(work);
  } else {
    auto serial = state_->serial;
    co_await on_serial(std::move(serial), std::move(work));
  }
  if (err) co_return common::Error(*err);
  co_return common::Result<void>{};
}

void Channel::close() const {
  auto st = state_;
  asio::post(st->serial, [st] {
    if (st->current) {
      st->current->close("channel closed");
      st->current.reset();
    }
  });
}

namespace {

void abort_state(std::shared_ptr<Channel::State> st, bool for_good) {
  // Set before the abort's own work is posted: a call that follows it on
  // the channel's executor finds the channel dropped.
  if (for_good) st->dropped.store(true, std::memory_order_relaxed);
  st->aborted.store(true, std::memory_order_relaxed);
  asio::post(st->serial, [st] {
    if (st->attempt) st->attempt->dropped = true;
    if (st->current) {
      st->current->abort(kAbortedText);
      st->current.reset();
    }
  });
}

}  // namespace

void Channel::abort() const { abort_state(state_, false); }

void Channel::drop() const { abort_state(state_, true); }

void Channel::Weak::abort() const {
  if (auto st = state_.lock()) abort_state(std::move(st), false);
}

void Channel::Weak::drop() const {
  if (auto st = state_.lock()) abort_state(std::move(st), true);
}

bool Channel::aborted() const noexcept { return state_->aborted.load(std::memory_order_relaxed); }

const ChannelOptions& Channel::options() const noexcept { return state_->options; }

}  // namespace qorvane::rpc
