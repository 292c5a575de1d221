#pragma once
// Captures the log lines the process writes to standard error while the
// object lives. The process logger is installed once, at debug level.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace qorvane::clientd::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing (once) and returns everything written since construction.
  const std::string& text();
  // Lines that contain `needle`.
  int count(const std::string& needle);
  // What was written so far, while the capture goes on.
  std::string peek() const;
  // Waits until `times` lines contain `needle`; false after `limit`.
  bool wait_for(const std::string& needle, int times, std::chrono::seconds limit) const;

 private:
  bool open_ = true;
  int file_ = -1;
  int saved_ = -1;
  std::string text_;
};

// Each of `needles` appears in `log`, in this order.
::testing::AssertionResult in_order(const std::string& log, const std::vector<std::string>& needles);

}  // namespace qorvane::clientd::test
