#pragma once
// Fatal internal failures: a diagnostic on standard error and exit status 101.

#include <string_view>
#include <system_error>

namespace qorvane::common {

inline constexpr int kFatalExitStatus = 101;

// Writes "fatal error: {message}" and a line break to standard error and ends
// the process at once with status 101, without running exit handlers.
[[noreturn]] void fatal_error(std::string_view message) noexcept;

// The same with the system error appended: "fatal error: {message}: {error text}".
[[noreturn]] void fatal_error(std::string_view message, const std::error_code& error) noexcept;

}  // namespace qorvane::common
