/*
 * Sends the process's standard error to an unlinked temporary file while a LogCapture lives, after
 * installing the debug-level logger once per process. peek and wait_for read that file from offset
 * 0 with pread while writing goes on; text puts the saved descriptor back once and keeps the final
 * contents, which count and the destructor then reuse. in_order checks that needles appear in a
 * log one after another.
 */
#include "support/log_capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "qorvane/common/log.hpp"

namespace qorvane::clientd::test {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buf[8192];
  // pread takes its own offset and leaves the descriptor's offset alone, so standard-error writes
  // keep landing at the end of the file.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    at += n;
  }
  return out;
}

int count_lines(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace

LogCapture::LogCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("QORVANE_LOG", "debug", 1);
    log::init_logging("clientd");
  });
  // Standard error goes to an unnamed file of our own, which can be read at
  // any time while the capture goes on.
  char name[] = "/tmp/qv-log-capture-XXXXXX";
  file_ = ::mkstemp(name);
  if (file_ < 0) throw std::runtime_error("log capture: mkstemp failed");
  ::unlink(name);
  // Flushes stdio first, so text buffered before the capture goes to the old standard error and
  // not into the file.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

LogCapture::~LogCapture() {
  (void)text();
  if (file_ >= 0) ::close(file_);
}

std::string LogCapture::peek() const { return read_all(file_); }

const std::string& LogCapture::text() {
  if (open_) {
    open_ = false;
    // Flushes again so buffered text reaches the file before it is read for the last time.
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    text_ = read_all(file_);
  }
  return text_;
}

int LogCapture::count(const std::string& needle) { return count_lines(text(), needle); }

bool LogCapture::wait_for(const std::string& needle, int times, std::chrono::seconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  // Polls every 5 ms; the deadline is checked only after a miss, so a needle already present
  // returns true even with a zero limit.
  while (count_lines(peek(), needle) < times) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& needles) {
  std::size_t at = 0;
  for (const auto& n : needles) {
    const auto found = log.find(n, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << "missing or out of order: " << n << "\n" << log;
    // Searching on from just past the last match means a repeated needle needs a second, later
    // occurrence.
    at = found + n.size();
  }
  return ::testing::AssertionSuccess();
}

}  // namespace qorvane::clientd::test
