#include "adapters/ipc/pipe_listener.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qorvane/client_common/paths.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/connection_control.hpp"
#include "qorvane/rpc/request_budget.hpp"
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
using Clock = std::chrono::steady_clock;

// A warning written once for a run of the same event: again only when
// `every` has passed, with the number of repeats it left out. A burst
// warning waits for a quiet spell (each repeat starts the wait again); a
// periodic one comes back once `every` has passed since it was last written.
class LimitedWarning {
 public:
  enum class Kind { burst, periodic };
  LimitedWarning(Kind kind, Clock::duration every, std::string_view left_out_text)
      : kind_(kind), every_(every), left_out_text_(left_out_text) {}

  template <class... Args>
  void warn(fmt::format_string<Args...> text, Args&&... args) {
    const auto now = Clock::now();
    if (logged_ && now - last_ < every_) {
      ++left_out_;
      if (kind_ == Kind::burst) last_ = now;
      return;
    }
    std::string line = fmt::format(text, std::forward<Args>(args)...);
    if (left_out_ > 0) line += fmt::format(" ({} {})", left_out_, left_out_text_);
    log::warn(kLog, "{}", line);
    logged_ = true;
    left_out_ = 0;
    last_ = now;
  }

 private:
  Kind kind_;
  Clock::duration every_;
  std::string_view left_out_text_;
  bool logged_ = false;
  Clock::time_point last_{};
  std::size_t left_out_ = 0;
};

// A burst of the same failure: written once, again after 10 quiet seconds.
LimitedWarning burst_warning() {
  return LimitedWarning(LimitedWarning::Kind::burst, std::chrono::seconds(10), "more like it before");
}

// Connections open per peer user and in all (see ConnectionLimits). Each admitted connection holds
// a place until its PeerAdmission is released; once connections have closed
// and a moment has passed without more closing, freed memory goes back to
// the system (at most once per moment).
//
// The administrators' room is kept by who connected, which the connection
// keeps when its process later runs as another user. So when it is full, its
// oldest idle connection (else its oldest) is closed to let an
// administrator's new connection in: connections that no longer serve an
// administrator cannot hold the room.
class ConnectionCounter : public std::enable_shared_from_this<ConnectionCounter> {
 public:
  ConnectionCounter(asio::any_io_executor ex, ConnectionLimits limits) : ex_(std::move(ex)), limits_(limits) {}

  // A place for a connection of `uid` (process `pid`), or none (the reason is
  // logged). An administrator's connection is closed through `control` when
  // it has to make way.
  std::optional<PeerAdmission> admit(uid_t uid, pid_t pid, const rpc::ConnectionControl& control) {
    std::lock_guard lock(mutex_);
    const bool admin = administrator(uid);
    if (!admin && per_user_[uid] >= limits_.per_user) {
      refused_.warn("Refused a local connection of user {}: {} connections of that user are open (limit {})", uid,
                    per_user_[uid], limits_.per_user);
      return std::nullopt;
    }
    const std::size_t limit = admin ? limits_.total + limits_.admin_reserve : limits_.total;
    while (admin && all_ >= limit && make_way(uid)) {
    }
    const std::size_t open = admin ? all_ : others_;
    if (open >= limit) {
      refused_.warn("Refused a local connection of user {}: {} local connections are open (limit {})", uid, open,
                    limit);
      return std::nullopt;
    }
    ++per_user_[uid];
    ++all_;
    if (!admin) ++others_;
    auto seat = seats_.end();
    if (admin) seat = seats_.insert(seats_.end(), Seat{uid, pid, control, false});
    auto self = shared_from_this();
    return PeerAdmission{
        std::shared_ptr<void>(nullptr, [self, uid, admin, seat](void*) { self->release(uid, admin, seat); }), admin};
  }

  // Whether `uid` is one of the administrators.
  bool administrator(uid_t uid) const {
    return std::find(limits_.administrators.begin(), limits_.administrators.end(), uid) !=
           limits_.administrators.end();
  }

  // A client of the administrators' pipe that is none of them.
  void refuse_outsider(uid_t uid) {
    std::lock_guard lock(mutex_);
    refused_.warn("Refused a local connection of user {} on the administrators' pipe", uid);
  }

  LimitedWarning& failures() { return failed_; }

 private:
  static constexpr std::chrono::seconds kTrimAfter{1};

