#pragma once
// An Xvfb display of the test's own, temporary XDG folders for everything
// GTK and WebKit write, and child processes run on that display.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::gui::test {

// Generous: a sanitizer build on a busy machine is slow.
inline constexpr std::chrono::seconds kLimit{60};

class Display {
 public:
  // Starts Xvfb on a free display; empty when Xvfb is not installed or does not start.
  static std::unique_ptr<Display> start();
  ~Display();

  const std::string& name() const noexcept { return name_; }
  const std::filesystem::path& folder() const noexcept { return dir_.path(); }
  // DISPLAY, the XDG folders, and WebKit's headless setting.
  std::map<std::string, std::string> environment() const;
  // Puts environment() into this process's environment.
  void apply() const;

 private:
  Display() = default;
  testing::TempDir dir_;
  pid_t pid_ = -1;
  std::string name_;
};

class Child {
 public:
  // Runs `argv` with the current environment plus `env` (an empty value unsets);
  // standard output and error go to `log`.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
        const std::filesystem::path& log);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool alive();
  // The exit status, or empty when the process is still running after `limit`.
  std::optional<int> wait(std::chrono::milliseconds limit = kLimit);
  void terminate();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Polls `condition` every 50 ms until it holds or `limit` passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = kLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() > end) return false;
    struct timespec ts {0, 50'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace qorvane::gui::test
