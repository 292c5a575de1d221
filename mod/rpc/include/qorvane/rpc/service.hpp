#pragma once
// The server side's view of a gRPC service: a name, settings and a set of
// unary methods found by their exact path. Typed services (the stubs) build
// on this; the transport sees only bytes and type-erased requests.

#include <any>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/extensions.hpp"
#include "qorvane/rpc/metadata.hpp"
#include "qorvane/rpc/status.hpp"
#include "qorvane/rpc/wire.hpp"

namespace qorvane::rpc {

// A request as a handler receives it.
template <class M>
struct Request {
  M message;
  // The request's headers, with any trailers the client sent merged in.
  Metadata metadata;
  Extensions extensions;
};

// A response as a handler returns it; the metadata goes out as headers
// ahead of the message.
template <class M>
struct Response {
  M message;
  Metadata metadata;
};

// The outcome of a unary handler, or of a unary client call.
template <class M>
using UnaryResult = common::Result<Response<M>, Status>;

// A decoded request message whose type only its method knows.
using AnyMessage = std::any;

// A handler's response, encoded for the wire.
struct EncodedResponse {
  Metadata metadata;
  // The whole message frame: 5-byte prefix and encoding.
  Bytes frame;
  // Set when the message could not be framed (or exceeded the send limit):
  // the headers go out, then trailers with this status, and no message.
  std::optional<Status> failed;
};

using Reply = std::variant<EncodedResponse, Status>;

// Where handlers run: on their connection's executor, which runs one thing
// at a time for that connection (its reading, writing and every call on it).
// A handler that blocks or computes for long there stalls its whole
// connection. Such work goes to the server's blocking pool, offered through
// the request's extensions: `co_await rpc::run_blocking(request.extensions,
// fn)` (rpc/blocking_pool.hpp). Awaiting other asynchronous work is fine.
class ServerMethod {
 public:
  virtual ~ServerMethod() = default;
  // "/{service}/{method}".
  virtual std::string_view path() const = 0;
  // Decodes one request message; the error is the INTERNAL status message.
  virtual common::Result<AnyMessage, std::string> decode(std::span<const std::uint8_t> payload) const = 0;
  // Runs the handler operation on a decoded request.
  virtual boost::asio::awaitable<Reply> invoke(AnyMessage request, Metadata metadata, Extensions extensions) const = 0;
};

struct ServiceSettings {
  // Largest request message accepted; unset means 4 MiB.
  std::optional<std::size_t> max_decoding_message_size;
  // Largest response message sent; unset means no limit of our own.
  std::optional<std::size_t> max_encoding_message_size;
  // Request and response compression: only the identity encoding exists here.

  std::size_t max_decoding() const noexcept { return max_decoding_message_size.value_or(kDefaultMaxMessageSize); }
};

class Service {
 public:
  virtual ~Service() = default;
  // "package.Service". Empty: the service answers paths of several
  // services, and find_method alone decides which exist.
  virtual std::string_view name() const = 0;
  virtual const ServiceSettings& settings() const = 0;
  // The method whose path equals `path` byte for byte, or null.
  virtual const ServerMethod* find_method(std::string_view path) const = 0;
};

// Frames an encoded message of `length` bytes: `append(Bytes&)` appends the
// payload after the prefix. Messages of 4 GiB or more cannot be framed; `limit` is the
// service's send limit (none: unlimited).
template <class Writer>
EncodedResponse frame_response(Metadata metadata, std::size_t length, std::optional<std::size_t> limit,
                               Writer&& append);

namespace detail {
std::optional<Status> frame_length_failure(std::size_t length, std::optional<std::size_t> limit);
}

template <class Writer>
EncodedResponse frame_response(Metadata metadata, std::size_t length, std::optional<std::size_t> limit,
                               Writer&& append) {
  EncodedResponse out;
  out.metadata = std::move(metadata);
  if (auto failed = detail::frame_length_failure(length, limit)) {
    out.failed = std::move(failed);
    return out;
  }
  out.frame.reserve(kFramePrefixSize + length);
  out.frame.resize(kFramePrefixSize);
  write_frame_prefix(out.frame.data(), static_cast<std::uint32_t>(length));
  append(out.frame);
  return out;
}

}  // namespace qorvane::rpc