  // An administrator's admitted connection.
  struct Seat {
    uid_t uid;
    pid_t pid;
    rpc::ConnectionControl control;
    // Closed to make way: its place is counted free already.
    bool made_way;
  };

  // Under the mutex: frees the place of the administrators' oldest idle
  // connection (else their oldest) and has it closed; false when they hold none.
  bool make_way(uid_t newcomer) {
    auto victim = std::find_if(seats_.begin(), seats_.end(),
                               [](const Seat& seat) { return !seat.made_way && seat.control.idle(); });
    if (victim == seats_.end()) {
      victim = std::find_if(seats_.begin(), seats_.end(), [](const Seat& seat) { return !seat.made_way; });
    }
    if (victim == seats_.end()) return false;
    const bool idle = victim->control.idle();
    victim->made_way = true;
    forget(victim->uid, true);
    made_way_.warn("Closed the oldest {}local connection of the administrators' room (process {} of user {}) to "
                   "let a new one of user {} in",
                   idle ? "idle " : "", victim->pid, victim->uid, newcomer);
    victim->control.close();
    return true;
  }

  // Under the mutex: one connection of `uid` fewer.
  void forget(uid_t uid, bool admin) {
    if (auto it = per_user_.find(uid); it != per_user_.end() && --it->second == 0) per_user_.erase(it);
    --all_;
    if (!admin) --others_;
  }

  void release(uid_t uid, bool admin, std::list<Seat>::iterator seat) {
    std::lock_guard lock(mutex_);
    const bool counted = !admin || !seat->made_way;
    if (admin) seats_.erase(seat);
    if (counted) forget(uid, admin);
    last_close_ = Clock::now();
    if (trim_pending_) return;
    trim_pending_ = true;
    asio::post(ex_, [self = shared_from_this()] { self->schedule_trim(kTrimAfter); });
  }

  // On the listener's executor.
  void schedule_trim(Clock::duration after) {
    auto timer = std::make_shared<asio::steady_timer>(ex_, after);
    timer->async_wait([self = shared_from_this(), timer](const boost::system::error_code&) {
      Clock::duration again{};
      {
        std::lock_guard lock(self->mutex_);
        const auto quiet = Clock::now() - self->last_close_;
        if (quiet < kTrimAfter) {
          again = kTrimAfter - quiet;
        } else {
          self->trim_pending_ = false;
        }
      }
      if (again > Clock::duration::zero()) {
        self->schedule_trim(again);
        return;
      }
      ::malloc_trim(0);
    });
  }

  asio::any_io_executor ex_;
  const ConnectionLimits limits_;
  std::mutex mutex_;
  std::unordered_map<uid_t, std::size_t> per_user_;
  // Connections open in all, and those of users other than the administrators.
  std::size_t all_ = 0;
  std::size_t others_ = 0;
  // The administrators' connections, oldest first.
  std::list<Seat> seats_;
  LimitedWarning refused_ = burst_warning();
  LimitedWarning made_way_ = burst_warning();
  LimitedWarning failed_ = burst_warning();
  Clock::time_point last_close_{};
  bool trim_pending_ = false;
};

// Looks at the queue of clients waiting on a listener, on a thread of its
// own and at most once a second: the system finds the socket by walking every
// Unix socket there is, which takes long once other users hold many, and the
// accept loop must not wait for it. A queue that has run over its limit (the
// system then refuses new clients until it drains) is logged at warn, once a
// minute at most.
//
// The figure is the clients waiting when the look was asked for: those the
// system still counts when it answers plus those taken meanwhile (a client
// that arrived meanwhile, or one being taken as the system answers, counts as
// well, so under a flood it leans high).
class QueueWatch {
 public:
  explicit QueueWatch(int listener_fd) : fd_(::fcntl(listener_fd, F_DUPFD_CLOEXEC, 0)) {}
  ~QueueWatch() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  QueueWatch(const QueueWatch&) = delete;
  QueueWatch& operator=(const QueueWatch&) = delete;

  // The accept loop is about to take a client: counted before it leaves the
  // system's queue, so that a look never finds it in neither place (a full
  // queue would then read one short of its limit); untaken() when there was
  // none to take.
  void taking() { taken_.fetch_add(1, std::memory_order_relaxed); }
  void untaken() { taken_.fetch_sub(1, std::memory_order_relaxed); }

