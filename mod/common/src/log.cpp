#include "qorvane/common/log.hpp"

#include <atomic>
#include <cstdlib>
#include <string>
#include <vector>

#include "qorvane/common/log_filter.hpp"
#include "qorvane/common/logger.hpp"
#include "qorvane/platform/console.hpp"

namespace qorvane::log {

namespace detail {

std::atomic<std::uint8_t> g_max_level{0};

namespace {
std::atomic<const Logger*> g_logger{nullptr};
std::atomic_flag g_installed = ATOMIC_FLAG_INIT;
}  // namespace

void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) noexcept {
  // Records logged before init_logging are dropped.
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) logger->vlog(level, target, format, args);
}

void write(Level level, std::string_view target, std::string_view message) noexcept {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) logger->write(level, target, message);
}

}  // namespace detail

void init_logging(std::string_view component) {
  if (detail::g_installed.test_and_set()) {
    write_stderr("fatal error: init_logging called a second time; the process logger is already installed\n");
    std::abort();
  }
  // The escape sequences are written in any case; this only lets a console show them.
  platform::enable_virtual_terminal_processing();

  std::vector<std::string> warnings;
  Filter filter = Filter::from_text(Filter::text_from_environment(), warnings);
  for (const auto& w : warnings) write_stderr(warning_line(w));

  const Level max_level = filter.max_level();
  // The logger lives until the process ends.
  const auto* logger = new Logger(std::string(component), std::move(filter));
  detail::g_logger.store(logger, std::memory_order_release);
  detail::g_max_level.store(static_cast<std::uint8_t>(max_level), std::memory_order_release);
}

}  // namespace qorvane::log
