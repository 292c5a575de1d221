#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "qorvane/platform/process.hpp"

namespace {

using namespace std::chrono_literals;
using qorvane::platform::start_bound_child;

std::string proc_file(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A field of /proc/<pid>/status, such as "SigBlk".
std::string status_field(pid_t pid, const std::string& field) {
  const std::string status = proc_file(pid, "status");
  const auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return {};
  const auto from = at + field.size() + 3;
  return status.substr(from, status.find('\n', from) - from);
}

// Gone: no such process, or one that ended and waits to be reaped.
bool gone(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 2, 1, "Z") == 0;
}

void end(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(BoundChild, GetsExactlyItsEnvironmentNoOtherDescriptorAndNoBlockedOrIgnoredSignal) {
  // What a daemon's thread may have: a descriptor without close-on-exec, signals blocked and ignored.
  const int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &old);
  auto* const old_pipe = ::signal(SIGPIPE, SIG_IGN);
  ::setenv("QV_BOUND_CHILD_TEST_SECRET", "1", 1);

  const auto child = start_bound_child("/bin/sleep", {"60"}, {"PATH=/usr/bin:/bin", "ONLY=1"}, SIGKILL);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::signal(SIGPIPE, old_pipe);
  ::unsetenv("QV_BOUND_CHILD_TEST_SECRET");
  ::close(leaky);
  ASSERT_EQ(child.error, "");
  ASSERT_GT(child.pid, 0);

  // Until it has run the program, /proc shows the forked copy.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (proc_file(child.pid, "cmdline").rfind("/bin/sleep", 0) != 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(proc_file(child.pid, "environ"), std::string("PATH=/usr/bin:/bin\0ONLY=1\0", 26));
  // The program's loader opens its libraries right after the exec, briefly: a
  // descriptor the child was given stays for as long as it runs.
  const auto open_descriptors = [&] {
    std::set<std::string> fds;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(child.pid) + "/fd")) {
      fds.insert(e.path().filename().string());
    }
    return fds;
  };
  const std::set<std::string> standard{"0", "1", "2"};
  std::set<std::string> fds = open_descriptors();
  const auto settled = std::chrono::steady_clock::now() + 10s;
  while (fds != standard && std::chrono::steady_clock::now() < settled) {
    std::this_thread::sleep_for(10ms);
    fds = open_descriptors();
  }
  EXPECT_EQ(fds, standard);
  EXPECT_EQ(status_field(child.pid, "SigBlk"), "0000000000000000");
  EXPECT_EQ(status_field(child.pid, "SigIgn"), "0000000000000000");
  end(child.pid);
}

// The test binary run again as the starter of the test below (a fresh process:
// a forked copy of a process with threads may not start threads of its own
// under the thread sanitizer). It starts a child from a thread that ends at
// once, reports the child's pid on the descriptor it is given and waits to be killed.
const bool kStarter = [] {
  const char* fd = std::getenv("QV_BOUND_CHILD_STARTER_FD");
  if (fd == nullptr) return false;
  pid_t pid = -1;
  std::thread([&] { pid = start_bound_child("/bin/sleep", {"60"}, {}, SIGKILL).pid; }).join();
  (void)!::write(std::atoi(fd), &pid, sizeof pid);
  for (;;) ::pause();
}();

TEST(BoundChild, EndsWithTheProcessThatStartedItNotWithTheThread) {
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  const std::string fd_setting = "QV_BOUND_CHILD_STARTER_FD=" + std::to_string(report[1]);
  char* const argv[] = {const_cast<char*>("/proc/self/exe"), nullptr};
  char* const envp[] = {const_cast<char*>(fd_setting.c_str()), nullptr};
  pid_t starter = -1;
  ASSERT_EQ(::posix_spawn(&starter, "/proc/self/exe", nullptr, nullptr, argv, envp), 0);
  ::close(report[1]);
  pid_t pid = -1;
  pollfd p{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 60000), 1) << "the starter did not report";
  ASSERT_EQ(::read(report[0], &pid, sizeof pid), static_cast<ssize_t>(sizeof pid));
  ::close(report[0]);
  ASSERT_GT(pid, 0);
  EXPECT_FALSE(gone(pid)) << "the child ended with the thread that asked for it";

  ::kill(starter, SIGKILL);
  ::waitpid(starter, nullptr, 0);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (!gone(pid) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(pid)) << "the child outlived the process that started it";
  if (!gone(pid)) ::kill(pid, SIGKILL);
}

TEST(BoundChild, SaysWhyItCouldNotStart) {
  EXPECT_EQ(start_bound_child("/nonexistent/program", {}, {}, SIGKILL).error, "No such file or directory");
  EXPECT_EQ(start_bound_child("sleep", {}, {}, SIGKILL).error, "program path is not absolute: sleep");
}

}  // namespace
