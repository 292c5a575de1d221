#pragma once
// A client channel: one HTTP/2 connection, opened on first use through the
// given connector and shared by every call made on the channel. Copies of a
// Channel share it.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/byte_stream.hpp"
#include "qorvane/rpc/client_core.hpp"
#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/metadata.hpp"
#include "qorvane/rpc/status.hpp"
#include "qorvane/rpc/wire.hpp"

namespace qorvane::rpc {

struct ChannelOptions {
  // ":authority" and ":scheme" of every request.
  std::string authority = "localhost";
  std::string scheme = "http";
  // Limit on opening the connection; unset: none.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // Limit on each call (sent as grpc-timeout too); unset: none.
  std::optional<std::chrono::milliseconds> request_timeout;
  // HTTP/2 PINGs every `keepalive_interval` (unset: none) while calls are in
  // flight, or always with `keepalive_while_idle`; a PING unanswered after
  // `keepalive_timeout` closes the connection, and its calls end UNAVAILABLE.
  std::optional<std::chrono::milliseconds> keepalive_interval;
  std::chrono::milliseconds keepalive_timeout{20000};
  bool keepalive_while_idle = false;
  // A response message longer than this ends the call with OUT_OF_RANGE.
  std::size_t max_receive_message_size = kDefaultMaxMessageSize;
  http2::Settings http2;
  // The executor is run by a single thread: the channel then uses it
  // directly instead of a strand of its own.
  bool single_threaded = false;
};

struct ClientCall;
class ClientConnection;

// A unary call whose request has gone to the connection (see
// `Channel::start_unary`). Its caller awaits `ended()` unless `finished()`,
// then takes the outcome. A call given up before it ended (its caller's wait
// was cancelled, or its frame went while it waited) resets its stream.
class UnaryCall {
 public:
  // A call sent on `conn` as stream `id`; with no connection, a call that
  // ended before its request was sent (`call` holds its outcome).
  UnaryCall(std::shared_ptr<ClientConnection> conn, std::shared_ptr<ClientCall> call, std::int32_t id) noexcept;
  UnaryCall(UnaryCall&&) noexcept = default;
  UnaryCall& operator=(UnaryCall&&) = delete;
  ~UnaryCall();

  bool finished() const noexcept;
  // Completes when the call has ended, or when the caller's wait is
  // cancelled. Awaited on the channel's executor.
  boost::asio::awaitable<void> ended() const;
  // The call's outcome. A call that has not ended is given up.
  common::Result<UnaryReply, Status> take_outcome();

 private:
  void give_up() noexcept;

  std::shared_ptr<ClientConnection> conn_;
  std::shared_ptr<ClientCall> call_;
  std::int32_t id_;
};

class Channel {
 public:
  Channel(boost::asio::any_io_executor executor, Connector connect, ChannelOptions options = {});
  ~Channel();
  Channel(const Channel&) = default;
  Channel& operator=(const Channel&) = default;
  Channel(Channel&&) noexcept = default;
  Channel& operator=(Channel&&) noexcept = default;

  // One unary call on `path` ("/package.Service/Method"). `frame` is the
  // whole request frame (5-byte prefix and encoding). Returns the reply or
  // the call's status; it never throws for transport or protocol failures.
  boost::asio::awaitable<common::Result<UnaryReply, Status>> unary(std::string path, Bytes frame,
                                                                   Metadata metadata = {});

  // Sends a unary call's request at once when nothing has to be awaited
  // first: `current` (the caller's executor) is the channel's own, the
  // connection is up, and no time limit applies. The typed stubs use it so
  // that a call is one coroutine (theirs). Returns nothing, and leaves
  // `frame` as it was, when `unary` has to make the call instead.
  std::optional<UnaryCall> start_unary(const boost::asio::any_io_executor& current, std::string_view path,
                                       Bytes& frame, const Metadata& metadata) const;

  // Opens the connection now if there is none; the error of a failed attempt.
  boost::asio::awaitable<common::Result<void>> ready();

  // Closes the connection; calls in flight end with UNAVAILABLE. The next
  // call opens a new connection.
  void close() const;

  // Like `close`, but what the connection still holds unsent is thrown away
  // (over TCP the peer gets a reset), so no request made on it reaches the
  // peer later; a connection being opened now is dropped as well. For a
  // connection that is dead or was made over routes that no longer hold.
  void abort() const;
  // Like `abort`, and for good: the channel opens no connection again, and
  // a call on it or a copy of it ends at once with UNAVAILABLE ("connection
  // closed: channel aborted"). For a connection made over routes that no
  // longer hold: a copy handed out before must not open one over whatever
  // routes stand when its next call comes.
  void drop() const;
  // True once `abort` or `drop` was called on this channel or a copy of it.
  bool aborted() const noexcept;

  const ChannelOptions& options() const noexcept;

  // The channel's own executor (a strand, or the given executor when it is
  // single-threaded). A coroutine running on it makes its calls without
  // switching executors.
  boost::asio::any_io_executor get_executor() const;

  struct State;

  // A handle onto the channel that does not keep it: once every copy of the
  // channel has gone, it does nothing.
  class Weak {
   public:
    Weak() = default;
    explicit Weak(const Channel& channel) : state_(channel.state_) {}
    // Channel::abort, while a copy of the channel lives.
    void abort() const;
    // Channel::drop, while a copy of the channel lives.
    void drop() const;
    bool expired() const noexcept { return state_.expired(); }

   private:
    std::weak_ptr<State> state_;
  };

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qorvane::rpc
