#pragma once
// The frame most local handlers run in: a request line before the work, a
// response line or an error line after it.
//
//   co_return co_await handle_rpc<StatusResponse>("status", std::move(request), body);
//
// `body` takes the request message and yields the response message or the
// status to answer with.

#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/proto/codec.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::clientd::grpc {

inline constexpr std::string_view kLogGrpc = "qorvane_clientd::daemon::grpc";

template <class Resp>
using BodyResult = common::Result<Resp, rpc::Status>;

template <class Resp, class Req, class Body>
boost::asio::awaitable<rpc::UnaryResult<Resp>> handle_rpc(std::string_view method, rpc::Request<Req> request,
                                                          Body body) {
  Req message = std::move(request.message);
  log::info(kLogGrpc, "grpc {} request: {}", method, proto::debug_text(message));
  auto task = body(std::move(message));
  BodyResult<Resp> out = co_await std::move(task);
  if (out.ok()) {
    log::info(kLogGrpc, "grpc {} response: {}", method, proto::debug_text(out.value()));
    rpc::Response<Resp> response{std::move(out).value(), {}};
    co_return response;
  }
  log::warn(kLogGrpc, "grpc {} error: {}", method, out.error().display_text());
  rpc::Status status = std::move(out).error();
  co_return status;
}

}  // namespace qorvane::clientd::grpc
