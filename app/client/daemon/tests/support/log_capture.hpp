#pragma once
// Captures the log lines the process writes to standard error while the
// object lives. The process logger is installed once, at debug level.

#include <string>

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

 private:
  bool open_ = true;
  std::string text_;
};

}  // namespace qorvane::clientd::test
