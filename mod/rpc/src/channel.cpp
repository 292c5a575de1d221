#include "qorvane/rpc/channel.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "event.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/rpc/server_core.hpp"

namespace qorvane::rpc {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLogClient = "rpc::client";
constexpr std::string_view kLogConn = "rpc::conn";
constexpr std::size_t kReadBufferSize = 64 * 1024;

// The channel's executor: a strand, or the given executor when single-threaded.
using Strand = asio::any_io_executor;
using DoneChannel = asio::experimental::channel<void(boost::system::error_code)>;

std::uint32_t read_be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

Code code_for_http_status(int status) {
  switch (status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    default:
      return Code::Unknown;
  }
}

Code code_for_reset(std::uint32_t error_code) {
  switch (error_code) {
    case http2::kRefusedStream:
      return Code::Unavailable;
    case http2::kCancel:
      return Code::Cancelled;
    case 0xb:
      return Code::ResourceExhausted;  // ENHANCE_YOUR_CALM
    case 0xc:
      return Code::PermissionDenied;  // INADEQUATE_SECURITY
    default:
      return Code::Internal;
  }
}

// "grpc-timeout": at most eight digits and a unit.
std::string grpc_timeout_text(std::chrono::milliseconds limit) {
  auto ms = std::max<std::int64_t>(0, limit.count());
  if (ms <= 99'999'999) return fmt::format("{}m", ms);
  auto secs = std::min<std::int64_t>(99'999'999, (ms + 999) / 1000);
  return fmt::format("{}S", secs);
}

bool is_status_header(std::string_view n) {
  return n == "grpc-status" || n == "grpc-message" || n == "grpc-status-details-bin";
}

// The status a header block carries, if it has "grpc-status".
std::optional<Status> status_from_block(const Metadata& block) {
  auto code_text = block.get("grpc-status");
  if (!code_text) return std::nullopt;
  std::int64_t value = -1;
  if (!code_text->empty() && code_text->size() <= 9 &&
      std::all_of(code_text->begin(), code_text->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    value = std::stoll(std::string(*code_text));
  }
  Code code = code_from_int(value);
  std::string message;
  if (auto m = block.get("grpc-message")) message = percent_decode_message(*m);
  std::string details;
  if (auto d = block.get_bin("grpc-status-details-bin")) details = std::move(*d);
  Metadata md;
  for (const auto& [name, v] : block) {
    if (!is_status_header(name)) md.append(name, v);
  }
  return Status(code, std::move(message), std::move(details), std::move(md));
}
}  // namespace

// One call in flight on a connection.
struct ClientCall {
  explicit ClientCall(const Strand& strand, std::size_t max) : done(strand, 1), max_message(max) {}

  DoneChannel done;
  std::size_t max_message;
  bool finished = false;
  bool got_head = false;
  int http_status = 0;
  Metadata head;
  std::optional<Metadata> trailers;
  std::optional<Status> failure;
  // Frame reader: the first message is kept, later ones are skipped.
  std::uint8_t prefix[kFramePrefixSize] = {};
  std::size_t prefix_len = 0;
  bool in_payload = false;
  std::size_t payload_len = 0;
  std::size_t payload_read = 0;
  bool have_first = false;
  Bytes first;
};

class ClientConnection final : public std::enable_shared_from_this<ClientConnection>, private http2::Events {
 public:
  ClientConnection(Strand strand, std::unique_ptr<ByteStream> stream, const ChannelOptions& options)
      : strand_(std::move(strand)),
        stream_(std::move(stream)),
        session_(http2::Role::Client, *this, options.http2),
        in_(kReadBufferSize),
        keepalive_interval_(options.keepalive_interval),
        keepalive_timeout_(options.keepalive_timeout),
        keepalive_while_idle_(options.keepalive_while_idle),
        keepalive_timer_(strand_) {}

  void start() {
    asio::co_spawn(strand_, read_loop(shared_from_this()), asio::detached);
    if (keepalive_interval_) asio::co_spawn(strand_, keepalive_loop(shared_from_this()), asio::detached);
    kick();
  }

  bool usable() const noexcept { return !closed_ && !goaway_; }

  // Sends a request; returns the stream id or a failure status.
  common::Result<std::int32_t, Status> start_call(const std::shared_ptr<ClientCall>& call,
                                                  const http2::Headers& headers, Bytes frame) {
    if (!usable()) return Status(Code::Unavailable, "connection closed");
    std::int32_t id = session_.submit_request(headers, true);
    if (id < 0) return Status(Code::Unavailable, "no stream can be opened on the connection");
    session_.send_data(id, std::move(frame), true);
    calls_.emplace(id, call);
    kick();
    return id;
  }