  // Asks for a look unless one runs or the last began less than a second ago.
  // On the accept loop: returns at once.
  void look() {
    const auto now = Clock::now();
    if (fd_ < 0 || busy_.load(std::memory_order_acquire) || (asked_ && now - last_ < kEvery)) return;
    if (thread_.joinable()) thread_.join();  // done: it is no longer busy
    asked_ = true;
    last_ = now;
    busy_.store(true, std::memory_order_relaxed);
    const std::size_t before = taken_.load(std::memory_order_relaxed);
    try {
      thread_ = std::thread([this, before] {
        check(before);
        busy_.store(false, std::memory_order_release);
      });
    } catch (const std::system_error&) {
      busy_.store(false, std::memory_order_relaxed);  // no thread now: the next look tries again
    }
  }

 private:
  static constexpr std::chrono::seconds kEvery{1};

  void check(std::size_t before) {
    const auto queue = platform::pipe_queue(fd_);
    if (!queue) return;
    const std::size_t waiting = queue->waiting + (taken_.load(std::memory_order_relaxed) - before);
    if (waiting <= queue->limit) return;
    overflow_.warn("The queue of local connections is full ({} waiting, limit {}): new local connections are "
                   "refused until it drains",
                   waiting, queue->limit);
  }

  const int fd_;
  std::atomic<std::size_t> taken_{0};
  std::atomic<bool> busy_{false};
  // On the accept loop.
  bool asked_ = false;
  Clock::time_point last_{};
  std::thread thread_;
  // Used by one look at a time.
  LimitedWarning overflow_{LimitedWarning::Kind::periodic, std::chrono::minutes(1),
                           "more times since the last report"};
};

// A pipe's socket file as this daemon made it, removed only while it is
// still that file: a later daemon may have replaced a stale one.
class PipeFile {
 public:
  PipeFile() = default;
  explicit PipeFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0) {
      dev_ = st.st_dev;
      ino_ = st.st_ino;
    }
  }

  void remove() const {
    struct stat st {};
    if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && st.st_dev == dev_ && st.st_ino == ino_) {
      ::unlink(path_.c_str());
    }
  }

 private:
  std::string path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The listening end; owned by the accept task. The socket file goes with it
// (only when it is still ours: a later daemon may have replaced a stale one).
// On the administrators' pipe every client must be one of them, and the
// queue is not watched: no one else can fill it.
class NamedPipeListener {
 public:
  NamedPipeListener(asio::any_io_executor ex, int fd, PipeFile file, ConnectionPlacer place,
                    std::shared_ptr<ConnectionCounter> counter, platform::PipeAccess access)
      : desc_(ex, fd),
        file_(std::move(file)),
        place_(std::move(place)),
        counter_(std::move(counter)),
        admin_only_(access == platform::PipeAccess::administrators) {
    if (!admin_only_) watch_ = std::make_unique<QueueWatch>(fd);
  }
  ~NamedPipeListener() { file_.remove(); }

  const PipeFile& file() const { return file_; }
  NamedPipeListener(const NamedPipeListener&) = delete;
  NamedPipeListener& operator=(const NamedPipeListener&) = delete;

  // Stops a wait for the next client (which then ends with an error).
  void cancel() {
    boost::system::error_code ignored;
    desc_.cancel(ignored);
  }

