/*
 * Implements the test fixtures. RawMethod and RawService plug a byte-level method into the server.
 * ServerFixture binds a Unix listener in a temporary directory and runs the server's serve
 * coroutine on a thread pool. RawClient drives its http2::Session by hand: pump_until alternates
 * flush, which drains collect_output to the socket, with read_once, which feeds received bytes to
 * receive, and the session's callbacks fill one StreamLog per stream id. RawServer accepts
 * connections one at a time on its own thread, gathers each request's head and body, and passes it
 * to the respond callback when the stream ends; a pipe wakes that thread at destruction.
 */
#include "fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <cstring>
#include <filesystem>

namespace qorvane::rpc::test {

namespace asio = boost::asio;

common::Result<AnyMessage, std::string> RawMethod::decode(std::span<const std::uint8_t> payload) const {
  // Only a leading 0xFF byte fails decoding; an empty payload decodes to an empty message, so a
  // test provokes a decode error with a single byte.
  if (!payload.empty() && payload[0] == 0xFF) return std::string("failed to decode Protobuf message: bad test payload");
  return AnyMessage(Bytes(payload.begin(), payload.end()));
}

asio::awaitable<Reply> RawMethod::invoke(AnyMessage request, Metadata metadata, Extensions extensions) const {
  // The request holds the Bytes built by decode, and the rvalue any_cast moves them out to the
  // test's function; any other held type throws std::bad_any_cast.
  co_return co_await fn_(std::any_cast<Bytes&&>(std::move(request)), std::move(metadata), std::move(extensions));
}

void RawService::add(const std::string& method, RawMethod::Fn fn) {
  // The full path is built here so find_method compares against exactly what a request's :path
  // carries; adding a method twice keeps both, and lookup finds the first.
  methods_.push_back(std::make_unique<RawMethod>("/" + name_ + "/" + method, std::move(fn)));
}

const ServerMethod* RawService::find_method(std::string_view path) const {
  for (const auto& m : methods_) {
    if (m->path() == path) return m.get();
  }
  // Unknown paths yield null.
  return nullptr;
}

Reply bytes_reply(Bytes payload, Metadata md) {
  // The size goes in ahead of the writer so frame_response can reject an oversized message before
  // any byte is produced; the writer then appends the payload.
  return frame_response(std::move(md), payload.size(), std::nullopt,
                        [&](Bytes& out) { out.insert(out.end(), payload.begin(), payload.end()); });
}

ServerFixture::ServerFixture(std::shared_ptr<const Service> service, std::size_t threads, ServerOptions options)
    : socket_((dir_ / "s.sock").string()), pool_(threads) {
  auto l = UnixListener::bind(pool_.get_executor(), socket_);
  // A failed bind makes the constructor throw, so no server is ever started without a listener.
  if (!l.ok()) throw std::runtime_error(l.error().chain_text());
  listener_ = std::move(l).value();
  server_ = std::make_unique<Server>(pool_.get_executor(), std::move(service), std::move(options));
  // The future is taken before serve is spawned, so stop_and_wait can wait on it even if serve
  // finishes at once.
  finished_future_ = finished_.get_future();
  // The handler runs whether serve returns or throws, and the exception is dropped; done_ is
  // stored before the promise is set, so a waiter that sees the future ready also sees
  // serve_done() true.
  asio::co_spawn(pool_, server_->serve(*listener_), [this](std::exception_ptr) {
    done_ = true;
    finished_.set_value();
  });
}

ServerFixture::~ServerFixture() {
  stop_and_wait();
  // join waits for the pool's outstanding work, serve included, which is why the stop request
  // comes first.
  pool_.join();
}

bool ServerFixture::stop_and_wait(std::chrono::milliseconds limit) {
  if (stopped_) return true;
  server_->stop();
  bool ok = finished_future_.wait_for(limit) == std::future_status::ready;
  // stopped_ is set only on success, so after a timeout a later call, including the destructor's,
  // asks the server to stop again.
  stopped_ = ok;
  return ok;
}

int connect_blocking(const std::string& path) {
  // No SOCK_NONBLOCK: the descriptor stays blocking.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Paths longer than sun_path minus one byte are cut short; the zeroed addr keeps the terminator.
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {
// Returns the first header with exactly this name; a missing header block gives nullopt.
std::optional<std::string> find_header(const std::optional<http2::Headers>& hs, std::string_view name) {
  if (!hs) return std::nullopt;
  for (const auto& h : *hs) {
    if (h.name == name) return h.value;
  }
  return std::nullopt;
}

// Sends all n bytes, retrying on EINTR and, on EAGAIN, waiting up to one second for POLLOUT before
// retrying. MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE; any other
// error returns false after part of the data may already be sent.
bool write_all_fd(int fd, const std::uint8_t* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, 1000);
        continue;
      }
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}
}  // namespace

