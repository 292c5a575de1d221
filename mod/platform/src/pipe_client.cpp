/*
 * Opens the client end of a named pipe and keeps it only if the server process behind it, as read
 * with SO_PEERCRED, runs as root or as this process's effective user. Otherwise the descriptor is
 * closed, ec is set to access denied and, if refused is given, it receives the reason. On success
 * the returned CheckedPipe holds the descriptor and the server's pid and uid.
 */
#include "qorvane/platform/pipe_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "qorvane/platform/named_pipe.hpp"

namespace qorvane::platform {

CheckedPipe open_checked_pipe_client(std::string_view name, std::error_code& ec, std::string* refused) {
  CheckedPipe out;
  int fd = open_pipe_client(name, ec);
  // ec has already been set by open_pipe_client, so the default-constructed result is returned
  // unchanged.
  if (fd < 0) return out;

  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    ::close(fd);
    ec = win_error(win::ERROR_ACCESS_DENIED);
    if (refused != nullptr) *refused = std::string("the pipe's server cannot be identified: ") + std::strerror(err);
    return out;
  }
  const uid_t self = ::geteuid();
  // Only root and the caller's own effective uid pass: with self 1000, a server of uid 1001 is
  // refused.
  if (cred.uid != 0 && cred.uid != self) {
    ::close(fd);
    ec = win_error(win::ERROR_ACCESS_DENIED);
    if (refused != nullptr) {
      *refused = "the pipe " + std::string(name) + " is served by process " + std::to_string(cred.pid) + " of user " +
                 std::to_string(cred.uid) + ", which is neither root nor the calling user " + std::to_string(self);
    }
    return out;
  }
  out.fd = fd;
  out.server_pid = cred.pid;
  out.server_uid = cred.uid;
  return out;
}

bool caller_is_administrator() noexcept { return ::geteuid() == 0; }

}  // namespace qorvane::platform
