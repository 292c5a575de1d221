#include "cli/spinner.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "cli/output.hpp"
#include "cli/text.hpp"

namespace qorvane::cli {

namespace {

constexpr std::array<std::string_view, 10> kFrames = {"⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"};
constexpr std::chrono::milliseconds kTick{80};

// Whether the frame is coloured: decided once per process from standard output.
bool frame_colour_on() {
  static const bool on = [] {
    const char* force = std::getenv("CLICOLOR_FORCE");
    if (force != nullptr && std::strcmp(force, "0") != 0) return true;
    const char* clicolor = std::getenv("CLICOLOR");
    if (clicolor != nullptr && std::strcmp(clicolor, "0") == 0) return false;
    return is_colour_terminal(STDOUT_FILENO);
  }();
  return on;
}

void write_all(int fd, std::string_view bytes) noexcept {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The longest start of `text` that takes at most `columns` terminal columns,
// cut between code points.
std::string_view cut_to_width(std::string_view text, std::size_t columns) noexcept {
  std::size_t used = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    const std::size_t width = static_cast<std::size_t>(code_point_width(next_code_point(text, next)));
    if (used + width > columns) break;
    used += width;
    pos = next;
  }
  return text.substr(0, pos);
}

// Columns of the terminal behind `fd`; 0 when unknown.
std::size_t terminal_columns(int fd) noexcept {
  winsize size{};
  if (::ioctl(fd, TIOCGWINSZ, &size) != 0) return 0;
  return size.ws_col;
}

}  // namespace

bool is_colour_terminal(int fd) noexcept {
  if (::isatty(fd) == 0) return false;
  if (std::getenv("NO_COLOR") != nullptr) return false;
  const char* term = std::getenv("TERM");
  return term == nullptr || std::strcmp(term, "dumb") != 0;
}

class Spinner {
 public:
  Spinner(std::string message, bool visible) : message_(std::move(message)), visible_(visible) {
    if (visible_) colour_ = frame_colour_on();
    draw_locked();
    try {
      ticker_ = std::thread([this] { tick_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had (a process limit): the spinner shows its first
      // frame and does not tick; the command goes on.
    }
  }

  ~Spinner() { finish(); }

  // Marks the spinner finished, erases its line, stops the ticker.
  void finish() noexcept {
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      if (visible_ && drawn_) write_all(STDERR_FILENO, "\r\x1b[2K");
      drawn_ = false;
    }
    wake_.notify_all();
    if (ticker_.joinable()) ticker_.join();
  }

 private:
  void draw_locked() noexcept {
    if (!visible_ || finished_) return;
    std::string line = "\r\x1b[2K";
    std::string_view frame = kFrames[frame_ % kFrames.size()];
    if (colour_) {
      line += "\x1b[36m";
      line += frame;
      line += "\x1b[0m";
    } else {
      line += frame;
    }
    line += ' ';
    // A line wider than the terminal wraps, and erasing clears only its
    // last row: what is drawn fits one row (the frame and the space take two).
    const std::size_t columns = terminal_columns(STDERR_FILENO);
    line += columns == 0 ? std::string_view(message_) : cut_to_width(message_, columns > 2 ? columns - 2 : 0);
    write_all(STDERR_FILENO, line);
    drawn_ = true;
  }

  void tick_loop() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
      if (wake_.wait_for(lock, kTick, [this] { return finished_; })) break;
      ++frame_;
      draw_locked();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::string message_;
  bool visible_ = false;
  bool colour_ = false;
  bool finished_ = false;
  bool drawn_ = false;
  std::size_t frame_ = 0;
  std::thread ticker_;
};

void SpinnerDeleter::operator()(Spinner* spinner) const noexcept { delete spinner; }

SpinnerHandle create_spinner(std::string_view message) {
  return SpinnerHandle(new Spinner(std::string(message), is_colour_terminal(STDERR_FILENO)));
}

void spinner_success(SpinnerHandle& spinner, std::string_view message) {
  if (spinner) spinner->finish();
  print_success(message);
}

void spinner_error(SpinnerHandle& spinner, std::string_view message) {
  if (spinner) spinner->finish();
  print_error(message);
}

}  // namespace qorvane::cli
