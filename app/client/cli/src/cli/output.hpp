#pragma once
// The command-line client's result lines: the colour palette, the three
// marker lines, and the time format of expiry and renewal dates. Everything
// here goes to standard output, colours included whatever it is connected to.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qorvane::cli {

enum class Color : int { Green = 32, Red = 31, Yellow = 33, Cyan = 36, BrightBlack = 90 };

// One styled piece: the colour's start sequence, the text, SGR 39.
std::string paint(Color color, std::string_view text);
// A panel title: SGR 1, SGR 36, the text, SGR 39, SGR 0.
std::string bold_cyan(std::string_view text);

// Writes `bytes` to standard output in one go, under the process's output
// lock. Gives the write's error; most callers drop it (a closed reader).
std::error_code write_stdout(std::string_view bytes) noexcept;

// "<mark> <message>\n" with the green "✓", the red "✗" or the cyan "ℹ".
std::string success_line(std::string_view message);
std::string error_line(std::string_view message);
std::string info_line(std::string_view message);
void print_success(std::string_view message) noexcept;
void print_error(std::string_view message) noexcept;
void print_info(std::string_view message) noexcept;

// "%Y-%m-%d %H:%M UTC" of a Unix time, or "Invalid timestamp" outside
// -8334601315200 (-262144-12-31 00:00:00) to 8210266876799 (262142-12-31 23:59:59).
std::string format_timestamp(std::int64_t seconds);

}  // namespace qorvane::cli
