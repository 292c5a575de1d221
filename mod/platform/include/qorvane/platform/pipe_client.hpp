#pragma once
// The client end of the daemon's pipe, opened only when the right process
// serves it.
//
// Anyone may create a socket under the pipe folder before the daemon does;
// a front end that sent a password into it would hand the password to that
// user. So after the pipe is opened (open_pipe_client, named_pipe.hpp) the
// process serving it is identified, and the end is given out only when that
// process runs as root or as the calling user.

#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

namespace qorvane::platform {

struct CheckedPipe {
  int fd = -1;  // connected, non-blocking, close-on-exec; -1 on failure
  std::int64_t server_pid = 0;
  std::int64_t server_uid = 0;
};

// Opens the client end of the pipe `name` as open_pipe_client does and checks
// its server. A server of another user fails with ERROR_ACCESS_DENIED, the end
// closed before anything was written to it, and `refused` (when given) says why.
CheckedPipe open_checked_pipe_client(std::string_view name, std::error_code& ec, std::string* refused = nullptr);

// Whether this process runs as an administrator: here root (effective user 0).
bool caller_is_administrator() noexcept;

}  // namespace qorvane::platform
