#include "qorvane/common/logger.hpp"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>

namespace qorvane::log {

namespace {

constexpr std::string_view kReset = "\x1b[39m";
constexpr std::string_view kGrey = "\x1b[90m";

std::string_view level_colour(Level level) noexcept {
  switch (level) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
    case Level::Off: break;
  }
  return kReset;
}

void append(fmt::memory_buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

// The line buffer of the calling thread, reused from record to record. A
// record logged while the thread's buffer is in use (a formatter that logs)
// gets a buffer of its own.
class LineBuffer {
 public:
  LineBuffer() {
    if (!tls_.busy) {
      tls_.busy = true;
      buf_ = &tls_.buf;
      buf_->clear();
    } else {
      own_.emplace();
      buf_ = &*own_;
    }
  }
  ~LineBuffer() {
    if (own_) return;
    // A very long line should not pin its memory to the thread for good.
    if (buf_->capacity() > kKeepCapacity) tls_.buf = fmt::memory_buffer();
    tls_.busy = false;
  }
  LineBuffer(const LineBuffer&) = delete;
  LineBuffer& operator=(const LineBuffer&) = delete;

  fmt::memory_buffer& get() { return *buf_; }

 private:
  static constexpr std::size_t kKeepCapacity = 64 * 1024;
  struct Slot {
    fmt::memory_buffer buf;
    bool busy = false;
  };
  static thread_local Slot tls_;
  fmt::memory_buffer* buf_ = nullptr;
  std::optional<fmt::memory_buffer> own_;
};

thread_local LineBuffer::Slot LineBuffer::tls_;

}  // namespace

namespace {
constexpr std::size_t kStampSize = 24;  // "2026-04-13T08:05:09.042Z"

// Writes `value` as exactly `width` decimal digits.
char* put_digits(char* out, long long value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// Writes the time stamp of `time` into `out`. Its part up to the seconds
// changes once a second: each thread keeps the last one it made.
void write_timestamp(char* out, Clock::time_point time) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(time);
  const auto secs = floor<seconds>(ms);
  const auto millis = (ms - secs).count();
  struct Seconds {
    bool valid = false;
    seconds::rep count = 0;
    char text[19] = {};
  };
  thread_local Seconds last;
  if (!last.valid || last.count != secs.time_since_epoch().count()) {
    const std::time_t t = Clock::to_time_t(time_point_cast<Clock::duration>(secs));
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char* w = put_digits(last.text, tm.tm_year + 1900LL, 4);
    *w++ = '-';
    w = put_digits(w, tm.tm_mon + 1, 2);
    *w++ = '-';
    w = put_digits(w, tm.tm_mday, 2);
    *w++ = 'T';
    w = put_digits(w, tm.tm_hour, 2);
    *w++ = ':';
    w = put_digits(w, tm.tm_min, 2);
    *w++ = ':';
    put_digits(w, tm.tm_sec, 2);
    last.count = secs.time_since_epoch().count();
    last.valid = true;
  }
  std::memcpy(out, last.text, sizeof last.text);
  out[19] = '.';
  put_digits(out + 20, millis, 3);
  out[23] = 'Z';
}
}  // namespace

void format_timestamp_to(fmt::memory_buffer& out, Clock::time_point time) {
  char stamp[kStampSize];
  write_timestamp(stamp, time);
  out.append(stamp, stamp + kStampSize);
}

namespace {

constexpr std::string_view kHeadEnd = "\x1b[39m] ";

// The part of a line head between the time stamp and the target:
// " <level> <component> " with their colours, the target's colour last.
void append_head_middle(fmt::memory_buffer& out, std::string_view component, Level level) {
  for (const std::string_view p : {std::string_view(" "), level_colour(level), level_text(level), kReset,
                                   std::string_view(" "), kGrey, component, kReset, std::string_view(" "), kGrey}) {
    append(out, p);
  }
}

// Appends "[<time stamp><middle><target>" and the end of the head, with one
// growth of the buffer.
void append_head(fmt::memory_buffer& out, std::string_view middle, std::string_view target,
                 Clock::time_point time) {
  const std::size_t size = 1 + kStampSize + middle.size() + target.size() + kHeadEnd.size();
  const std::size_t at = out.size();
  out.resize(at + size);
  char* w = out.data() + at;
  *w++ = '[';
  write_timestamp(w, time);
  w += kStampSize;
  for (const std::string_view p : {middle, target, kHeadEnd}) {
    std::memcpy(w, p.data(), p.size());
    w += p.size();
  }
}

}  // namespace

void format_line_head_to(fmt::memory_buffer& out, std::string_view component, Level level,
                         std::string_view target, Clock::time_point time) {
  fmt::memory_buffer middle;
  append_head_middle(middle, component, level);
  append_head(out, std::string_view(middle.data(), middle.size()), target, time);
}

std::string format_log_line(std::string_view component, Level level, std::string_view target,
                            std::string_view message, Clock::time_point time) {
  fmt::memory_buffer out;
  format_line_head_to(out, component, level, target, time);
  append(out, message);
  out.push_back('\n');
  return std::string(out.data(), out.size());
}

namespace {

// Set once the program has made SIGPIPE ignored for good (ignore_sigpipe).
std::atomic<bool> g_sigpipe_ignored{false};

// Writes all of `bytes` to standard error unless it fails; true when the
// reader of a pipe is gone.
bool write_all_to_stderr(std::string_view bytes) noexcept {
  static std::mutex stream_lock;
  std::lock_guard lock(stream_lock);
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EPIPE;
    }
  }
  return false;
}

