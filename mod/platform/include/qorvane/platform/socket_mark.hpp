#pragma once
// The daemon's own traffic to its provider (its lookups of the gateway's name
// and its connections to the gateway) carries a firewall mark of its own, which
// the kill switch's table admits in every policy. Setting a socket's mark
// (SO_MARK) needs CAP_NET_ADMIN or CAP_NET_RAW in the socket's network
// namespace, so no ordinary user's process can carry it.
//
// The platform setting QORVANE_PLATFORM_SOCKET_MARK holds "VALUE/MASK" or
// "VALUE" (the mask then all ones), each a decimal or 0x-prefixed hexadecimal
// 32-bit number; the default keeps out of the low byte (administrators), the
// second (container networking) and the third (mesh VPNs).

#include <cstdint>
#include <optional>
#include <string>

namespace qorvane::platform {

struct SocketMark {
  std::uint32_t value = 0;
  std::uint32_t mask = 0;
  bool operator==(const SocketMark&) const = default;
};

inline constexpr const char* kSocketMarkVariable = "QORVANE_PLATFORM_SOCKET_MARK";
inline constexpr SocketMark kDefaultSocketMark{0x51000000u, 0xff000000u};

// "VALUE/MASK" or "VALUE"; none for text that names no usable mark (no
// number, a zero value or mask, a value outside its mask), with `why` set.
std::optional<SocketMark> parse_socket_mark(const std::string& text, std::string* why = nullptr);

// The setting's mark, the default when it is unset or empty; none (with `why`)
// for a value that names no usable mark.
std::optional<SocketMark> socket_mark_setting(std::string* why = nullptr);

// The mark the daemon's own sockets carry; none (the default) until the
// program sets it, once at start before any thread: the Linux backend does,
// the stand-ins never (their daemon may run without the right to mark).
std::optional<SocketMark> own_socket_mark();
void set_own_socket_mark(std::optional<SocketMark> mark);

// Gives `fd` the own mark, when one is set; a no-op otherwise. Call it before
// the socket sends anything (before connect). Returns 0, or the errno of
// setsockopt (EPERM without the right to mark).
int mark_own_socket(int fd);

}  // namespace qorvane::platform
