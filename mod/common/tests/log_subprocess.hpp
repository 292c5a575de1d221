#pragma once
// Runs a piece of a test in a forked child whose standard error goes to a
// file, for what needs the process-wide logger or real signals.
//
//   auto child = Subprocess::start([](Subprocess::Ready& ready) {
//     ...; ready.signal(); ...; return 0;
//   });
//   ASSERT_TRUE(child.wait_ready());
//   child.send(SIGINT);
//   int status = child.wait();
//   std::string err = child.stderr_text();

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

namespace qorvane::test {

class Subprocess {
 public:
  // The child's side of the ready pipe.
  class Ready {
   public:
    explicit Ready(int fd) : fd_(fd) {}
    void signal() const {
      const char b = 'R';
      [[maybe_unused]] ssize_t n = ::write(fd_, &b, 1);
    }

   private:
    int fd_;
  };

  // Forks; the child points standard error at a fresh file, runs `body` and
  // exits with its result (99 if it throws). A child that hangs is ended by
  // SIGALRM after `timeout_secs`.
  static Subprocess start(const std::function<int(Ready&)>& body, unsigned timeout_secs = 20) {
    Subprocess p;
    p.err_fd_ = ::memfd_create("child-stderr", MFD_CLOEXEC);
    int ready[2];
    if (p.err_fd_ < 0 || ::pipe2(ready, O_CLOEXEC) != 0) std::abort();
    p.pid_ = ::fork();
    if (p.pid_ < 0) std::abort();
    if (p.pid_ == 0) {
      ::close(ready[0]);
      ::dup2(p.err_fd_, STDERR_FILENO);
      ::alarm(timeout_secs);
      Ready r(ready[1]);
      int rc = 99;
      try {
        rc = body(r);
      } catch (...) {
      }
      ::_exit(rc);
    }
    ::close(ready[1]);
    p.ready_fd_ = ready[0];
    return p;
  }

  Subprocess(Subprocess&& o) noexcept
      : pid_(std::exchange(o.pid_, -1)), err_fd_(std::exchange(o.err_fd_, -1)), ready_fd_(std::exchange(o.ready_fd_, -1)) {}
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      int st;
      ::waitpid(pid_, &st, 0);
    }
    if (err_fd_ >= 0) ::close(err_fd_);
    if (ready_fd_ >= 0) ::close(ready_fd_);
  }

  // Waits for the child's next ready signal; false when it ended without one.
  bool wait_ready() {
    char b;
    for (;;) {
      const ssize_t n = ::read(ready_fd_, &b, 1);
      if (n == 1) return true;
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
  }

  void send(int sig) const {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer holds a signal that arrives outside a blocking call
    // until the thread next enters or leaves one of its wrapped calls, and
    // under load it sometimes never hands it to the program's handler (about
    // one run in a hundred with eight runs side by side: the child then sits
    // in its event loop until its alarm). A signal that arrives while the
    // thread sleeps in a blocking call is handed over at once, so under that
    // runtime the signal goes once the child's main thread sleeps.
    wait_until_asleep();
#endif
    ::kill(pid_, sig);
  }

  // The child's wait status.
  int wait() {
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return st;
  }

  // Waits (up to a generous limit) until the child's main thread sleeps in
  // a blocking call other than a lock.
  void wait_until_asleep() const {
    const std::string task = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_);
    for (int i = 0; i < 20000; ++i) {
      const std::string stat = read_small(task + "/stat");
      const auto state = stat.rfind(") ");
      if (state == std::string::npos) return;  // gone
      if (stat.compare(state + 2, 1, "S") == 0 && read_small(task + "/wchan").find("futex") == std::string::npos) return;
      ::usleep(1000);
    }
  }

  std::string stderr_text() const {
    std::string out;
    char buf[65536];
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(err_fd_, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      off += n;
    }
    return out;
  }

 private:
  static std::string read_small(const std::string& path) {
    std::string out;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    char buf[512];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) out.assign(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }

  Subprocess() = default;
  pid_t pid_ = -1;
  int err_fd_ = -1;
  int ready_fd_ = -1;
  bool reaped_ = false;
};

inline bool exited_with(int status, int code) { return WIFEXITED(status) && WEXITSTATUS(status) == code; }
inline bool killed_by(int status, int sig) { return WIFSIGNALED(status) && WTERMSIG(status) == sig; }

// Counts the occurrences of `needle` in `text`.
inline int count_of(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + needle.size())) ++n;
  return n;
}

}  // namespace qorvane::test