std::optional<std::string> StreamLog::header(std::string_view name) const {
  if (auto v = find_header(head, name)) return v;
  return find_header(trailers, name);
}

std::optional<std::string> StreamLog::trailer(std::string_view name) const { return find_header(trailers, name); }

std::optional<int> StreamLog::grpc_status() const {
  // A trailers-only answer carries grpc-status in the head that ended the stream; otherwise only
  // the trailers are searched.
  auto v = head_ended_stream ? find_header(head, "grpc-status") : find_header(trailers, "grpc-status");
  if (!v) return std::nullopt;
  // std::stoi throws if the value is not numeric.
  return std::stoi(*v);
}

std::optional<std::string> StreamLog::grpc_message() const {
  return head_ended_stream ? find_header(head, "grpc-message") : find_header(trailers, "grpc-message");
}

// If connecting fails fd_ is -1 but the session is still made; connected() reports it, and
// pump_until returns false at once.
RawClient::RawClient(const std::string& socket_path) : fd_(connect_blocking(socket_path)) {
  session_ = std::make_unique<http2::Session>(http2::Role::Client, static_cast<http2::Events&>(*this));
}

RawClient::~RawClient() {
  if (fd_ >= 0) ::close(fd_);
}

http2::Headers RawClient::grpc_head(std::string path) {
  return {{":method", "POST"},         {":scheme", "http"}, {":path", std::move(path)},
          {":authority", "localhost"}, {"te", "trailers"},  {"content-type", "application/grpc"}};
}

std::int32_t RawClient::open(const http2::Headers& headers, bool has_body) {
  std::int32_t id = session_->submit_request(headers, has_body);
  // Creating the log now lets log(id) and wait_closed see the stream before any frame arrives; the
  // request bytes go out on the next flush.
  streams_[id];
  return id;
}

void RawClient::send(std::int32_t stream, Bytes data, bool end) { session_->send_data(stream, std::move(data), end); }

void RawClient::send_trailers(std::int32_t stream, http2::Headers trailers) {
  session_->send_trailers(stream, std::move(trailers));
}

void RawClient::reset(std::int32_t stream, std::uint32_t code) { session_->reset_stream(stream, code); }

// Writes batches until the session has nothing left to send; false if the session reports an error
// or a write fails.
bool RawClient::flush() {
  Bytes out;
  while (true) {
    out.clear();
    if (!session_->collect_output(out).ok()) return false;
    if (out.empty()) return true;
    if (!write_all_fd(fd_, out.data(), out.size())) return false;
  }
}

bool RawClient::read_once(int timeout_ms) {
  pollfd pfd{fd_, POLLIN, 0};
  int r = ::poll(&pfd, 1, timeout_ms);
  // A poll timeout or error counts as success with nothing read, so pump_until keeps going until
  // its deadline.
  if (r <= 0) return true;
  std::uint8_t buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
  // recv returning 0 or an error marks eof_, which ends every later pump.
  if (n <= 0) {
    eof_ = true;
    return false;
  }
  received_ += static_cast<std::size_t>(n);
  return session_->receive(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))).ok();
}

// Each round flushes, rechecks done(), then reads for at most 20 ms; the deadline is checked only
// between rounds, so a call may overrun it by about one read. When a read fails, the answer is
// whether done() holds anyway, as when the stream closed in the last bytes before the connection
// did.
bool RawClient::pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (eof_ || fd_ < 0) return false;
    if (!flush()) return false;
    if (done()) break;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!read_once(20)) return done();
  }
  // Sends anything the callbacks queued while the last bytes were received; its result is ignored.
  flush();
  return true;
}

// The returned reference points into streams_, which std::map keeps valid as other streams are
// added; after a timeout the log's closed flag stays false.
const StreamLog& RawClient::call(const http2::Headers& headers, const Bytes& body) {
  std::int32_t id = open(headers, true);
  send(id, body, true);
  wait_closed(id);
  return log(id);
}

// These bytes bypass the session, which does not account for them.
bool RawClient::write_raw(std::string_view bytes) {
  return write_all_fd(fd_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

bool RawClient::wait_eof(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!eof_ && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 20) <= 0) continue;
    std::uint8_t buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof(buf), 0);
    // Bytes read here are discarded, not given to the session.
    if (n <= 0) eof_ = true;
  }
  return eof_;
}

