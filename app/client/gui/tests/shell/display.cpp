/*
 * Provides the shell tests' process helpers: starting a private Xvfb server, building the
 * environment that points GTK and WebKit at it, and running child programs in that environment.
 * Display::start() forks Xvfb and reads the display number it reports through a pipe. That number
 * becomes the DISPLAY name used by environment() and apply(). Child forks and execs a program with
 * the merged environment and its output in a log file. alive(), wait() and terminate() reap it
 * once and keep its exit status. Both classes kill and reap their process in their destructors.
 */
#include "display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace qorvane::gui::test {

namespace {

// Checks each PATH entry for an executable file. For PATH "/usr/bin:", it tries "/usr/bin/Xvfb",
// then "/Xvfb" for the trailing empty entry, because the loop runs while start <= size.
bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string all(path);
  for (std::size_t start = 0; start <= all.size();) {
    std::size_t end = all.find(':', start);
    if (end == std::string::npos) end = all.size();
    if (::access((all.substr(start, end - start) + "/" + program).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

std::unique_ptr<Display> Display::start() {
  // Returns null without forking when Xvfb is not on PATH, so callers can skip instead of failing.
  if (!on_path("Xvfb")) return nullptr;
  std::unique_ptr<Display> d(new Display());
  // The XDG base directory rules require the runtime folder to be private to its owner, hence mode
  // 0700.
  for (const char* sub : {"cache", "data", "config", "runtime"}) std::filesystem::create_directories(d->dir_ / sub);
  ::chmod((d->dir_ / "runtime").c_str(), 0700);

  int fds[2];
  // With O_CLOEXEC, neither pipe end leaks into other children. The child duplicates the write end
  // onto fd 3, because dup2 clears the flag on the copy.
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 3);  // not close-on-exec
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset",
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  // pid_ is set before reading. If no number arrives, the early return destroys d, and its
  // destructor still kills and reaps Xvfb.
  d->pid_ = pid;
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Bounded by kLimit. The 1 s poll timeout lets the loop re-check the deadline, and a poll error
  // ends it.
  const auto end = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < end && ::poll(&p, 1, 1000) >= 0) {
    // POLLHUP counts as readable so that a closed pipe is seen: read then returns 0 and the loop
    // stops.
    if (!(p.revents & (POLLIN | POLLHUP))) continue;
    char c;
    if (::read(fds[0], &c, 1) != 1) break;
    if (c == '\n') break;
    number += c;
  }
  ::close(fds[0]);
  // No number means Xvfb exited or never wrote one in time.
  if (number.empty()) return nullptr;
  d->name_ = ":" + number;
  return d;
}

Display::~Display() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

// WAYLAND_DISPLAY is empty, so apply() and Child unset it, leaving GTK only the X display to
// connect to.
std::map<std::string, std::string> Display::environment() const {
  return {
      {"DISPLAY", name_},
      {"WAYLAND_DISPLAY", ""},
      {"XDG_CACHE_HOME", (dir_ / "cache").string()},
      {"XDG_DATA_HOME", (dir_ / "data").string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_RUNTIME_DIR", (dir_ / "runtime").string()},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
  };
}

void Display::apply() const {
  for (const auto& [k, v] : environment()) {
    // Empty values are unset rather than set to "", matching Child's rule.
    if (v.empty()) {
      ::unsetenv(k.c_str());
    } else {
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
}

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) {
      if (v.empty()) {
        ::unsetenv(k.c_str());
      } else {
        ::setenv(k.c_str(), v.c_str(), 1);
      }
    }
    // Each child truncates its log, so the log shows only this run.
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // execv takes argv[0] as the program path, with no PATH search, so callers pass a full path.
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  pid_ = pid;
}

Child::~Child() { terminate(); }

bool Child::alive() {
  // The status is cached because a process can be reaped only once. A second waitpid would fail.
  if (status_) return false;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) == pid_) {
    // A signal death is reported shell-style as 128 plus the signal: SIGKILL, signal 9, gives 137.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return false;
  }
  return true;
}

// Returns empty if the child is still alive when eventually() gives up after the limit.
std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  eventually([&] { return !alive(); }, limit);
  return status_;
}

void Child::terminate() {
  if (pid_ <= 0 || !alive()) return;
  ::kill(pid_, SIGTERM);
  // SIGTERM gets 10 s. If the child is still running after that, SIGKILL follows with an unbounded
  // reap.
  if (!wait(std::chrono::seconds(10))) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

}  // namespace qorvane::gui::test