void write_bytes(std::string_view bytes) noexcept {
  const int saved_errno = errno;
  if (g_sigpipe_ignored.load(std::memory_order_relaxed)) {
    // A broken pipe raises nothing: the write fails with EPIPE.
    write_all_to_stderr(bytes);
    errno = saved_errno;
    return;
  }

  // A write to a pipe whose reader is gone raises SIGPIPE, which would end the
  // process: keep it blocked on this thread for the write and take it back.
  sigset_t pipe_set;
  sigset_t old_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  const bool masked = ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set) == 0;

  const bool broken_pipe = write_all_to_stderr(bytes);

  if (masked) {
    if (broken_pipe && !sigismember(&old_set, SIGPIPE)) {
      sigset_t pending;
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) {
        const timespec no_wait{};
        ::sigtimedwait(&pipe_set, nullptr, &no_wait);
      }
    }
    ::pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  }
  errno = saved_errno;
}

// The lines a thread holds (HeldLines), and how many holds it has open.
struct Held {
  static constexpr std::size_t kMost = 64 * 1024;
  std::string text;
  int depth = 0;
};
thread_local Held t_held;

// Writes what the thread holds, keeping a small buffer's room for next time.
void release_held() noexcept {
  if (t_held.text.empty()) return;
  write_bytes(t_held.text);
  t_held.text.clear();
  if (t_held.text.capacity() > 4096) std::string().swap(t_held.text);
}

// A logged line: held while the thread holds its lines, else written.
void write_line(std::string_view line) noexcept {
  if (t_held.depth > 0) {
    if (t_held.text.size() + line.size() <= Held::kMost) {
      try {
        t_held.text.append(line);
        return;
      } catch (...) {
        // No room: what waits and this line go out now.
      }
    }
    release_held();
  }
  write_bytes(line);
}

}  // namespace

void ignore_sigpipe() noexcept {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  if (::sigaction(SIGPIPE, &ignore, nullptr) == 0) g_sigpipe_ignored.store(true, std::memory_order_relaxed);
}

HeldLines::HeldLines() noexcept { ++t_held.depth; }

HeldLines::~HeldLines() {
  if (--t_held.depth == 0) release_held();
}

void write_stderr(std::string_view bytes) noexcept {
  release_held();
  write_bytes(bytes);
}

Logger::Logger(std::string component, Filter filter, Sink sink)
    : component_(std::move(component)), filter_(std::move(filter)), sink_(std::move(sink)) {
  for (std::size_t level = 0; level < head_middles_.size(); ++level) {
    fmt::memory_buffer middle;
    append_head_middle(middle, component_, static_cast<Level>(level));
    head_middles_[level].assign(middle.data(), middle.size());
  }
}

template <class AppendMessage>
void Logger::emit(Level level, std::string_view target, AppendMessage&& append_message) const noexcept {
  if (!enabled(level, target)) return;
  const int saved_errno = errno;
  try {
    LineBuffer line;
    fmt::memory_buffer& buf = line.get();
    append_head(buf, head_middles_[static_cast<std::size_t>(level)], target, Clock::now());
    const std::size_t message_start = buf.size();
    append_message(buf);
    if (!filter_.has_message_pattern() ||
        filter_.message_matches(std::string_view(buf.data() + message_start, buf.size() - message_start))) {
      buf.push_back('\n');
      const std::string_view text(buf.data(), buf.size());
      if (sink_) {
        sink_(text);
      } else {
        write_line(text);
      }
    }
  } catch (...) {
    // Logging never fails its caller: the record is dropped.
  }
  errno = saved_errno;
}

void Logger::vlog(Level level, std::string_view target, fmt::string_view format,
                  fmt::format_args args) const noexcept {
  emit(level, target, [&](fmt::memory_buffer& buf) { fmt::vformat_to(fmt::appender(buf), format, args); });
}

void Logger::write(Level level, std::string_view target, std::string_view message) const noexcept {
  emit(level, target, [&](fmt::memory_buffer& buf) { append(buf, message); });
}

}  // namespace qorvane::log