void RawClient::on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) {
  StreamLog& l = streams_[stream];
  // The first response head is kept as head; any later header block on the stream overwrites
  // trailers.
  if (kind == http2::HeaderKind::Response && !l.head) {
    l.head = http2::copy_headers(headers);
    l.head_ended_stream = end_stream;
  } else {
    l.trailers = http2::copy_headers(headers);
  }
}

void RawClient::on_data(std::int32_t stream, std::span<const std::uint8_t> data) {
  auto& d = streams_[stream].data;
  d.insert(d.end(), data.begin(), data.end());
}

void RawClient::on_stream_close(std::int32_t stream, std::uint32_t error_code) {
  StreamLog& l = streams_[stream];
  l.closed = true;
  // close_code is 0 for a normal close and the reset code otherwise.
  l.close_code = error_code;
}

RawServer::RawServer(std::string socket_path, Respond respond)
    : path_(std::move(socket_path)), respond_(std::move(respond)) {
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::listen(listen_fd_, 16);
  if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
  // The thread starts only after listen, so run polls a listening socket.
  thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
  // One byte on the wake pipe ends a serve_one in progress and then run, so join returns.
  if (wake_[1] >= 0) (void)::write(wake_[1], "x", 1);
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
  ::unlink(path_.c_str());
}

std::vector<http2::Headers> RawServer::heads() const {
  // heads_ is written on the server thread, so readers get a copy taken under mu_.
  std::lock_guard lock(mu_);
  return heads_;
}

void RawServer::run() {
  while (true) {
    pollfd pfds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(pfds, 2, -1) < 0) continue;
    // A wake byte wins over a pending connection.
    if (pfds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The next accept waits until this connection is finished.
    serve_one(fd);
    ::close(fd);
  }
}

void RawServer::serve_one(int fd) {
  http2::Session session(http2::Role::Server, *this);
  // The session lives on this stack frame; session_ lets on_end_stream hand it to respond_, and is
  // cleared before the frame ends.
  session_ = &session;
  // Partial requests left from an earlier connection are dropped.
  pending_.clear();
  std::uint8_t buf[65536];
  while (true) {
    bool failed = false;
    while (true) {
      Bytes out;
      if (!session.collect_output(out).ok()) failed = true;
      if (failed || out.empty()) break;
      if (!write_all_fd(fd, out.data(), out.size())) failed = true;
    }
    if (failed) break;
    if (!session.wants_read() && !session.wants_write()) break;
    pollfd pfds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // A timeout goes back to the top and drains output again.
    if (::poll(pfds, 2, 1000) < 0) continue;
    // The wake byte is not read, so it stays in the pipe and also makes run return.
    if (pfds[1].revents != 0) break;
    if (pfds[0].revents == 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    if (!session.receive(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n))).ok()) break;
  }
  session_ = nullptr;
}

void RawServer::on_headers(std::int32_t stream, http2::HeaderKind kind, http2::HeaderViews headers, bool end_stream) {
  // Header blocks other than a request head are not recorded; if they end the stream, the gathered
  // request is dispatched.
  if (kind != http2::HeaderKind::Request) {
    if (end_stream) on_end_stream(stream);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Only heads_ needs the lock; pending_ is touched on the server thread alone.
    heads_.push_back(http2::copy_headers(headers));
  }
  pending_[stream] = Request{stream, http2::copy_headers(headers), {}};
  if (end_stream) on_end_stream(stream);
}

void RawServer::on_data(std::int32_t stream, std::span<const std::uint8_t> data) {
  auto& b = pending_[stream].body;
  b.insert(b.end(), data.begin(), data.end());
}

void RawServer::on_end_stream(std::int32_t stream) {
  auto it = pending_.find(stream);
  if (it == pending_.end()) return;
  // Moving the request out and erasing it before respond_ runs means a stream is dispatched at
  // most once and a second end is ignored; respond_ may then submit frames on the session.
  Request req = std::move(it->second);
  pending_.erase(it);
  ++requests_;
  respond_(*session_, req);
}

// Writes the 5-byte gRPC message prefix, flag then declared_length big-endian, then the payload,
// without matching the two. For example, flag 0, length 3000 and 2900 payload bytes give 00 00 00
// 0B B8 followed by a frame 100 bytes short.
Bytes frame_with(std::uint8_t flag, std::uint32_t declared_length, const Bytes& payload) {
  Bytes out;
  out.reserve(5 + payload.size());
  out.push_back(flag);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(declared_length >> shift));
  for (std::uint8_t b : payload) out.push_back(b);
  return out;
}

}  // namespace qorvane::rpc::test
