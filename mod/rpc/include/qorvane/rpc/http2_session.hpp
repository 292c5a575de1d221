#pragma once
// A sans-I/O HTTP/2 session over libnghttp2: bytes go in through `receive`,
// events come out through `Events`, and the bytes to send are gathered with
// `collect_output`. It knows nothing of sockets, executors or gRPC.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/node_reuse.hpp"

struct nghttp2_session;
struct nghttp2_rcbuf;

namespace qorvane::rpc::http2 {

using Bytes = std::vector<std::uint8_t>;

struct Header {
  std::string name;
  std::string value;
  // Never entered into the header compression table (credentials).
  bool never_index = false;
  friend bool operator==(const Header&, const Header&) = default;
};
using Headers = std::vector<Header>;

// A header field by reference: the text must stay valid while the call that
// takes it runs (the session copies what it sends), or, for a received
// block, only during `Events::on_headers`.
struct HeaderView {
  std::string_view name;
  std::string_view value;
  bool never_index = false;
};
using HeaderViews = std::span<const HeaderView>;

// Owned copies of received fields.
Headers copy_headers(HeaderViews headers);

enum class Role { Server, Client };

// What a received header block is: the head of a request (server), the head
// of a response (client), or a later block (trailers).
enum class HeaderKind { Request, Response, Trailers };

// HTTP/2 error codes used by the layers above.
inline constexpr std::uint32_t kNoError = 0x0;
inline constexpr std::uint32_t kProtocolError = 0x1;
inline constexpr std::uint32_t kInternalError = 0x2;
inline constexpr std::uint32_t kRefusedStream = 0x7;
inline constexpr std::uint32_t kCancel = 0x8;

struct Settings {
  // Flow-control windows for what the peer sends us.
  std::uint32_t initial_window_size = 1u << 20;
  std::uint32_t connection_window_size = 16u << 20;
  // Window is given back only for bytes the owner declares consumed
  // (`Session::consume`), not as soon as they arrive: what the peer may
  // send stays bounded by what the owner has let go of.
  bool consume_explicitly = false;
  // A header block larger than this resets its stream.
  std::uint32_t max_header_list_size = 64u * 1024u;
  // Unset: no limit of our own.
  std::optional<std::uint32_t> max_concurrent_streams;
  // Server: stream resets the peer may send, as a token bucket (`reset_burst`
  // at once, refilled at `reset_rate` per second); past it the connection
  // ends. Generous, so that a busy client that cancels calls keeps its
  // connection: what a reset costs the server is bounded by its own limits
  // on running calls.
  std::uint64_t reset_burst = 100'000;
  std::uint64_t reset_rate = 10'000;
};

// Session events. Called from inside `receive` and `collect_output`; the
// handler may submit frames from them but must not call `receive` again.
class Events {
 public:
  // A complete header block, as views valid during the call only (copy what
  // is kept). `end_stream`: the peer sends nothing more.
  virtual void on_headers(std::int32_t stream, HeaderKind kind, HeaderViews headers, bool end_stream) = 0;
  virtual void on_data(std::int32_t stream, std::span<const std::uint8_t> data) = 0;
  // The peer ended its side of the stream with a DATA frame.
  virtual void on_end_stream(std::int32_t stream) = 0;
  // The stream is gone (both sides done, or reset); `error_code` is the HTTP/2 code.
  virtual void on_stream_close(std::int32_t stream, std::uint32_t error_code) = 0;
  virtual void on_goaway(std::int32_t /*last_stream_id*/, std::uint32_t /*error_code*/) {}
  // The peer answered one of our PINGs.
  virtual void on_ping_ack() {}

