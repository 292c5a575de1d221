/*
 * Parses a socket mark written as VALUE or VALUE/MASK, reads it from an environment variable with
 * a default, and keeps the daemon's own mark in one process-wide atomic. parse_socket_mark checks
 * the text through parse_number, and socket_mark_setting feeds it the environment text.
 * set_own_socket_mark packs the chosen mark into the atomic, and own_socket_mark and
 * mark_own_socket unpack it so each new socket can be tagged with SO_MARK. The mark must be stored
 * before sockets are marked, because an empty atomic means sockets stay unmarked.
 */
#include "qorvane/platform/socket_mark.hpp"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string_view>

namespace qorvane::platform {

namespace {

// Set once at start, before any thread; read by every socket the daemon makes.
std::atomic<std::uint64_t> own_mark_{0};  // mask << 32 | value; 0 = none

// Accepts decimal or 0x/0X-prefixed hexadecimal, and rejects empty text, any other character and
// values above 32 bits. A bare "0x" has size 2, so it fails the prefix test and then fails on 'x'.
// Example: "0x1F" gives 31.
std::optional<std::uint32_t> parse_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  std::uint64_t v = 0;
  for (char c : text) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The bound is checked after each digit, so the 64-bit accumulator holds at most 0xffffffff
    // before it is multiplied by 16 or 10 and cannot overflow.
    if (v > 0xffffffffull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Returns the mark or nullopt, and writes the reason into why when why is non-null. Without a
// slash, find returns npos, substr takes the whole text and the mask stays all ones. Example:
// "0x10/0xf0" gives value 16 and mask 240, while "0x10/0x0f" fails because bit 4 lies outside the
// mask.
std::optional<SocketMark> parse_socket_mark(const std::string& text, std::string* why) {
  auto fail = [&](const char* reason) -> std::optional<SocketMark> {
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  const std::string_view t(text);
  const auto slash = t.find('/');
  const auto value = parse_number(t.substr(0, slash));
  if (!value) return fail("the mark is no 32-bit number (VALUE or VALUE/MASK, decimal or 0x hexadecimal)");
  std::uint32_t mask = 0xffffffffu;
  if (slash != std::string_view::npos) {
    const auto m = parse_number(t.substr(slash + 1));
    if (!m) return fail("the mask is no 32-bit number (VALUE/MASK, decimal or 0x hexadecimal)");
    mask = *m;
  }
  if (*value == 0) return fail("the mark must not be zero (unmarked traffic carries zero)");
  if ((*value & ~mask) != 0) return fail("the mark has bits outside its mask");
  return SocketMark{*value, mask};
}

// An unset or empty variable yields the default mark. Any other text must parse, so a bad setting
// yields nullopt rather than the default.
std::optional<SocketMark> socket_mark_setting(std::string* why) {
  const char* v = std::getenv(kSocketMarkVariable);
  if (v == nullptr || *v == '\0') return kDefaultSocketMark;
  return parse_socket_mark(v, why);
}

// The low 32 bits hold the value and the high 32 bits the mask, and zero means no mark.
// parse_socket_mark never yields value zero, so a parsed mark never packs to zero.
std::optional<SocketMark> own_socket_mark() {
  const std::uint64_t m = own_mark_.load(std::memory_order_relaxed);
  if (m == 0) return std::nullopt;
  return SocketMark{static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(m >> 32)};
}

void set_own_socket_mark(std::optional<SocketMark> mark) {
  // Example: value 0x10 with mask 0xf0 packs to 0x000000f000000010.
  own_mark_.store(mark ? (std::uint64_t{mark->mask} << 32 | mark->value) : 0, std::memory_order_relaxed);
}

// Returns 0 when no mark is set or setsockopt succeeds, and otherwise the errno that setsockopt
// left.
int mark_own_socket(int fd) {
  const auto mark = own_socket_mark();
  if (!mark) return 0;
  const unsigned int value = mark->value;
  if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &value, sizeof value) != 0) return errno;
  return 0;
}

}  // namespace qorvane::platform