  // The caller gave up on the call: the stream is reset.
  void cancel_call(std::int32_t id) {
    if (calls_.erase(id) == 0) return;
    session_.reset_stream(id, http2::kCancel);
    kick();
  }

  void close(std::string_view reason) {
    if (closed_) return;
    closed_ = true;
    stream_->close();
    keepalive_timer_.cancel();
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [id, call] : calls) {
      if (!call->failure) call->failure = Status(Code::Unavailable, fmt::format("connection closed: {}", reason));
      finish(call);
    }
  }

 private:
  static asio::awaitable<void> read_loop(std::shared_ptr<ClientConnection> self) {
    while (!self->closed_) {
      IoResult r = co_await self->stream_->read_some(self->in_);
      if (self->closed_) break;
      self->in_read_ = true;
      if (r.ec) {
        log::debug(kLogConn, "connection ended: {}", r.ec.message());
        self->close(r.ec == asio::error::eof ? "end of stream" : r.ec.message());
      } else if (auto fed = self->session_.receive(std::span<const std::uint8_t>(self->in_.data(), r.bytes));
                 !fed.ok()) {
        self->close(fed.error().message());
      } else {
        self->kick();
      }
      self->in_read_ = false;
      // Callers resume only now, outside the session's callbacks.
      self->deliver();
    }
    self->deliver();
  }

