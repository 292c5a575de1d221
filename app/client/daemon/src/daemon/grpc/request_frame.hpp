#pragma once
// The frame most local handlers run in: a request line before the work, a
// response line or an error line after it.
//
//   co_return co_await handle_rpc<StatusResponse>("status", std::move(request), body);
//
// `body` takes the request message and yields the response message or the
// status to answer with.

#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "qorvane/common/error.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/proto/codec.hpp"
#include "qorvane/rpc/run_to_completion.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::clientd::grpc {

inline constexpr std::string_view kLogGrpc = "qorvane_clientd::daemon::grpc";

template <class Resp>
using BodyResult = common::Result<Resp, rpc::Status>;

// The longest request text a log line shows; a longer one is cut there and
// its length is given.
inline constexpr std::size_t MAX_LOGGED_REQUEST = 2048;

// Cuts `text` after `from` at the cap (not inside a character) and gives the
// length of that part in all.
inline void cap_for_log(std::string& text, std::size_t from = 0) {
  if (text.size() - from <= MAX_LOGGED_REQUEST) return;
  const std::size_t whole = text.size() - from;
  std::size_t cut = from + MAX_LOGGED_REQUEST;
  while (cut > from && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  text.resize(cut);
  fmt::format_to(std::back_inserter(text), "... ({} bytes in all)", whole);
}

namespace detail {
// The message of a request or response line, built in a buffer of the calling
// thread that keeps its room from line to line (a very long text gives it
// back), so that the lines of a call allocate nothing. One at a time per thread.
class LineText {
 public:
  LineText() : text_(buffer()) { text_.clear(); }
  ~LineText() {
    if (text_.capacity() > kKeepCapacity) std::string().swap(text_);
  }
  LineText(const LineText&) = delete;
  LineText& operator=(const LineText&) = delete;

  std::string& get() noexcept { return text_; }

 private:
  static constexpr std::size_t kKeepCapacity = 16 * 1024;
  static std::string& buffer() {
    thread_local std::string text;
    return text;
  }
  std::string& text_;
};

// Starts a line's text: "grpc <method> <what>: ".
inline void start_line(std::string& text, std::string_view method, std::string_view what) {
  for (const std::string_view part : {std::string_view("grpc "), method, std::string_view(" "), what,
                                      std::string_view(": ")}) {
    text.append(part);
  }
}
}  // namespace detail

// The request line of a local request, "grpc <method> request: <message>",
// its message's text capped. Nothing is built when the line would not be
// written.
template <class Req>
void log_request(std::string_view method, const Req& message) {
  if (!log::max_level_allows(log::Level::Info)) return;
  detail::LineText line;
  std::string& text = line.get();
  detail::start_line(text, method, "request");
  const std::size_t message_start = text.size();
  proto::append_debug_text(message, text);
  cap_for_log(text, message_start);
  log::log_text(log::Level::Info, kLogGrpc, text);
}

// Writes the response or error line of a body's outcome.
template <class Resp>
void log_outcome(std::string_view method, const BodyResult<Resp>& out) {
  if (out.ok()) {
    if (!log::max_level_allows(log::Level::Info)) return;
    detail::LineText line;
    std::string& text = line.get();
    detail::start_line(text, method, "response");
    proto::append_debug_text(out.value(), text);
    log::log_text(log::Level::Info, kLogGrpc, text);
  } else {
    if (!log::max_level_allows(log::Level::Warn)) return;
    log::warn(kLogGrpc, "grpc {} error: {}", method, out.error().display_text());
  }
}

template <class Resp>
rpc::UnaryResult<Resp> to_reply(BodyResult<Resp>&& out) {
  if (out.ok()) return rpc::Response<Resp>{std::move(out).value(), {}};
  return std::move(out).error();
}

// An INVALID_ARGUMENT status when `text` is longer than `limit` bytes.
inline std::optional<rpc::Status> too_long(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  return rpc::Status(rpc::Code::InvalidArgument,
                     fmt::format("{} is too long: {} bytes, the limit is {} bytes", field, text.size(), limit));
}

// `body` may also answer at once: a callable that returns the BodyResult
// itself, with no awaitable in between.
template <class Resp, class Req, class Body>
boost::asio::awaitable<rpc::UnaryResult<Resp>> handle_rpc(std::string_view method, rpc::Request<Req> request,
                                                          Body body) {
  Req message = std::move(request.message);
  log_request(method, message);
  if constexpr (std::is_same_v<std::invoke_result_t<Body&, Req>, BodyResult<Resp>>) {
    BodyResult<Resp> out = body(std::move(message));
    log_outcome(method, out);
    co_return to_reply(std::move(out));
  } else {
    auto task = body(std::move(message));
    BodyResult<Resp> out = co_await std::move(task);
    log_outcome(method, out);
    co_return to_reply(std::move(out));
  }
}

namespace detail {
template <class Resp>
boost::asio::awaitable<BodyResult<Resp>> logged_step(std::string_view method,
                                                     boost::asio::awaitable<BodyResult<Resp>> step) {
  BodyResult<Resp> out = co_await std::move(step);
  log_outcome(method, out);
  co_return out;
}
}  // namespace detail

// The frame of a request whose work changes state: the work and its outcome
// line run to their end as a task of their own, also when the caller leaves
// (rpc::run_to_completion), on `on` when given. `make_step` takes the request
// message and returns the work, an awaitable that owns everything it uses.
template <class Resp, class Req, class MakeStep>
boost::asio::awaitable<rpc::UnaryResult<Resp>> handle_rpc_to_completion(
    std::string_view method, rpc::Request<Req> request, MakeStep make_step,
    std::optional<boost::asio::any_io_executor> on = std::nullopt) {
  Req message = std::move(request.message);
  log_request(method, message);
  auto task = detail::logged_step<Resp>(method, make_step(std::move(message)));
  auto run = on ? rpc::run_to_completion(std::move(task), *on) : rpc::run_to_completion(std::move(task));
  BodyResult<Resp> out = co_await std::move(run);
  co_return to_reply(std::move(out));
}

}  // namespace qorvane::clientd::grpc
