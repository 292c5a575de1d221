/*
 * Writes to the controlling terminal and reads a line from it with echo off, going through
 * /dev/tty rather than the standard streams. While a line is read, handlers for ending signals and
 * SIGTSTP put the saved terminal settings back before the signal takes effect, so the terminal is
 * not left without echo. The globals g_fd, g_saved and g_hidden are shared with those handlers and
 * change only while every signal is blocked.
 */
#include "qorvane/platform/console_input.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace qorvane::platform {

namespace {

constexpr const char* kConsoleDevice = "/dev/tty";
// A line longer than this is cut: no one types a secret of a megabyte.
constexpr std::size_t kMaxLine = 1 << 20;

std::error_code last_error() { return {errno, std::system_category()}; }

// What the signal handlers need to put the terminal back.
volatile sig_atomic_t g_fd = -1;
termios g_saved{};
termios g_hidden{};

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGQUIT, SIGTERM, SIGHUP};
// Indexed by signal number, so each handler finds its own earlier disposition.
struct sigaction g_previous_actions[NSIG];

// Nothing here sets SA_NODEFER, so the signal stays blocked while the handler runs and the raised
// signal is taken just after it returns.
void on_ending_signal(int sig) {
  int saved_errno = errno;
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  // Put the earlier disposition back and let the signal act once this handler returns.
  ::sigaction(sig, &g_previous_actions[sig], nullptr);
  ::raise(sig);
  errno = saved_errno;
}

// Restores the terminal, unblocks the signal and stops under the default action. After SIGCONT it
// blocks the signal again, reinstalls this handler and turns echo off again.
void on_input_stop_signal(int sig) {
  int saved_errno = errno;
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  struct sigaction mine {};
  ::sigaction(sig, &dfl, &mine);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);  // stops here until SIGCONT
  ::sigprocmask(SIG_BLOCK, &set, nullptr);
  ::sigaction(sig, &mine, nullptr);
  if (g_fd >= 0) ::tcsetattr(g_fd, TCSANOW, &g_hidden);
  errno = saved_errno;
}

class SignalGuard {
 public:
  SignalGuard() {
    struct sigaction sa {};
    sa.sa_handler = on_ending_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kEndingSignals) ::sigaction(sig, &sa, &g_previous_actions[sig]);
    struct sigaction stop {};
    stop.sa_handler = on_input_stop_signal;
    sigemptyset(&stop.sa_mask);
    stop.sa_flags = SA_RESTART;
    ::sigaction(SIGTSTP, &stop, &previous_tstp_);
  }
  ~SignalGuard() {
    for (int sig : kEndingSignals) ::sigaction(sig, &g_previous_actions[sig], nullptr);
    ::sigaction(SIGTSTP, &previous_tstp_, nullptr);
  }
  SignalGuard(const SignalGuard&) = delete;
  SignalGuard& operator=(const SignalGuard&) = delete;

 private:
  struct sigaction previous_tstp_ {};
};

void read_line(int fd, std::string& line, std::error_code& ec) {
  char c = 0;
  // Stops at a newline (which is kept in `line`), at end of input, or at kMaxLine bytes. Reading
  // one byte at a time leaves anything after the newline unread.
  while (line.size() < kMaxLine) {
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      return;
    }
    if (n == 0) return;  // end of input
    line += c;
    if (c == '\n') return;
  }
}

}  // namespace

// Opens the terminal on each call. Partial writes are continued, EINTR is retried, and the first
// other error is returned.
std::error_code write_console(std::string_view text) {
  int fd = ::open(kConsoleDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  std::error_code ec;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ec;
}

std::error_code read_console_line_hidden(std::string& line) {
  line.clear();
  int fd = ::open(kConsoleDevice, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) {
    std::error_code ec = last_error();
    ::close(fd);
    return ec;
  }
  termios hidden = saved;
  // ECHONL is cleared too, so not even the newline is echoed. ISIG keeps Ctrl+C raising SIGINT,
  // which the handlers catch.
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHOE | ECHOK | ECHONL);
  hidden.c_lflag |= ICANON | ISIG;

  std::error_code ec;
  sigset_t all, old;
  sigfillset(&all);
  // Signals stay blocked while the handlers' state changes.
  ::sigprocmask(SIG_BLOCK, &all, &old);
  {
    g_saved = saved;
    g_hidden = hidden;
    g_fd = fd;
    SignalGuard guard;
    // TCSAFLUSH discards any input typed before the prompt.
    if (::tcsetattr(fd, TCSAFLUSH, &hidden) != 0) {
      ec = last_error();
    } else {
      ::sigprocmask(SIG_SETMASK, &old, nullptr);
      read_line(fd, line, ec);
      ::sigprocmask(SIG_BLOCK, &all, nullptr);
      ::tcsetattr(fd, TCSANOW, &saved);
    }
    // Cleared before the guard is destroyed, so a handler that runs later leaves the terminal
    // alone.
    g_fd = -1;
    // The guard puts the earlier dispositions back, signals still blocked.
  }
  ::sigprocmask(SIG_SETMASK, &old, nullptr);
  ::close(fd);
  return ec;
}

}  // namespace qorvane::platform
