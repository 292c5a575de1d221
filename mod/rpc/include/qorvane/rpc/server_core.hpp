#pragma once
// The gRPC server protocol of one connection, without I/O: it routes each
// HTTP/2 request to a method, checks and decodes the request frames, answers
// every failure itself and hands complete calls to the caller, who runs the
// handlers and passes their replies back with `answer`.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/node_reuse.hpp"
#include "qorvane/rpc/request_budget.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::rpc {

// What one connection holds of its client's requests is bounded by its
// HTTP/2 receive window: the server gives window back only for bytes it is
// done with (a frame that was checked and dropped, or a call that was
// answered), never as they arrive.
class ServerCore final : private http2::Events {
 public:
  // A call whose request has been read completely; its handler runs next.
  struct Call {
    std::int32_t stream = 0;
    // Keeps the service (and its handler object) alive for the call.
    std::shared_ptr<const Service> service;
    const ServerMethod* method = nullptr;
    AnyMessage request;
    Metadata metadata;
  };

  // `settings.consume_explicitly` is always set. `budget` (may be null) is
  // charged with the request bytes this connection holds.
  explicit ServerCore(std::shared_ptr<const Service> service, const http2::Settings& settings = {},
                      RequestBudget* budget = nullptr);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  // Bytes from the client. An error ends the connection (flush what
  // `collect_output` gives first).
  common::Result<void> receive(std::span<const std::uint8_t> bytes);
  common::Result<void> collect_output(Bytes& out, std::size_t max = 256 * 1024);
  bool wants_read() const noexcept { return session_.wants_read(); }
  bool wants_write() const noexcept { return session_.wants_write(); }

  // Calls ready for their handler, in arrival order (moved out).
  std::vector<Call> take_ready_calls();
  // The same, appended to `into`; the core keeps its room for the next ones.
  void take_ready_calls(std::deque<Call>& into);
  // Streams whose running call the client abandoned (reset the stream).
  std::vector<std::int32_t> take_abandoned();

  // The handler's reply. Ignored when the call was abandoned.
  void answer(std::int32_t stream, Reply reply);
  // The handler ended abnormally: the stream is reset, nothing is answered.
  // False when the call was no longer running (abandoned).
  bool fail(std::int32_t stream);

  // Graceful stop: GOAWAY; calls already taken go on and are answered.
  void shutdown() { session_.shutdown(); }

  // Calls whose handler runs now.
  std::size_t running_calls() const noexcept { return running_; }
  // Answer bytes the session holds back (flow control, or not yet collected).
  std::size_t queued_bytes() const noexcept { return session_.queued_bytes(); }
  // Request bytes held: frames being read and requests of unanswered calls.
  std::size_t held_bytes() const noexcept { return held_; }
  // True once the client's connection preface has arrived.
  bool preface_received() const noexcept { return session_.preface_received(); }

 private:
  enum class Phase { Reading, Running, Done };

  struct Stream {
    Phase phase = Phase::Reading;
    const ServerMethod* method = nullptr;
    Metadata metadata;
    bool have_first = false;
    AnyMessage first;
    FrameReader reader;
    // Bytes received on the stream whose window has not been given back.
    std::size_t held = 0;
  };

  // http2::Events
  void on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) override;
  void on_data(std::int32_t stream, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t stream) override;
  void on_stream_close(std::int32_t stream, std::uint32_t error_code) override;

  void on_request(std::int32_t id, http2::HeaderViews headers, bool end_stream);
  void end_of_body(std::int32_t id, Stream& s);
  // Checks and decodes a complete frame; false when the call failed.
  bool frame_complete(std::int32_t id, Stream& s, std::span<const std::uint8_t> payload);
  void answer_status(std::int32_t id, Stream* s, const Status& status);
  const ServerMethod* route(std::string_view path) const;
  // Gives back the window of `bytes` held by stream `id` (`s` null: the
  // stream is gone; only the connection's window).
  void release(std::int32_t id, Stream* s, std::size_t bytes);

  std::shared_ptr<const Service> service_;
  std::size_t max_message_;
  http2::Session session_;
  std::unordered_map<std::int32_t, Stream> streams_;
  detail::NodeReuse<std::unordered_map<std::int32_t, Stream>> stream_nodes_;
  std::vector<Call> ready_;
  std::vector<std::int32_t> abandoned_;
  std::size_t running_ = 0;
  RequestBudget* budget_ = nullptr;
  std::size_t held_ = 0;
};

// Answer headers, shared with tests: the trailer block that carries `status`
// (grpc-status, grpc-message, details, the status's metadata).
void append_status_headers(http2::Headers& out, const Status& status);

}  // namespace qorvane::rpc
