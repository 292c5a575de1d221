#pragma once
// Test fixtures for the gRPC layer: a server running on a thread pool over a
// Unix socket, a raw HTTP/2 client and a raw HTTP/2 server that speak bytes
// on a blocking socket, and a service whose methods work on raw bytes.

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorvane/rpc/http2_session.hpp"
#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/service.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::rpc::test {

// A fresh directory under /tmp, removed with its contents at destruction.
using qorvane::testing::TempDir;

// The bytes of a text, as a message body.
inline Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The awaitable's result wrapped in an optional, so results without a default
// constructor can travel through a future.
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}

// Runs `make()` on a fresh io_context and returns its result.
template <class F>
auto run(F make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, optional_of(make()), boost::asio::use_future);
  ioc.run();
  return std::move(*fut.get());
}

// A method on raw bytes: a payload whose first byte is 0xFF does not decode.
class RawMethod final : public ServerMethod {
 public:
  using Fn = std::function<boost::asio::awaitable<Reply>(Bytes, Metadata, Extensions)>;
  RawMethod(std::string path, Fn fn) : path_(std::move(path)), fn_(std::move(fn)) {}
  std::string_view path() const override { return path_; }
  common::Result<AnyMessage, std::string> decode(std::span<const std::uint8_t> payload) const override;
  boost::asio::awaitable<Reply> invoke(AnyMessage request, Metadata metadata, Extensions extensions) const override;

 private:
  std::string path_;
  Fn fn_;
};

class RawService final : public Service {
 public:
  explicit RawService(std::string name, ServiceSettings settings = {}) : name_(std::move(name)), settings_(settings) {}
  // Adds "/{name}/{method}".
  void add(const std::string& method, RawMethod::Fn fn);
  std::string_view name() const override { return name_; }
  const ServiceSettings& settings() const override { return settings_; }
  const ServerMethod* find_method(std::string_view path) const override;

 private:
  std::string name_;
  ServiceSettings settings_;
  std::vector<std::unique_ptr<RawMethod>> methods_;
};

// A reply with `payload` as the message and `md` as metadata.
Reply bytes_reply(Bytes payload, Metadata md = {});

// A server on a Unix socket, run by a thread pool.
class ServerFixture {
 public:
  explicit ServerFixture(std::shared_ptr<const Service> service, std::size_t threads = 2,
                         ServerOptions options = {});
  ~ServerFixture();
  const std::string& socket_path() const { return socket_; }
  boost::asio::thread_pool& pool() { return pool_; }
  Server& server() { return *server_; }
  // Asks for a graceful stop and waits until `serve` has completed.
  bool stop_and_wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // True once `serve` has completed.
  bool serve_done() const { return done_.load(); }

 private:
  TempDir dir_;
  std::string socket_;
  boost::asio::thread_pool pool_;
  std::unique_ptr<UnixListener> listener_;
  std::unique_ptr<Server> server_;
  std::atomic<bool> done_{false};
  std::promise<void> finished_;
  std::future<void> finished_future_;
  bool stopped_ = false;
};

// Connects a blocking Unix socket; -1 on failure.
int connect_blocking(const std::string& path);

// What a raw peer saw on one stream.
struct StreamLog {
  std::optional<http2::Headers> head;
  bool head_ended_stream = false;
  Bytes data;
  std::optional<http2::Headers> trailers;
  bool closed = false;
  std::uint32_t close_code = 0;

  // The value of the first header named `name` in the head, else in the trailers.
  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> trailer(std::string_view name) const;
  // The gRPC status code from the trailers, or from the head of a trailers-only answer.
  std::optional<int> grpc_status() const;
  std::optional<std::string> grpc_message() const;
};

// A raw HTTP/2 client on a blocking socket: the test decides every byte of
// the request body.
class RawClient final : private http2::Events {
 public:
  explicit RawClient(const std::string& socket_path);
  ~RawClient();
  bool connected() const { return fd_ >= 0; }

  // The usual gRPC request head for `path` (POST, te, content-type).
  static http2::Headers grpc_head(std::string path);

  // Opens a stream; with a body, data follows through `send`.
  std::int32_t open(const http2::Headers& headers, bool has_body = true);
  void send(std::int32_t stream, Bytes data, bool end);
  void send_trailers(std::int32_t stream, http2::Headers trailers);
  void reset(std::int32_t stream, std::uint32_t code = http2::kCancel);

  // Exchanges bytes until `done()` holds or `limit` passes; false on timeout
  // or when the connection ends first.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
  bool wait_closed(std::int32_t stream, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return pump_until([&] { return log(stream).closed; }, limit);
  }
  // Runs one call: head, one body, end; waits for the stream to close.
  const StreamLog& call(const http2::Headers& headers, const Bytes& body);

  StreamLog& log(std::int32_t stream) { return streams_[stream]; }
  bool goaway_seen() const { return goaway_; }
  // True once the server has closed the connection.
  bool eof() const { return eof_; }
  // Writes raw bytes on the socket, outside HTTP/2.
  bool write_raw(std::string_view bytes);
  // Waits until the server closes the connection.
  bool wait_eof(std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::size_t bytes_received() const { return received_; }

 private:
  void on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) override;
  void on_data(std::int32_t stream, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t) override {}
  void on_stream_close(std::int32_t stream, std::uint32_t error_code) override;
  void on_goaway(std::int32_t, std::uint32_t) override { goaway_ = true; }
  bool flush();
  bool read_once(int timeout_ms);

  int fd_ = -1;
  std::unique_ptr<http2::Session> session_;
  std::map<std::int32_t, StreamLog> streams_;
  bool goaway_ = false;
  bool eof_ = false;
  std::size_t received_ = 0;
};

// A raw HTTP/2 server for one connection at a time on a blocking socket,
// on a thread of its own: `respond` answers each request with whatever
// frames a test needs.
class RawServer final : private http2::Events {
 public:
  struct Request {
    std::int32_t stream;
    http2::Headers head;
    Bytes body;
  };
  using Respond = std::function<void(http2::Session&, const Request&)>;

  RawServer(std::string socket_path, Respond respond);
  ~RawServer();
  const std::string& socket_path() const { return path_; }
  int requests_seen() const { return requests_.load(); }
  std::vector<http2::Headers> heads() const;

 private:
  void run();
  void serve_one(int fd);
  void on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) override;
  void on_data(std::int32_t stream, std::span<const std::uint8_t> data) override;
  void on_end_stream(std::int32_t stream) override;
  void on_stream_close(std::int32_t, std::uint32_t) override {}

  std::string path_;
  Respond respond_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  http2::Session* session_ = nullptr;
  std::map<std::int32_t, Request> pending_;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<http2::Headers> heads_;
};

// Big-endian frame of `payload` with an arbitrary flag and declared length.
Bytes frame_with(std::uint8_t flag, std::uint32_t declared_length, const Bytes& payload);

}  // namespace qorvane::rpc::test
