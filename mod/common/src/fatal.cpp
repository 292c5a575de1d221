/*
 * Writes a "fatal error: " line to standard error, then ends the process at once through `_Exit`
 * with kFatalExitStatus, skipping exit handlers. The error_code overload appends the OS message
 * and number. If building the text throws, it falls back to a shorter message.
 */
#include "qorvane/common/fatal.hpp"

#include <cstdlib>
#include <string>

#include "qorvane/common/logger.hpp"

namespace qorvane::common {

void fatal_error(std::string_view message) noexcept {
  try {
    std::string line = "fatal error: ";
    line.append(message);
    line.push_back('\n');
    log::write_stderr(line);
  } catch (...) {
    log::write_stderr("fatal error\n");
  }
  std::_Exit(kFatalExitStatus);
}

void fatal_error(std::string_view message, const std::error_code& error) noexcept {
  try {
    std::string text(message);
    text += ": ";
    text += error.message();
    text += " (os error " + std::to_string(error.value()) + ")";
    fatal_error(text);
  } catch (...) {
    fatal_error(message);
  }
}

}  // namespace qorvane::common
