#pragma once
// The frame most local handlers run in: a request line before the work, a
// response line or an error line after it.
//
//   co_return co_await handle_rpc<StatusResponse>("status", std::move(request), body);
//
// `body` takes the request message and yields the response message or the
// status to answer with.

#include <optional>
#include <string>
#include <string_view>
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

inline std::string capped_for_log(std::string text) {
  if (text.size() <= MAX_LOGGED_REQUEST) return text;
  const std::size_t whole = text.size();
  std::size_t cut = MAX_LOGGED_REQUEST;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  text.resize(cut);
  text += fmt::format("... ({} bytes in all)", whole);
  return text;
}

// The request line of a local request: its debug text, capped.
template <class Req>
void log_request(std::string_view method, const Req& message) {
  log::info(kLogGrpc, "grpc {} request: {}", method, capped_for_log(proto::debug_text(message)));
}

// Writes the response or error line of a body's outcome and passes it on.
template <class Resp>
void log_outcome(std::string_view method, const BodyResult<Resp>& out) {
  if (out.ok()) {
    log::info(kLogGrpc, "grpc {} response: {}", method, proto::debug_text(out.value()));
  } else {
    log::warn(kLogGrpc, "grpc {} error: {}", method, out.error().display_text());
  }
}

template <class Resp>
rpc::UnaryResult<Resp> to_reply(BodyResult<Resp> out) {
  if (out.ok()) return rpc::Response<Resp>{std::move(out).value(), {}};
  return std::move(out).error();
}

// An INVALID_ARGUMENT status when `text` is longer than `limit` bytes.
inline std::optional<rpc::Status> too_long(std::string_view field, std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::nullopt;
  return rpc::Status(rpc::Code::InvalidArgument,
                     fmt::format("{} is too long: {} bytes, the limit is {} bytes", field, text.size(), limit));
}

template <class Resp, class Req, class Body>
boost::asio::awaitable<rpc::UnaryResult<Resp>> handle_rpc(std::string_view method, rpc::Request<Req> request,
                                                          Body body) {
  Req message = std::move(request.message);
  log_request(method, message);
  auto task = body(std::move(message));
  BodyResult<Resp> out = co_await std::move(task);
  log_outcome(method, out);
  co_return to_reply(std::move(out));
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