  // Waits for the next client within the limits and hands its connection out.
  //
  // Clients are taken in batches: up to kAcceptBatch one after the other
  // while they wait, then the thread is left to other work for a turn. As
  // each batch begins (once clients were found waiting) the queue watch is
  // asked for a look, which it takes at most once a second, elsewhere.
  asio::awaitable<AcceptItem> accept() {
    AcceptItem item;
    for (;;) {
      if (batch_ == 0 && found_ && watch_) watch_->look();
      if (batch_ >= kAcceptBatch) {
        batch_ = 0;
        auto ex = desc_.get_executor();
        co_await asio::post(ex, asio::use_awaitable);
        continue;
      }
      std::error_code ec;
      if (watch_) watch_->taking();
      int fd = platform::accept_pipe_client(desc_.native_handle(), ec);
      if (fd < 0 && watch_) watch_->untaken();
      if (fd >= 0) {
        ++batch_;
        // Who is on the other end decides whether the connection stays.
        ucred cred{};
        socklen_t len = sizeof(cred);
        const bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
        const uid_t uid = known ? cred.uid : static_cast<uid_t>(-1);
        // The administrators' pipe serves them only, whatever its mode lets in.
        if (admin_only_ && !counter_->administrator(uid)) {
          counter_->refuse_outsider(uid);
          ::close(fd);
          continue;
        }
        // A user refused a moment ago who connects and leaves without a word
        // is flooding the pipe: such a connection is closed at once, never
        // handed on.
        if (flooding(uid) && client_gone(fd)) {
          mark_flooding(uid);
          ::close(fd);
          continue;
        }
        rpc::ConnectionControl control;
        auto admission = counter_->admit(uid, known ? cred.pid : 0, control);
        if (!admission) {
          mark_flooding(uid);
          ::close(fd);
          continue;
        }
        ConnectionPlacement where{desc_.get_executor(), 0, nullptr};
        if (place_) where = place_();
        stream_protocol::socket socket(where.executor);
        boost::system::error_code aec;
        socket.assign(stream_protocol(), fd, aec);
        if (aec) {
          ::close(fd);
          item.error = platform::win_error_from_errno(aec.value());
          co_return item;
        }
        if (known) item.extensions.insert(rpc::UnixPeer{cred.pid, cred.uid, cred.gid});
        item.extensions.insert(ConnectionSlot{where.slot, where.loop});
        if (admission->administrator) {
          item.extensions.insert(rpc::OutsideRequestBudget{});
          item.extensions.insert(std::move(control));
        }
        item.extensions.insert(std::move(*admission));
        item.stream = std::make_unique<rpc::AsioStream<stream_protocol::socket>>(std::move(socket), where.loop);
        co_return item;
      }
      batch_ = 0;
      found_ = false;
      if (ec != platform::win_error(platform::win::ERROR_IO_PENDING)) {
        counter_->failures().warn("Accepting a local connection failed: {}", platform::os_error_display(ec));
        item.error = ec;
        co_return item;
      }
      auto [wec] = co_await desc_.async_wait(asio::posix::stream_descriptor::wait_read,
                                             asio::as_tuple(asio::use_awaitable));
      if (wec) {
        item.error = platform::win_error_from_errno(wec.value());
        co_return item;
      }
      found_ = true;
    }
  }

 private:
  static constexpr std::size_t kAcceptBatch = 64;
  // How long a refused user counts as flooding the pipe after its last refusal
  // (or its last connection closed for it).
  static constexpr std::chrono::seconds kFloodMemory{10};
  static constexpr std::size_t kFloodUsers = 256;
  bool flooding(uid_t uid) {
    auto it = flooding_.find(uid);
    if (it == flooding_.end()) return false;
    if (Clock::now() - it->second < kFloodMemory) return true;
    flooding_.erase(it);
    return false;
  }

  void mark_flooding(uid_t uid) {
    const auto now = Clock::now();
    if (flooding_.size() >= kFloodUsers && !flooding_.contains(uid)) {
      std::erase_if(flooding_, [&](const auto& entry) { return now - entry.second >= kFloodMemory; });
      if (flooding_.size() >= kFloodUsers) return;
    }
    flooding_[uid] = now;
  }

  // Whether the client has closed its end without sending anything.
  static bool client_gone(int fd) {
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
  }

  asio::posix::stream_descriptor desc_;
  PipeFile file_;
  ConnectionPlacer place_;
  std::shared_ptr<ConnectionCounter> counter_;
  const bool admin_only_;
  // Clients taken since the listener last waited or gave the thread up.
  std::size_t batch_ = 0;
  // Clients were found waiting since the listener last found none.
  bool found_ = false;
  // Users refused lately, with the time of the last refusal.
  std::unordered_map<uid_t, Clock::time_point> flooding_;
  // The public pipe's queue (the watch holds a descriptor of its own).
  std::unique_ptr<QueueWatch> watch_;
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
  explicit Shared(asio::any_io_executor ex)
      : executor(ex), channel(std::make_shared<AcceptChannel>(ex, ACCEPT_CHANNEL_CAPACITY)) {}
  asio::any_io_executor executor;
  std::shared_ptr<AcceptChannel> channel;
  // Both pipes' listeners, whose accept tasks are stopped with the stream.
  std::vector<std::weak_ptr<NamedPipeListener>> listeners;
  // Both pipes' files.
  std::vector<PipeFile> files;
  bool closed = false;
};

