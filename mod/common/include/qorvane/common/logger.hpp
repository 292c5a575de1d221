#pragma once
// The process logger behind the calls of log.hpp, and its line format.
//
// A line is "[{} {} {} {}] {}\n": the UTC time stamp (RFC 3339, milliseconds,
// "Z"), the coloured level, the component and the target (both grey), then the
// message unchanged. Colour sequences are always written.
//
// `Logger` is a plain object so that it can be tested without the process-wide
// instance that `init_logging` installs.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "qorvane/common/log.hpp"
#include "qorvane/common/log_filter.hpp"

namespace qorvane::log {

using Clock = std::chrono::system_clock;

// Appends the time stamp, e.g. "2026-04-13T08:05:09.042Z".
void format_timestamp_to(fmt::memory_buffer& out, Clock::time_point time);

// Appends everything of a line before the message: "[<time> <level> <component> <target>] ".
void format_line_head_to(fmt::memory_buffer& out, std::string_view component, Level level,
                         std::string_view target, Clock::time_point time);

// One complete line, with its line break.
std::string format_log_line(std::string_view component, Level level, std::string_view target,
                            std::string_view message, Clock::time_point time);

// Writes `bytes` to standard error under a process-wide lock: one write(2)
// unless the system takes only part of it. Never fails and never raises
// SIGPIPE: a closed or broken stream drops the bytes. Lines this thread holds
// (HeldLines) go out first.
void write_stderr(std::string_view bytes) noexcept;

// While one lives on a thread, the lines that thread logs to standard error
// wait in a buffer of the thread; when the outermost ends they go out in one
// write, in the order they were logged. For a short stretch that never waits:
// a server answering a request that arrived logs its request and response
// lines and writes them once the answer is on its way. At most 64 KiB wait;
// a line that would go over writes what waits at once. Lines given to a sink
// are never held.
class HeldLines {
 public:
  HeldLines() noexcept;
  ~HeldLines();
  HeldLines(const HeldLines&) = delete;
  HeldLines& operator=(const HeldLines&) = delete;
};

// For a program that ignores SIGPIPE from its start to its end (a daemon, a
// command-line program whose reader may leave early): makes the signal
// ignored, after which write_stderr writes without blocking it around each
// write (two system calls fewer per line). Call it first thing in main,
// before other threads start; the program never sets SIGPIPE back. Programs
// that do not call it keep their SIGPIPE as it is.
void ignore_sigpipe() noexcept;

class Logger {
 public:
  // Receives each finished line (with its line break). Empty: standard error.
  using Sink = std::function<void(std::string_view line)>;

  Logger(std::string component, Filter filter, Sink sink = {});

  const std::string& component() const noexcept { return component_; }
  const Filter& filter() const noexcept { return filter_; }

  // The decision on level and target (the message expression is checked later).
  bool enabled(Level level, std::string_view target) const noexcept {
    return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(filter_.max_level()) &&
           filter_.enabled(level, target);
  }

  // Formats and writes one record. The target is checked before anything is
  // formatted. Never fails: a record that cannot be formatted is dropped.
  void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) const noexcept;

  template <class... A>
  void log(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) const noexcept {
    if (static_cast<std::uint8_t>(level) > static_cast<std::uint8_t>(filter_.max_level())) return;
    vlog(level, target, format, fmt::make_format_args(args...));
  }

  // Writes one record whose message is `message` as it is (nothing formatted).
  void write(Level level, std::string_view target, std::string_view message) const noexcept;

 private:
  // Writes one record whose message `append_message(buffer)` appends.
  template <class AppendMessage>
  void emit(Level level, std::string_view target, AppendMessage&& append_message) const noexcept;

  std::string component_;
  Filter filter_;
  Sink sink_;
  // Per level, the head of a line between its time stamp and its target.
  std::array<std::string, 6> head_middles_;
};

}  // namespace qorvane::log