 protected:
  ~Events() = default;
};

class Session {
 public:
  Session(Role role, Events& events, const Settings& settings = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Role role() const noexcept { return role_; }

  // Processes received bytes. An error means the connection cannot go on:
  // flush what `collect_output` still gives, then close.
  common::Result<void> receive(std::span<const std::uint8_t> bytes);

  // Appends pending output to `out` until nothing more is ready or at least
  // `max` bytes have gathered. An error means the connection cannot go on.
  common::Result<void> collect_output(Bytes& out, std::size_t max = 256 * 1024);

  // False once the session has nothing more to read or write: the
  // connection can be closed.
  bool wants_read() const noexcept;
  bool wants_write() const noexcept;

  // Client: opens a stream. Without a body the HEADERS frame ends it; with
  // one, data follows through `send_data` / `send_trailers`. Returns the
  // stream id, or a negative value when no stream can be opened.
  std::int32_t submit_request(HeaderViews headers, bool has_body);
  std::int32_t submit_request(const Headers& headers, bool has_body);

  // Server: answers a stream; without a body the HEADERS frame ends it.
  bool submit_response(std::int32_t stream, HeaderViews headers, bool has_body);
  bool submit_response(std::int32_t stream, const Headers& headers, bool has_body);

  // Queues body bytes on a stream opened with a body. `end`: nothing follows
  // (no trailers).
  bool send_data(std::int32_t stream, Bytes data, bool end);
  // Ends a stream's body with a trailer block.
  bool send_trailers(std::int32_t stream, Headers trailers);
  // The same with fields whose text lives as long as the program (literals):
  // nothing is copied until the block is framed.
  bool send_fixed_trailers(std::int32_t stream, HeaderViews trailers);

  // Resets one stream.
  void reset_stream(std::int32_t stream, std::uint32_t error_code);

  // With `Settings::consume_explicitly`: `bytes` received on `stream` are
  // done with; their flow-control window goes back to the peer (the
  // connection's part also when the stream is gone).
  void consume(std::int32_t stream, std::size_t bytes);

  // True once the peer's connection preface (its first SETTINGS) has arrived.
  bool preface_received() const noexcept { return preface_received_; }

  // Sends a PING; the answer arrives as `Events::on_ping_ack`.
  void ping();

  // Graceful shutdown: GOAWAY naming the last stream taken; streams below it
  // go on, new ones are refused. Once they are done the session wants
  // nothing more.
  void shutdown();
  // Immediate end: GOAWAY with `error_code`; the session then wants nothing more.
  void terminate(std::uint32_t error_code);

  // True while the stream exists in the session.
  bool stream_exists(std::int32_t stream) const noexcept;
  // True when the peer has ended its side of the stream (or it is gone).
  bool remote_closed(std::int32_t stream) const noexcept;

  // Data queued by `send_data` and not yet handed to nghttp2 (waiting for
  // the peer's flow-control window, or for `collect_output`).
  std::size_t queued_bytes() const noexcept { return queued_bytes_; }
  // Frames nghttp2 has queued to send.
  std::size_t queued_frames() const noexcept;

 private:
  // Body bytes waiting to be framed on one stream we send on.
  struct OutStream {
    std::int32_t id = 0;
    Bytes buf;
    std::size_t off = 0;
    bool end = false;
    std::optional<Headers> trailers;
    // Set instead of `trailers` by `send_fixed_trailers`.
    HeaderViews fixed_trailers;
    bool deferred = false;
  };
  struct Callbacks;
  friend struct Callbacks;

  OutStream* out_stream(std::int32_t stream);
  // Ends the body of a stream we send on, with the trailers `set_trailers` puts in place.
  template <class SetTrailers>
  bool end_body(std::int32_t stream, SetTrailers&& set_trailers);
  void drop_out_stream(std::int32_t stream);
  // Hands back the fields of the header block being received.
  void release_pending_headers() noexcept;

  Role role_;
  Events& events_;
  Settings settings_;
  nghttp2_session* session_ = nullptr;
  // The header block being received (blocks never interleave): nghttp2's
  // own buffers of each name and value, held until the block is handed on.
  // Both vectors keep their room from block to block.
  std::vector<std::pair<nghttp2_rcbuf*, nghttp2_rcbuf*>> pending_headers_;
  std::vector<HeaderView> pending_views_;
  std::size_t pending_header_bytes_ = 0;
  // Stable in the map's nodes: nghttp2 holds a pointer to each.
  std::unordered_map<std::int32_t, OutStream> out_streams_;
  detail::NodeReuse<std::unordered_map<std::int32_t, OutStream>> out_stream_nodes_;
  std::size_t queued_bytes_ = 0;
  bool preface_received_ = false;
};

}  // namespace qorvane::rpc::http2
