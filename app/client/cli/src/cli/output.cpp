/*
 * Builds the client's coloured result lines and writes them to standard output. paint and
 * bold_cyan wrap text in SGR sequences, the three *_line functions put a coloured mark before a
 * message, and the print_* functions send those lines through write_stdout. write_stdout
 * serialises every writer of the process on one mutex. format_timestamp turns Unix seconds into a
 * UTC date and minute with civil_from_days, and refuses values outside a fixed range.
 */
#include "cli/output.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace qorvane::cli {

namespace {
// Held for a whole write_stdout call, so the bytes of two concurrent calls never interleave within
// this process.
std::mutex g_stdout_lock;

// Days since 1970-01-01 to a proleptic Gregorian date.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // The shifted count starts on a 1 March, so each 400-year era of 146097 days begins with March
  // and a leap day falls at the end of the internal year. Months are counted from March (mp 0) and
  // mapped back at the end, with January and February moved into the next year.
  z += 719468;
  // Floor division: for negative z the numerator is lowered by 146096, so the era rounds toward
  // minus infinity and doe stays within 0..146096.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// The values shown as a date: the last second of 262142-12-31 at the top; at
// the bottom the first second of -262144-12-31, the day before -262143-01-01,
// which is where the calendar range of the format has always ended.
constexpr std::int64_t kMinSeconds = -8'334'601'315'200;
constexpr std::int64_t kMaxSeconds = 8'210'266'876'799;
}  // namespace

// The enum value is the SGR code, and closing with 39 resets only the foreground, so other
// attributes stay on. Example: Green and "ok" give "\x1b[32mok\x1b[39m".
std::string paint(Color color, std::string_view text) {
  return fmt::format("\x1b[{}m{}\x1b[39m", static_cast<int>(color), text);
}

// The trailing SGR 0 also clears the bold, which 39 alone would leave on.
std::string bold_cyan(std::string_view text) { return fmt::format("\x1b[1m\x1b[36m{}\x1b[39m\x1b[0m", text); }

std::error_code write_stdout(std::string_view bytes) noexcept {
  std::lock_guard lock(g_stdout_lock);
  while (!bytes.empty()) {
    // Loops because write may take only part of the buffer. EINTR retries; any other error returns
    // errno at once, with the rest left unwritten.
    ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::error_code(errno, std::system_category());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string success_line(std::string_view message) { return fmt::format("{} {}\n", paint(Color::Green, "✓"), message); }
std::string error_line(std::string_view message) { return fmt::format("{} {}\n", paint(Color::Red, "✗"), message); }
std::string info_line(std::string_view message) { return fmt::format("{} {}\n", paint(Color::Cyan, "ℹ"), message); }

// Formatting can throw; any exception and any write error are dropped, so callers can print from
// noexcept paths.
void print_success(std::string_view message) noexcept {
  try {
    write_stdout(success_line(message));
  } catch (...) {
  }
}
void print_error(std::string_view message) noexcept {
  try {
    write_stdout(error_line(message));
  } catch (...) {
  }
}
void print_info(std::string_view message) noexcept {
  try {
    write_stdout(info_line(message));
  } catch (...) {
  }
}

// Example: 1700000000 is 19675 days plus 80000 seconds, which gives "2023-11-14 22:13 UTC"; the
// leftover 20 seconds are dropped, not rounded.
std::string format_timestamp(std::int64_t seconds) {
  if (seconds < kMinSeconds || seconds > kMaxSeconds) return "Invalid timestamp";
  // Euclidean division: the time of day is 0..86399 for negative values too.
  std::int64_t days = seconds / 86400;
  std::int64_t secs = seconds % 86400;
  // Example: -1 first gives days 0 and secs -1 from truncating division, which is corrected to day
  // -1 and 86399, that is 1969-12-31 23:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  std::string year_text;
  // Negative years keep four padded digits after the minus sign, years above 9999 get a leading
  // "+", and 0..9999 are padded to four digits, so year 5 shows as "0005".
  if (year < 0) {
    year_text = fmt::format("-{:04}", -year);
  } else if (year > 9999) {
    year_text = fmt::format("+{}", year);
  } else {
    year_text = fmt::format("{:04}", year);
  }
  return fmt::format("{}-{:02}-{:02} {:02}:{:02} UTC", year_text, month, day, secs / 3600, (secs % 3600) / 60);
}

}  // namespace qorvane::cli
