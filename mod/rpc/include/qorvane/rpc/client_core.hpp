#pragma once
// The gRPC client protocol of one connection, without I/O: unary calls go
// out as HTTP/2 requests, the answers come in as bytes, and each call ends
// with its reply or its status. The channel drives it over a byte stream;
// tests drive it in memory against a server core.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/metadata.hpp"
#include "qorvane/rpc/node_reuse.hpp"
#include "qorvane/rpc/status.hpp"
#include "qorvane/rpc/wire.hpp"

namespace qorvane::rpc {

// A unary call's successful outcome: the first response message (without its
// prefix) and the response metadata (headers, then trailers).
struct UnaryReply {
  Metadata metadata;
  Bytes message;
};

using UnaryOutcome = common::Result<UnaryReply, Status>;

class ClientCore final : private http2::Events {
 public:
  struct Finished {
    std::int32_t stream = 0;
    UnaryOutcome outcome;
  };

  explicit ClientCore(const http2::Settings& settings = {});
  ~ClientCore();
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  // Bytes from the server. An error ends the connection.
  common::Result<void> receive(std::span<const std::uint8_t> bytes);
  common::Result<void> collect_output(Bytes& out, std::size_t max = 256 * 1024);
  bool wants_read() const noexcept { return session_.wants_read(); }
  bool wants_write() const noexcept { return session_.wants_write(); }

  // Sends a request: `headers` (pseudo-headers first) and the whole request
  // frame. Returns the stream, or the status the call ends with at once.
  // A response message longer than `max_message` ends the call OUT_OF_RANGE.
  common::Result<std::int32_t, Status> start_call(http2::HeaderViews headers, Bytes frame,
                                                  std::size_t max_message = kDefaultMaxMessageSize);
  common::Result<std::int32_t, Status> start_call(const http2::Headers& headers, Bytes frame,
                                                  std::size_t max_message = kDefaultMaxMessageSize);
  // The caller gave up: the stream is reset and the call ends without an outcome.
  void cancel_call(std::int32_t stream);
  // Calls that ended since the last take, in the order they ended.
  std::vector<Finished> take_finished();
  // The same into `out` (cleared first); the two vectors trade their room.
  void take_finished(std::vector<Finished>& out);
  // The connection is gone: every open call ends with `status`.
  void fail_all(const Status& status);

  void ping() { session_.ping(); }
  // True when a PING answer arrived since the last look.
  bool take_ping_ack() noexcept { return std::exchange(ping_acked_, false); }
  // The server sent GOAWAY: no new call should start here.
  bool goaway_received() const noexcept { return goaway_; }
  std::size_t open_calls() const noexcept { return calls_.size(); }

 private:
  struct Call {
    std::size_t max_message = kDefaultMaxMessageSize;
    int http_status = 0;
    bool got_head = false;
    Metadata head;
    std::optional<Metadata> trailers;
    FrameReader reader;
    bool have_first = false;
    Bytes first;
  };

  // http2::Events
  void on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) override;
  void on_data(std::int32_t stream, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t stream, std::uint32_t error_code) override;
  void on_goaway(std::int32_t last_stream_id, std::uint32_t error_code) override;
  void on_ping_ack() override { ping_acked_ = true; }

  // Ends a call with `outcome`; the stream is reset when it is still open.
  void end_call(std::int32_t stream, UnaryOutcome outcome);
  static UnaryOutcome outcome_of(Call& call);

  http2::Session session_;
  std::unordered_map<std::int32_t, Call> calls_;
  detail::NodeReuse<std::unordered_map<std::int32_t, Call>> call_nodes_;
  std::vector<Finished> finished_;
  bool goaway_ = false;
  bool ping_acked_ = false;
};

}  // namespace qorvane::rpc
