#include "qorvane/platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

extern char** environ;

namespace qorvane::platform {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

}  // namespace

ProcessOutput run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::size_t max_output) {
  ProcessOutput out;
  if (!program.is_absolute()) {
    out.start_error = "program path is not absolute: " + program.string();
    return out;
  }
  Fd out_r, out_w, err_r, err_w;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.start_error = errno_text("pipe", errno);
    return out;
  }
  out_r.fd = p[0];
  out_w.fd = p[1];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    out.start_error = errno_text("pipe", errno);
    return out;
  }
  err_r.fd = p[0];
  err_w.fd = p[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);

  std::string path = program.string();
  std::vector<char*> argv;
  argv.push_back(path.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  // A program that writes into a closed pipe ends as it would from a shell,
  // also when this process ignores SIGPIPE.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  out_w.reset();
  err_w.reset();
  if (rc != 0) {
    out.start_error = std::strerror(rc);
    return out;
  }

  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&out.stdout_bytes, &out.stderr_bytes};
  int open_streams = 2;
  char buf[4096];
  while (open_streams > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;
        --open_streams;
        continue;
      }
      std::string& sink = *sinks[i];
      if (sink.size() < max_output) sink.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), max_output - sink.size()));
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      out.start_error = errno_text("waitpid", errno);
      return out;
    }
  }
  if (WIFEXITED(status)) {
    out.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    out.exit_code = 128 + WTERMSIG(status);
  }
  // posix_spawn reports a program that cannot be executed as exit code 127.
  return out;
}

namespace {

// Forks and execs; runs on the spawner thread. Between fork and exec the
// child calls only async-signal-safe functions: everything it needs is made
// before the fork.
BoundChild fork_bound_child(const std::string& path, std::vector<char*>& argv, std::vector<char*>& envp,
                            int death_signal) {
  BoundChild out;
  int report[2];  // the child's exec failure, as its errno; closed by a successful exec
  if (::pipe2(report, O_CLOEXEC) != 0) {
    out.error = errno_text("pipe", errno);
    return out;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    int err = 0;
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) {
      if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);  // fails harmlessly for reserved ones
    }
    if (::prctl(PR_SET_PDEATHSIG, death_signal) != 0) {
      err = errno;
    } else if (::getppid() != parent) {
      ::_exit(126);  // the process ended between the fork and the prctl: so does the child
    }
    if (err == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) err = errno;
      if (null > 1) ::close(null);
    }
    if (err == 0) {
      // Every other descriptor closes at the exec (the report pipe with them).
      if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = 3; fd < 65536; ++fd) {
          if (fd != report[1]) ::close(fd);
        }
      }
      ::execve(path.c_str(), argv.data(), envp.data());
      err = errno;
    }
    (void)!::write(report[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(report[1]);
  if (pid < 0) {
    out.error = errno_text("fork", errno);
    ::close(report[0]);
    return out;
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(report[0]);
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    out.error = std::strerror(err);
    return out;
  }
  out.pid = pid;
  return out;
}

// The thread every bound child is forked from. It is never stopped, and its
// queue is never destroyed: both last until the process ends, and so does
// each child's parent thread.
class Spawner {
 public:
  static Spawner& instance() {
    // A forked copy of the process has no spawner thread: it gets one of its own.
    static std::mutex mutex;
    static Spawner* spawner = nullptr;
    static pid_t owner = 0;
    std::lock_guard lock(mutex);
    if (spawner == nullptr || owner != ::getpid()) {
      spawner = new Spawner;
      owner = ::getpid();
    }
    return *spawner;
  }

  BoundChild run(std::function<BoundChild()> job) {
    std::packaged_task<BoundChild()> task(std::move(job));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(task));
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  Spawner() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    // Signals to the process go to the threads that wait for them, never here.
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [this] { return !jobs_.empty(); });
      auto task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::packaged_task<BoundChild()>> jobs_;
};

}  // namespace

BoundChild start_bound_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, int death_signal) {
  if (!program.is_absolute()) return BoundChild{-1, "program path is not absolute: " + program.string()};
  std::string path = program.string();
  std::vector<std::string> arg_copies(args), env_copies(env);
  std::vector<char*> argv{path.data()}, envp;
  for (auto& a : arg_copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_copies) envp.push_back(e.data());
  envp.push_back(nullptr);
  return Spawner::instance().run([&] { return fork_bound_child(path, argv, envp, death_signal); });
}

}  // namespace qorvane::platform