  // Sends pending output: written at once while the stream takes it, the
  // rest by a write loop (unless one runs already).
  void kick() {
    if (writing_ || closed_) return;
    while (true) {
      out_.clear();
      if (auto r = session_.collect_output(out_); !r.ok()) {
        close(r.error().message());
        return;
      }
      if (out_.empty()) {
        maybe_close();
        return;
      }
      auto w = stream_->try_write(out_);
      if (!w) break;
      if (w->ec) {
        log::debug(kLogConn, "write failed: {}", w->ec.message());
        close(w->ec.message());
        return;
      }
      if (w->bytes < out_.size()) {
        out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(w->bytes));
        break;
      }
    }
    writing_ = true;
    asio::co_spawn(strand_, write_loop(shared_from_this()), asio::detached);
  }

  // PINGs the server at the configured pace; a PING left unanswered for the
  // time limit ends the connection.
  static asio::awaitable<void> keepalive_loop(std::shared_ptr<ClientConnection> self) {
    while (!self->closed_) {
      self->keepalive_timer_.expires_after(*self->keepalive_interval_);
      co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (!self->keepalive_while_idle_ && self->calls_.empty()) continue;
      self->ping_answered_ = false;
      self->session_.ping();
      self->kick();
      self->keepalive_timer_.expires_after(self->keepalive_timeout_);
      co_await self->keepalive_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      if (self->closed_) break;
      if (!self->ping_answered_) {
        log::debug(kLogConn, "keep-alive PING unanswered; closing the connection");
        self->close("keep-alive ping timed out");
        self->deliver();
        break;
      }
    }
  }

  void on_ping_ack() override {
    ping_answered_ = true;
    if (keepalive_interval_) keepalive_timer_.cancel();
  }

  static asio::awaitable<void> write_loop(std::shared_ptr<ClientConnection> self) {
    while (!self->out_.empty() && !self->closed_) {
      IoResult r = co_await self->stream_->write_all(self->out_);
      if (self->closed_) break;
      if (r.ec) {
        log::debug(kLogConn, "write failed: {}", r.ec.message());
        self->close(r.ec.message());
        break;
      }
      self->out_.clear();
      if (auto c = self->session_.collect_output(self->out_); !c.ok()) {
        self->close(c.error().message());
        break;
      }
    }
    self->writing_ = false;
    self->maybe_close();
  }

  void maybe_close() {
    if (!closed_ && !writing_ && !session_.wants_read() && !session_.wants_write()) close("session finished");
  }

  ClientCall* find(std::int32_t id) {
    auto it = calls_.find(id);
    return it == calls_.end() ? nullptr : it->second.get();
  }

  // Ends a call locally (the stream is reset) with `status`.
  void fail_call(std::int32_t id, ClientCall& call, Status status) {
    call.failure = std::move(status);
    auto keep = calls_[id];
    calls_.erase(id);
    session_.reset_stream(id, http2::kCancel);
    finish(keep);
  }

  // Marks a call finished; its caller is resumed by `deliver`, never from
  // inside the session (a caller may start the next call at once).
  void finish(const std::shared_ptr<ClientCall>& call) {
    if (call->finished) return;
    call->finished = true;
    finished_.push_back(call);
    if (!in_read_ && !deliver_posted_) {
      deliver_posted_ = true;
      asio::post(strand_, [self = shared_from_this()] {
        self->deliver_posted_ = false;
        self->deliver();
      });
    }
  }

  void deliver() {
    while (!finished_.empty()) {
      auto batch = std::move(finished_);
      finished_.clear();
      for (auto& call : batch) call->done.try_send(boost::system::error_code{});
    }
  }

  void on_headers(std::int32_t id, http2::HeaderKind kind, http2::Headers&& headers, bool end_stream) override {
    ClientCall* call = find(id);
    if (call == nullptr) return;
    Metadata block;
    int http_status = 0;
    for (auto& h : headers) {
      if (h.name == ":status") {
        http_status = std::atoi(h.value.c_str());
      } else if (!h.name.empty() && h.name[0] != ':') {
        block.append(h.name, std::move(h.value));
      }
    }
    if (kind == http2::HeaderKind::Response && !call->got_head) {
      call->got_head = true;
      call->http_status = http_status;
      if (end_stream) {
        call->trailers = std::move(block);  // a trailers-only answer
      } else {
        call->head = std::move(block);
      }
    } else {
      call->trailers = std::move(block);
    }
    (void)end_stream;
  }

  void on_data(std::int32_t id, std::span<const std::uint8_t> data) override {
    ClientCall* call = find(id);
    if (call == nullptr || call->failure) return;
    while (!data.empty()) {
      if (!call->in_payload) {
        std::size_t n = std::min(kFramePrefixSize - call->prefix_len, data.size());
        std::copy_n(data.begin(), n, call->prefix + call->prefix_len);
        call->prefix_len += n;
        data = data.subspan(n);
        if (call->prefix_len < kFramePrefixSize) return;
        std::uint8_t flag = call->prefix[0];
        std::uint32_t len = read_be32(call->prefix + 1);
        if (flag == 1) {
          fail_call(id, *call,
                    Status(Code::Internal,
                           "protocol error: received message with compressed-flag but no "
                           "grpc-encoding was specified"));
          return;
        }
        if (flag != 0) {
          fail_call(id, *call,
                    Status(Code::Internal, fmt::format("protocol error: received message with invalid compression "
                                                       "flag: {} (valid flags are 0 and 1), while receiving response",
                                                       flag)));
          return;
        }
        if (len > call->max_message) {
          fail_call(id, *call,
                    Status(Code::OutOfRange, fmt::format("Error, decoded message length too large: found {} bytes, "
                                                         "the limit is: {} bytes",
                                                         len, call->max_message)));
          return;
        }
        call->in_payload = true;
        call->payload_len = len;
        call->payload_read = 0;
        if (!call->have_first) call->first.reserve(len);
      }
      std::size_t n = std::min(call->payload_len - call->payload_read, data.size());
      if (!call->have_first)
        call->first.insert(call->first.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      call->payload_read += n;
      data = data.subspan(n);
      if (call->payload_read == call->payload_len) {
        call->have_first = true;
        call->in_payload = false;
        call->prefix_len = 0;
      }
    }
  }

  void on_end_stream(std::int32_t) override {}

  void on_stream_close(std::int32_t id, std::uint32_t error_code) override {
    auto it = calls_.find(id);
    if (it == calls_.end()) return;
    auto call = std::move(it->second);
    calls_.erase(it);
    if (!call->failure && !call->trailers) {
      if (error_code != http2::kNoError) {
        call->failure =
            Status(code_for_reset(error_code), fmt::format("stream reset by the server: error code {}", error_code));
      } else {
        call->failure = Status(Code::Internal, "server closed the stream without sending trailers");
      }
    }
    finish(call);
  }

  void on_goaway(std::int32_t, std::uint32_t error_code) override {
    log::debug(kLogConn, "server sent GOAWAY (error_code={}); new calls use a new connection", error_code);
    goaway_ = true;
  }

  Strand strand_;
  std::unique_ptr<ByteStream> stream_;
  http2::Session session_;
  Bytes in_;
  Bytes out_;
  bool writing_ = false;
  bool closed_ = false;
  bool goaway_ = false;
  bool in_read_ = false;
  bool deliver_posted_ = false;
  std::optional<std::chrono::milliseconds> keepalive_interval_;
  std::chrono::milliseconds keepalive_timeout_;
  bool keepalive_while_idle_;
  asio::steady_timer keepalive_timer_;
  bool ping_answered_ = false;
  std::unordered_map<std::int32_t, std::shared_ptr<ClientCall>> calls_;
  std::vector<std::shared_ptr<ClientCall>> finished_;
};

