#pragma once
// Typed unary calls on top of the gRPC layer: the server-side method that
// decodes a request, runs a handler operation and encodes its response, and
// the client-side call that encodes a request and decodes the response.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "qorvane/proto/codec.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::stubs {

// Encodes `message` as one uncompressed gRPC message frame.
template <proto::Message M>
rpc::Bytes encode_frame(const M& message) {
  const std::size_t len = proto::encoded_len(message);
  rpc::Bytes out;
  out.reserve(rpc::kFramePrefixSize + len);
  out.resize(rpc::kFramePrefixSize);
  rpc::write_frame_prefix(out.data(), static_cast<std::uint32_t>(len));
  proto::encode(message, out);
  return out;
}

// One unary client call: encodes the request, sends it with its metadata,
// decodes the first response message. A response that does not decode ends
// the call with INTERNAL and the decoder's text. `path` lives as long as the
// program (the stubs pass literals). A caller on the channel's executor
// whose connection is up makes the whole call in this one coroutine;
// otherwise the channel's own call opens the connection, moves to the
// channel's executor or keeps the time limit.
template <proto::Message Resp, proto::Message Req>
boost::asio::awaitable<rpc::UnaryResult<Resp>> unary_call(rpc::Channel channel, std::string_view path,
                                                          rpc::Request<Req> request) {
  rpc::Bytes frame = encode_frame(request.message);
  std::optional<rpc::UnaryCall> call =
      channel.start_unary(co_await boost::asio::this_coro::executor, path, frame, request.metadata);
  common::Result<rpc::UnaryReply, rpc::Status> reply = rpc::Status();
  if (call) {
    if (!call->finished()) co_await call->ended();
    reply = call->take_outcome();
  } else {
    reply = co_await channel.unary(std::string(path), std::move(frame), std::move(request.metadata));
  }
  if (!reply.ok()) co_return std::move(reply).error();
  auto decoded = proto::decode<Resp>(reply.value().message);
  if (!decoded.ok()) co_return rpc::Status(rpc::Code::Internal, decoded.error().text());
  co_return rpc::Response<Resp>{std::move(decoded).value(), std::move(reply.value().metadata)};
}

// The server side of one unary method of a handler interface `H`: `fn` is
// the handler operation, called on the shared, read-only handler object.
template <class H, proto::Message Req, proto::Message Resp>
class UnaryMethod final : public rpc::ServerMethod {
 public:
  using Fn = boost::asio::awaitable<rpc::UnaryResult<Resp>> (H::*)(rpc::Request<Req>) const;

  UnaryMethod(std::string path, std::shared_ptr<const H> handler, Fn fn, std::optional<std::size_t> max_encoding)
      : path_(std::move(path)), handler_(std::move(handler)), fn_(fn), max_encoding_(max_encoding) {}

  std::string_view path() const override { return path_; }

  common::Result<rpc::AnyMessage, std::string> decode(std::span<const std::uint8_t> payload) const override {
    auto decoded = proto::decode<Req>(payload);
    if (!decoded.ok()) return decoded.error().text();
    return rpc::AnyMessage(std::move(decoded).value());
  }

  boost::asio::awaitable<rpc::Reply> invoke(rpc::AnyMessage request, rpc::Metadata metadata,
                                            rpc::Extensions extensions) const override {
    // Keep the handler alive for the whole call, whatever happens to the server.
    std::shared_ptr<const H> handler = handler_;
    rpc::Request<Req> typed{std::any_cast<Req&&>(std::move(request)), std::move(metadata), std::move(extensions)};
    // The handler's awaitable is a named variable, not a temporary of the co_await expression.
    boost::asio::awaitable<rpc::UnaryResult<Resp>> call = ((*handler).*fn_)(std::move(typed));
    auto result = co_await std::move(call);
    if (!result.ok()) co_return rpc::Reply(std::move(result).error());
    rpc::Response<Resp>& response = result.value();
    co_return rpc::Reply(rpc::frame_response(std::move(response.metadata), proto::encoded_len(response.message),
                                             max_encoding_,
                                             [&](rpc::Bytes& out) { proto::encode(response.message, out); }));
  }

 private:
  std::string path_;
  std::shared_ptr<const H> handler_;
  Fn fn_;
  std::optional<std::size_t> max_encoding_;
};

}  // namespace qorvane::stubs
