#pragma once
// Process logging. Each source file logs under its own module target:
//
//   constexpr std::string_view kLog = "common::config";
//   log::info(kLog, "Loading user configuration from {}", path);
//
// A record above the process-wide maximum level is rejected by one comparison
// before anything is formatted.

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace qorvane::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

namespace detail {
// The most verbose level any directive of the installed filter passes (Off until init).
extern std::atomic<std::uint8_t> g_max_level;
void vlog(Level level, std::string_view target, fmt::string_view format, fmt::format_args args) noexcept;
void write(Level level, std::string_view target, std::string_view message) noexcept;
}  // namespace detail

inline bool max_level_allows(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= detail::g_max_level.load(std::memory_order_relaxed);
}

template <class... A>
void log(Level level, std::string_view target, fmt::format_string<A...> format, A&&... args) noexcept {
  if (!max_level_allows(level)) return;
  detail::vlog(level, target, format, fmt::make_format_args(args...));
}

// Logs `message` as it is: a text the caller has made, nothing formatted.
inline void log_text(Level level, std::string_view target, std::string_view message) noexcept {
  if (!max_level_allows(level)) return;
  detail::write(level, target, message);
}

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Error, target, f, std::forward<A>(a)...); }
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Warn, target, f, std::forward<A>(a)...); }
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Info, target, f, std::forward<A>(a)...); }
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Debug, target, f, std::forward<A>(a)...); }
template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) noexcept { log(Level::Trace, target, f, std::forward<A>(a)...); }

// Installs the process logger for `component` ("clientd", "client", "client-gui").
// Called once, as a program's first step; a second call is a programming error.
void init_logging(std::string_view component);

}  // namespace qorvane::log
