#include "adapters/ipc/pipe_listener.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/unix_socket.hpp"

namespace qorvane::clientd::adapters::ipc {

namespace asio = boost::asio;
using stream_protocol = asio::local::stream_protocol;

namespace {

constexpr std::string_view kLog = "qorvane_clientd::adapters::ipc::windows";

// One result of the accept task: a connection or the system error of a failed accept.
struct AcceptItem {
  std::unique_ptr<rpc::ByteStream> stream;
  rpc::Extensions extensions;
  std::error_code error;
};

using AcceptChannel = asio::experimental::concurrent_channel<void(boost::system::error_code, AcceptItem)>;

// The listening end; owned by the accept task. The socket file goes with it
// (only when it is still ours: a later daemon may have replaced a stale one).
class NamedPipeListener {
 public:
  NamedPipeListener(asio::any_io_executor ex, int fd, std::string path, ConnectionPlacer place)
      : desc_(ex, fd), path_(std::move(path)), place_(std::move(place)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }
  ~NamedPipeListener() {
    struct stat st {};
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }
  NamedPipeListener(const NamedPipeListener&) = delete;
  NamedPipeListener& operator=(const NamedPipeListener&) = delete;

  // Waits for the next client and hands its connection out.
  asio::awaitable<AcceptItem> accept() {
    AcceptItem item;
    for (;;) {
      std::error_code ec;
      int fd = platform::accept_pipe_client(desc_.native_handle(), ec);
      if (fd >= 0) {
        ConnectionPlacement where{desc_.get_executor(), 0};
        if (place_) where = place_();
        stream_protocol::socket socket(where.executor);
        boost::system::error_code aec;
        socket.assign(stream_protocol(), fd, aec);
        if (aec) {
          ::close(fd);
          item.error = platform::win_error_from_errno(aec.value());
          co_return item;
        }
        ucred cred{};
        socklen_t len = sizeof(cred);
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
          item.extensions.insert(rpc::UnixPeer{cred.pid, cred.uid, cred.gid});
        }
        item.extensions.insert(ConnectionSlot{where.slot});
        item.stream = std::make_unique<rpc::AsioStream<stream_protocol::socket>>(std::move(socket));
        co_return item;
      }
      if (ec != platform::win_error(platform::win::ERROR_IO_PENDING)) {
        item.error = ec;
        co_return item;
      }
      auto [wec] = co_await desc_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (wec) {
        item.error = platform::win_error_from_errno(wec.value());
        co_return item;
      }
    }
  }

 private:
  asio::posix::stream_descriptor desc_;
  std::string path_;
  ConnectionPlacer place_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The pause after the n-th failure in a row: a failing accept (no descriptors
// left, for instance) fails again at once, and must not keep a core busy.
std::chrono::milliseconds failure_pause(unsigned failures) {
  const unsigned shift = std::min(failures, 7u);
  return std::chrono::milliseconds(std::min(10u << shift, 1000u));
}

asio::awaitable<void> pipe_accept_loop(std::shared_ptr<NamedPipeListener> listener,
                                       std::shared_ptr<AcceptChannel> channel) {
  unsigned failures = 0;
  for (;;) {
    AcceptItem item = co_await listener->accept();
    const bool failed = static_cast<bool>(item.error);
    auto [ec] = co_await channel->async_send(boost::system::error_code{}, std::move(item),
                                             asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;  // the receiver is gone: the listener closes with this frame
    if (!failed) {
      failures = 0;
      continue;
    }
    asio::steady_timer pause(co_await asio::this_coro::executor, failure_pause(failures++));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

// The 0-based position of the first NUL in UTF-16 units, if any.
std::optional<std::size_t> nul_position_utf16(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return units;
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    units += (c >= 0xF0) ? 2 : 1;
  }
  return std::nullopt;
}

}  // namespace

struct PipeIncoming::Shared {
  explicit Shared(asio::any_io_executor ex) : channel(std::make_shared<AcceptChannel>(ex, ACCEPT_CHANNEL_CAPACITY)) {}
  std::shared_ptr<AcceptChannel> channel;
};

PipeIncoming::PipeIncoming(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

PipeIncoming::~PipeIncoming() {
  // Closing the channel wakes an accept task that waits to send; one that
  // waits for a client ends at its next send.
  if (shared_) shared_->channel->close();
}

asio::awaitable<common::Result<rpc::IncomingConnection>> PipeIncoming::next() {
  auto channel = shared_->channel;
  auto [ec, item] = co_await channel->async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec == asio::experimental::error::channel_cancelled || ec == asio::error::operation_aborted) {
    throw boost::system::system_error(ec);  // the caller stopped waiting
  }
  if (ec) {
    co_return common::Error(platform::os_error_display(platform::win_error(platform::win::ERROR_BROKEN_PIPE)))
        .context("IPC accept loop terminated");
  }
  if (item.error) co_return common::Error(platform::os_error_display(item.error));
  rpc::IncomingConnection conn;
  conn.stream = std::move(item.stream);
  conn.extensions = std::move(item.extensions);
  co_return conn;
}

common::Result<std::unique_ptr<PipeIncoming>> bind_named_pipe(asio::any_io_executor executor, std::string_view name,
                                                              ConnectionPlacer place) {
  if (auto pos = nul_position_utf16(name)) {
    return common::Error(fmt::format("Invalid pipe name: invalid nul value found at position {}", *pos));
  }
  std::error_code ec;
  const int fd = platform::create_pipe_first_instance(name, ec);
  if (fd < 0) {
    return common::Error(platform::os_error_display(ec)).context(fmt::format("Failed to create named pipe: {}", name));
  }
  std::error_code pec;
  const std::string path = platform::pipe_socket_path(name, pec).string();
  auto listener = std::make_shared<NamedPipeListener>(executor, fd, path, std::move(place));
  log::info(kLog, "Bound Windows named pipe at {}", name);

  auto shared = std::make_shared<PipeIncoming::Shared>(executor);
  asio::co_spawn(executor, pipe_accept_loop(std::move(listener), shared->channel), asio::detached);
  return std::make_unique<PipeIncoming>(std::move(shared));
}

common::Result<std::unique_ptr<PipeIncoming>> bind_ipc(asio::any_io_executor executor, const std::string& path,
                                                       ConnectionPlacer place) {
  return bind_named_pipe(std::move(executor), path, std::move(place));
}

}  // namespace qorvane::clientd::adapters::ipc
