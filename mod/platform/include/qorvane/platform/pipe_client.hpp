#pragma once
// The client end of the daemon's named pipe.
//
// A pipe name "\\.\pipe\<rest>" stands for the Unix socket
// "<QORVANE_PIPE_DIR or /run/pipe>/<rest>", backslashes in <rest> being folder
// separators. Opening it never waits: a missing pipe, a pipe whose instances
// are all taken and a refused one fail at once with the codes a Windows pipe
// open gives (2, 231, 5; 123 for a name that is not a pipe name).
//
// Before the handle is given out, the process serving the socket is checked:
// it must run as root or as the calling user, so that nothing the client sends
// (a password above all) can reach a server some other local user put there.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qorvane::platform {

// Windows error codes the pipe functions report.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorInvalidName = 123;
inline constexpr int kErrorPipeBusy = 231;

// The category of those codes ("The system cannot find the file specified.").
const std::error_category& win32_category() noexcept;
std::error_code make_win32_error(int code) noexcept;

// The pipe folder: QORVANE_PIPE_DIR, or /run/pipe when unset or empty.
std::filesystem::path pipe_dir();

// The socket path of a pipe name; error 123 for any other name.
std::filesystem::path pipe_socket_path(std::string_view pipe_name, std::error_code& ec);

// One opened client end: a connected, non-blocking stream socket.
struct PipeClient {
  int fd = -1;
  // Who serves it.
  std::int64_t server_pid = 0;
  std::int64_t server_uid = 0;
};

// Opens `pipe_name` as a client. On failure returns fd -1, sets `ec` (win32
// category) and, when the server was refused, puts the reason in `reason`.
PipeClient open_pipe_client(std::string_view pipe_name, std::error_code& ec, std::string* reason = nullptr);

}  // namespace qorvane::platform