struct Channel::State : std::enable_shared_from_this<Channel::State> {
  State(asio::any_io_executor ex, Connector c, ChannelOptions o)
      : strand(o.single_threaded ? ex : asio::any_io_executor(asio::make_strand(ex))),
        connect(std::move(c)),
        options(std::move(o)) {}

  ~State() {
    if (current) {
      asio::post(strand, [c = std::move(current)] { c->close("channel dropped"); });
    }
  }

  struct Attempt {
    explicit Attempt(const Strand& s) : done(s) {}
    detail::Event done;
    std::shared_ptr<ClientConnection> connection;
    std::optional<std::string> error;
  };

  Strand strand;
  Connector connect;
  ChannelOptions options;
  std::shared_ptr<ClientConnection> current;
  std::shared_ptr<Attempt> attempt;
};

namespace {

using ConnResult = common::Result<std::shared_ptr<ClientConnection>>;

asio::awaitable<std::optional<common::Result<std::unique_ptr<ByteStream>>>> run_connector(Connector connect) {
  co_return co_await connect();
}

// The channel's connection, opening one when there is no usable one.
// Concurrent callers share one attempt. Runs on the channel's strand.
asio::awaitable<ConnResult> get_connection(std::shared_ptr<Channel::State> st) {
  if (st->current && st->current->usable()) co_return st->current;
  if (auto attempt = st->attempt) {
    co_await attempt->done.wait();
    if (attempt->connection) co_return attempt->connection;
    co_return common::Error(*attempt->error);
  }
  auto attempt = std::make_shared<Channel::State::Attempt>(st->strand);
  st->attempt = attempt;
  std::optional<common::Result<std::unique_ptr<ByteStream>>> opened;
  if (st->options.connect_timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(st->strand, *st->options.connect_timeout);
    auto r = co_await (run_connector(st->connect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 0) opened = std::move(std::get<0>(r));
  } else {
    opened = co_await run_connector(st->connect);
  }
  if (!opened) {
    attempt->error = "connection timed out";
  } else if (!opened->ok()) {
    attempt->error = opened->error().chain_text();
  } else {
    auto conn = std::make_shared<ClientConnection>(st->strand, std::move(*opened).value(), st->options);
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

struct CallOutcome {
  std::optional<UnaryReply> reply;
  Status status;
};

CallOutcome outcome_of(ClientCall& call) {
  if (call.failure) return {std::nullopt, std::move(*call.failure)};
  Metadata trailers = call.trailers ? std::move(*call.trailers) : Metadata{};
  if (auto st = status_from_block(trailers)) {
    if (!st->is_ok()) return {std::nullopt, std::move(*st)};
  } else {
    if (call.http_status != 200) {
      return {std::nullopt,
              Status(code_for_http_status(call.http_status), fmt::format("HTTP status code {}", call.http_status))};
    }
    return {std::nullopt, Status(Code::Unknown, "response ended without a gRPC status")};
  }
  if (call.in_payload || call.prefix_len > 0)
    return {std::nullopt, Status(Code::Internal, "Unexpected EOF decoding stream.")};
  if (!call.have_first) return {std::nullopt, Status(Code::Internal, "Missing response message.")};
  UnaryReply reply;
  reply.metadata = std::move(call.head);
  for (auto& [name, value] : trailers) {
    if (!is_status_header(name)) reply.metadata.append(name, std::move(value));
  }
  reply.message = std::move(call.first);
  return {std::move(reply), Status()};
}

asio::awaitable<CallOutcome> unary_impl(std::shared_ptr<Channel::State> st, std::string path, Bytes frame,
                                        Metadata metadata) {
  // Caller metadata that cannot travel as a header is refused, not dropped.
  for (const auto& [name, value] : metadata) {
    if (!is_valid_metadata_name(name) || !is_valid_metadata_value(value)) {
      co_return CallOutcome{std::nullopt, Status(Code::Internal, fmt::format("invalid metadata entry: {}", name))};
    }
  }
  // The usual case, a connection that is up, needs no suspension. (Kept
  // out of one expression with the co_await: GCC 12 mishandles temporaries
  // there.)
  std::shared_ptr<ClientConnection> up;
  if (st->current && st->current->usable()) up = st->current;
  ConnResult conn = common::Error("no connection");
  if (up) {
    conn = std::move(up);
  } else {
    conn = co_await get_connection(st);
  }
  if (!conn.ok()) {
    co_return CallOutcome{std::nullopt,
                          Status(Code::Unknown, fmt::format("Service was not ready: {}", conn.error().message()))};
  }
  const ChannelOptions& opt = st->options;
  http2::Headers headers;
  headers.reserve(8 + metadata.size());
  headers.push_back({":method", "POST"});
  headers.push_back({":scheme", opt.scheme});
  headers.push_back({":path", std::move(path)});
  headers.push_back({":authority", opt.authority});
  headers.push_back({"te", "trailers"});
  headers.push_back({"content-type", "application/grpc"});
  if (opt.request_timeout) headers.push_back({"grpc-timeout", grpc_timeout_text(*opt.request_timeout)});
  std::size_t first_md = headers.size();
  append_metadata_headers(headers, metadata);
  for (std::size_t i = first_md; i < headers.size(); ++i) {
    if (headers[i].name == "authorization" || headers[i].name == "cookie") headers[i].never_index = true;
  }

  auto call = std::make_shared<ClientCall>(st->strand, opt.max_receive_message_size);
  auto started = conn.value()->start_call(call, headers, std::move(frame));
  if (!started.ok()) co_return CallOutcome{std::nullopt, std::move(started).error()};
  const std::int32_t id = started.value();

  // Whatever ends this wait early (the caller's cancellation, the time
  // limit) resets the stream.
  struct Guard {
    std::shared_ptr<ClientConnection> conn;
    std::shared_ptr<ClientCall> call;
    std::int32_t id;
    ~Guard() {
      if (!call->finished) conn->cancel_call(id);
    }
  } guard{conn.value(), call, id};

  if (opt.request_timeout) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(st->strand, *opt.request_timeout);
    auto r = co_await (call->done.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                       timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (r.index() == 1 && !call->finished)
      co_return CallOutcome{std::nullopt, Status(Code::DeadlineExceeded, "Timeout expired")};
  } else {
    (void)co_await call->done.async_receive(asio::as_tuple(asio::use_awaitable));
  }
  co_return outcome_of(*call);
}

asio::awaitable<std::optional<std::string>> ready_impl(std::shared_ptr<Channel::State> st) {
  auto conn = co_await get_connection(st);
  if (conn.ok()) co_return std::nullopt;
  co_return conn.error().message();
}

}  // namespace

Channel::Channel(asio::any_io_executor executor, Connector connect, ChannelOptions options)
    : state_(std::make_shared<State>(std::move(executor), std::move(connect), std::move(options))) {}

Channel::~Channel() = default;

asio::awaitable<common::Result<UnaryReply, Status>> Channel::unary(std::string path, Bytes frame, Metadata metadata) {
  auto st = state_;
  auto ex = co_await asio::this_coro::executor;
  CallOutcome out;
  if (ex == st->strand) {
    // The caller runs on the channel's strand already: no hop.
    out = co_await unary_impl(st, std::move(path), std::move(frame), std::move(metadata));
  } else {
    out = co_await asio::co_spawn(st->strand, unary_impl(st, std::move(path), std::move(frame), std::move(metadata)),
                                  asio::use_awaitable);
  }
  if (out.reply) co_return std::move(*out.reply);
  co_return std::move(out.status);
}

asio::any_io_executor Channel::get_executor() const { return state_->strand; }

asio::awaitable<common::Result<void>> Channel::ready() {
  auto err = co_await asio::co_spawn(state_->strand, ready_impl(state_), asio::use_awaitable);
  if (err) co_return common::Error(*err);
  co_return common::Result<void>{};
}

void Channel::close() const {
  auto st = state_;
  asio::post(st->strand, [st] {
    if (st->current) {
      st->current->close("channel closed");
      st->current.reset();
    }
  });
}

const ChannelOptions& Channel::options() const noexcept { return state_->options; }

}  // namespace qorvane::rpc
