#include "qorvane/client_common/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>

#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "qorvane/client_common/paths.hpp"
#include "qorvane/common/text.hpp"
#include "resume.hpp"

namespace qorvane::client_common {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Closes a descriptor once, on every path out of a scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a failed close can lose written data).
  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return last_error();
    return {};
  }

 private:
  int fd_;
};

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::error_code fsync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return last_error();
  }
  return {};
}

// Makes a rename or removal in `folder` durable where the system allows it.
// Best effort: the change itself has happened, and a folder this process may
// write but not read (or a file system that cannot flush folders) must not
// turn it into a reported failure.
void flush_folder(const std::filesystem::path& folder) {
  const std::filesystem::path dir = folder.empty() ? std::filesystem::path(".") : folder;
  const int raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (raw < 0) return;
  Fd fd(raw);
  (void)fsync_fd(fd.get());
}

}  // namespace

std::error_code invalid_utf8_error() { return std::make_error_code(std::errc::illegal_byte_sequence); }

bool is_valid_utf8(std::string_view bytes) noexcept { return common::text::is_valid_utf8(bytes); }

common::Result<std::optional<std::string>, std::error_code> read_utf8_file(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return last_error();
  }
  Fd fd(raw);
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (!is_valid_utf8(out)) return invalid_utf8_error();
  return std::optional<std::string>(std::move(out));
}

std::optional<WriteFailure> replace_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                                    platform::FileAccess access) {
  const std::filesystem::path folder = path.parent_path();
  if (!folder.empty()) {
    if (std::error_code ec = platform::create_folders(folder)) return WriteFailure{WriteStep::CreateFolder, ec};
  }

  const std::filesystem::path tmp = tmp_path(path);
  auto fail = [&tmp](WriteStep step, std::error_code ec) {
    ::unlink(tmp.c_str());
    return WriteFailure{step, ec};
  };

  // A sibling left by a crash or an earlier failure goes first, so that the
  // new one is created by us, with our access list, and is not a link.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return WriteFailure{WriteStep::Write, last_error()};

  std::error_code ec;
  const int raw = platform::create_new_file(tmp, access, ec);
  if (raw < 0) return WriteFailure{WriteStep::Write, ec};
  Fd fd(raw);
  if ((ec = write_all(fd.get(), bytes))) return fail(WriteStep::Write, ec);
  if ((ec = fsync_fd(fd.get()))) return fail(WriteStep::Write, ec);
  if ((ec = fd.close())) return fail(WriteStep::Write, ec);

  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Replace, last_error());
  flush_folder(folder);
  return std::nullopt;
}

std::error_code remove_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return last_error();
  }
  // Make the removal durable too: a signed-out user must stay signed out
  // after a power loss.
  flush_folder(path.parent_path());
  return {};
}

// ---------------------------------------------------------------------------
// PathSequence

struct PathSequence::State {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next = 0;     // ticket of the next turn to be taken
  std::uint64_t serving = 0;  // ticket of the turn that may run now
  std::set<std::uint64_t> ended_early;                   // released before their time came
  std::map<std::uint64_t, std::function<void()>> waiters;  // asynchronous waits, by ticket
};

PathSequence::PathSequence() : state_(std::make_unique<State>()) {}
PathSequence::~PathSequence() = default;

std::shared_ptr<PathSequence> PathSequence::for_path(const std::filesystem::path& path) {
  static std::mutex registry_mu;
  static std::unordered_map<std::string, std::weak_ptr<PathSequence>> registry;

  std::error_code ec;
  std::filesystem::path key = std::filesystem::absolute(path, ec);
  if (ec) key = path;
  const std::string k = key.lexically_normal().string();

  std::lock_guard lock(registry_mu);
  if (registry.size() > 64) std::erase_if(registry, [](const auto& e) { return e.second.expired(); });
  if (auto existing = registry[k].lock()) return existing;
  auto made = std::make_shared<PathSequence>();
  registry[k] = made;
  return made;
}

PathSequence::Turn PathSequence::take() {
  std::lock_guard lock(state_->mu);
  return Turn(shared_from_this(), state_->next++);
}

PathSequence::Turn::Turn(Turn&& other) noexcept : seq_(std::move(other.seq_)), ticket_(other.ticket_) {}

PathSequence::Turn& PathSequence::Turn::operator=(Turn&& other) noexcept {
  if (this != &other) {
    release();
    seq_ = std::move(other.seq_);
    ticket_ = other.ticket_;
  }
  return *this;
}

PathSequence::Turn::~Turn() { release(); }

void PathSequence::Turn::wait() {
  if (!seq_) return;
  State& s = *seq_->state_;
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.serving == ticket_; });
}

boost::asio::awaitable<void> PathSequence::Turn::async_wait() {
  if (!seq_) co_return;
  State& s = *seq_->state_;
  const std::uint64_t ticket = ticket_;
  co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [&s, ticket](auto handler) {
        std::function<void()> resume = detail::make_resumer(std::move(handler));
        {
          std::lock_guard lock(s.mu);
          if (s.serving != ticket) {
            s.waiters.emplace(ticket, std::move(resume));
            return;
          }
        }
        resume();
      },
      boost::asio::use_awaitable);
}

void PathSequence::Turn::release() noexcept {
  if (!seq_) return;
  std::shared_ptr<PathSequence> seq = std::move(seq_);
  State& s = *seq->state_;
  std::function<void()> resume;
  {
    std::lock_guard lock(s.mu);
    if (s.serving != ticket_) {
      // Given up before its time (its operation was dropped unstarted).
      s.ended_early.insert(ticket_);
      return;
    }
    ++s.serving;
    while (!s.ended_early.empty() && *s.ended_early.begin() == s.serving) {
      s.ended_early.erase(s.ended_early.begin());
      ++s.serving;
    }
    if (auto it = s.waiters.find(s.serving); it != s.waiters.end()) {
      resume = std::move(it->second);
      s.waiters.erase(it);
    }
  }
  s.cv.notify_all();
  if (resume) resume();
}

}  // namespace qorvane::client_common