PipeIncoming::PipeIncoming(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

PipeIncoming::~PipeIncoming() { close(); }

void PipeIncoming::close() {
  // The files go now: no client finds the pipes from here on, and the tasks
  // may not end before the process does. Closing the channel wakes an accept
  // task that waits to send; one that waits for a client, which will never
  // come, stops waiting and ends at once.
  if (!shared_ || shared_->closed) return;
  shared_->closed = true;
  for (const PipeFile& file : shared_->files) file.remove();
  shared_->channel->close();
  asio::post(shared_->executor, [listeners = shared_->listeners] {
    for (const auto& weak : listeners) {
      if (auto listener = weak.lock()) listener->cancel();
    }
  });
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

namespace {

// Creates the first instance of the pipe `name` for `access` and its listener.
common::Result<std::shared_ptr<NamedPipeListener>> listen_on(const asio::any_io_executor& executor,
                                                             std::string_view name, platform::PipeAccess access,
                                                             const ConnectionPlacer& place,
                                                             const std::shared_ptr<ConnectionCounter>& counter) {
  if (auto pos = nul_position_utf16(name)) {
    return common::Error(fmt::format("Invalid pipe name: invalid nul value found at position {}", *pos));
  }
  std::error_code ec;
  const int fd = platform::create_pipe_first_instance(name, ec, access);
  if (fd < 0) {
    // A pipe folder that another user could change is named as the cause.
    std::string cause = platform::pipe_folder_problem(name);
    if (!cause.empty()) return common::Error(cause).context(fmt::format("Failed to create named pipe: {}", name));
    common::Error error(platform::os_error_display(ec));
    // On the administrators' pipe, whatever stands in its way is named too.
    if (access == platform::PipeAccess::administrators) {
      if (std::string occupant = platform::pipe_path_occupant(name); !occupant.empty()) {
        error = std::move(error).context(std::move(occupant));
      }
    }
    return std::move(error).context(fmt::format("Failed to create named pipe: {}", name));
  }
  std::error_code pec;
  PipeFile file(platform::pipe_socket_path(name, pec).string());
  return std::make_shared<NamedPipeListener>(executor, fd, std::move(file), place, counter, access);
}

}  // namespace

common::Result<std::unique_ptr<PipeIncoming>> bind_named_pipe(asio::any_io_executor executor, std::string_view name,
                                                              ConnectionPlacer place, ConnectionLimits limits) {
  // Both pipes share the limits: an administrator's connection takes the
  // administrators' room whichever pipe it came through.
  auto counter = std::make_shared<ConnectionCounter>(executor, limits);
  auto everyone = listen_on(executor, name, platform::PipeAccess::everyone, place, counter);
  if (!everyone.ok()) return std::move(everyone).error();
  log::info(kLog, "Bound Windows named pipe at {}", name);
  auto shared = std::make_shared<PipeIncoming::Shared>(executor);
  shared->files.push_back(everyone.value()->file());
  shared->listeners.push_back(everyone.value());

  const std::string admin_name = client_common::admin_socket_path(name);
  std::error_code too_long;
  (void)platform::pipe_socket_path(admin_name, too_long);
  if (too_long == platform::win_error(platform::win::ERROR_FILENAME_EXCED_RANGE)) {
    // A name that fits only just: it served before the administrators' pipe
    // existed, and still does, with the public pipe alone.
    log::warn(kLog,
              "Not creating the administrators' pipe {}: its socket path would not fit in a socket address ({}); "
              "administrators are served on {} only",
              admin_name, platform::os_error_display(too_long), name);
  } else {
    auto admin = listen_on(executor, admin_name, platform::PipeAccess::administrators, place, counter);
    if (!admin.ok()) return std::move(admin).error();  // the public pipe goes with its listener
    log::info(kLog, "Bound Windows named pipe at {} for the administrators", admin_name);
    shared->listeners.push_back(admin.value());
    shared->files.push_back(admin.value()->file());
    asio::co_spawn(executor, pipe_accept_loop(std::move(admin).value(), shared->channel), asio::detached);
  }
  asio::co_spawn(executor, pipe_accept_loop(std::move(everyone).value(), shared->channel), asio::detached);
  return std::make_unique<PipeIncoming>(std::move(shared));
}

common::Result<std::unique_ptr<PipeIncoming>> bind_ipc(asio::any_io_executor executor, const std::string& path,
                                                       ConnectionPlacer place, ConnectionLimits limits) {
  return bind_named_pipe(std::move(executor), path, std::move(place), limits);
}

}  // namespace qorvane::clientd::adapters::ipc
