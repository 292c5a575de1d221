#include "support/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <sstream>

#include "qorvane/common/log.hpp"

namespace qorvane::clientd::test {

LogCapture::LogCapture() {
  static std::once_flag once;
  std::call_once(once, [] {
    ::setenv("QORVANE_LOG", "debug", 1);
    log::init_logging("clientd");
  });
  ::testing::internal::CaptureStderr();
}

LogCapture::~LogCapture() { (void)text(); }

const std::string& LogCapture::text() {
  if (open_) {
    open_ = false;
    text_ = ::testing::internal::GetCapturedStderr();
  }
  return text_;
}

int LogCapture::count(const std::string& needle) {
  std::istringstream in(text());
  int n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

}  // namespace qorvane::clientd::test
