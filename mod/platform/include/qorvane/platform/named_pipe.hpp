#pragma once
// Named pipes.
//
// On Windows the daemon's local transport is a named pipe `\\.\pipe\<rest>`.
// This build stands a Unix stream socket in for it:
//
//   \\.\pipe\<rest>   ->   <pipe dir>/<rest, backslashes as folder separators>
//
// The pipe dir is QORVANE_PIPE_DIR, else /run/pipe (an empty variable counts
// as unset). Any other name fails with ERROR_INVALID_NAME, and so does a name
// whose rest is empty, has an empty, "." or ".." component, or holds a '/' or
// a NUL, so that no name can reach a file outside the pipe dir.
//
// Failures are reported as Windows error codes (category windows_category()),
// with the codes and texts of the system, so that callers report the same
// causes on both platforms. Every code the programs name is listed here.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace qorvane::platform {

// ---- Windows error codes ----------------------------------------------------

namespace win {
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_BROKEN_PIPE = 109;
inline constexpr int ERROR_INVALID_NAME = 123;
inline constexpr int ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr int ERROR_PIPE_BUSY = 231;
inline constexpr int ERROR_NO_DATA = 232;
inline constexpr int ERROR_PIPE_CONNECTED = 535;
inline constexpr int ERROR_IO_PENDING = 997;
}  // namespace win

// The category of Windows error codes; message() gives the system's text,
// for example "Access is denied." for ERROR_ACCESS_DENIED.
const std::error_category& windows_category() noexcept;

// A Windows error code as a std::error_code.
inline std::error_code win_error(int code) noexcept { return {code, windows_category()}; }

// The system's text of a Windows error code; a code not listed above reads
// "Unknown error <code>".
std::string win_error_text(int code);

// How an operating-system error reads as the cause of a failure:
// "<text> (os error <code>)", for example "Access is denied. (os error 5)".
std::string os_error_display(const std::error_code& ec);

// The Windows error code that a Linux errno stands for in pipe operations
// (ENOENT -> ERROR_FILE_NOT_FOUND, EACCES -> ERROR_ACCESS_DENIED, ...).
std::error_code win_error_from_errno(int err) noexcept;

// ---- Pipe names -------------------------------------------------------------

// The prefix of every pipe name: `\\.\pipe\` (9 characters).
inline constexpr std::string_view PIPE_NAME_PREFIX = "\\\\.\\pipe\\";

// The folder that holds the pipe sockets: QORVANE_PIPE_DIR, else /run/pipe.
std::filesystem::path pipe_dir();

// The socket path that stands for the pipe `name`. On a name outside the
// pipe namespace returns an empty path with `ec` = ERROR_INVALID_NAME; on a
// path too long for a socket address, ERROR_FILENAME_EXCED_RANGE.
std::filesystem::path pipe_socket_path(std::string_view name, std::error_code& ec);
// The same under the pipe folder `dir`.
std::filesystem::path pipe_socket_path(std::string_view name, const std::filesystem::path& dir, std::error_code& ec);

// ---- Server end -------------------------------------------------------------

// Who may open a pipe. A Windows backend gives every instance the security
// descriptor pipe_sddl names; this build gives the socket a mode instead.
enum class PipeAccess {
  // Administrators full access, every authenticated local user read and
  // write: mode 0666.
  everyone,
  // The administrators and the system only: mode 0600, owned by the serving
  // process's user (root for an installed daemon), whom alone, with root,
  // the system lets connect.
  administrators,
};

// The security descriptor (SDDL) of a pipe instance for `access`:
// "D:(A;;GA;;;BA)(A;;GRGW;;;AU)" for everyone, "D:P(A;;GA;;;BA)(A;;GA;;;SY)"
// (protected from inherited entries) for the administrators.
std::string_view pipe_sddl(PipeAccess access) noexcept;

// Creates the first instance of the pipe `name`: a listening socket
// (non-blocking, close-on-exec) at its socket path, made with the mode of
// `access` (see PipeAccess). Missing folders are created 0755; below the
// pipe dir each folder is checked before the next is made in it, and none is
// made through a symbolic link. Fails with ERROR_ACCESS_DENIED while any
// listener answers on that path or anything that is not a socket stands there
// (it is left untouched; pipe_path_occupant says what it is), and when a
// folder from the pipe dir down to the socket is not owned by this process's
// user or may be written by others (unless sticky); a stale socket file with
// nobody listening is replaced. Returns the listening descriptor, or -1 with
// `ec` set.
int create_pipe_first_instance(std::string_view name, std::error_code& ec,
                               PipeAccess access = PipeAccess::everyone);

// Why the folders of the pipe `name` are not safe to serve from (see
// create_pipe_first_instance), as a sentence naming the folder; empty when
// they are (or do not exist yet).
std::string pipe_folder_problem(std::string_view name);

// What stands at the socket path of the pipe `name` that keeps it from being
// created, as a sentence naming the path: a symbolic link, a folder, a file,
// a special file, or a socket another process serves (with its process and
// user); empty when nothing does (nothing there, or a stale socket).
std::string pipe_path_occupant(std::string_view name);

// Takes one waiting client from a listener of create_pipe_first_instance.
// Returns the connected descriptor (non-blocking, close-on-exec), or -1 with
// `ec` = ERROR_IO_PENDING when no client waits yet (wait for the listener to
// become readable and ask again), or another error.
int accept_pipe_client(int listener_fd, std::error_code& ec);

// The clients waiting for a listener to take them, and how many may wait.
// While `waiting` exceeds `limit` every new client is refused at once
// (ERROR_PIPE_BUSY).
struct PipeQueue {
  std::size_t waiting = 0;
  std::size_t limit = 0;
};

// The queue of the listener `listener_fd`, read from the system's socket
// diagnostics; none when the system does not tell. The system finds the
// socket by walking every Unix socket of its network namespace, so the cost
// grows with the sockets every user holds: never call it once per client.
std::optional<PipeQueue> pipe_queue(int listener_fd);

// ---- Client end -------------------------------------------------------------

// Opens the client end of the pipe `name` at once, without waiting for a
// free instance: the connected descriptor (non-blocking, close-on-exec), or
// -1 with `ec` = ERROR_FILE_NOT_FOUND (no such pipe), ERROR_PIPE_BUSY (no
// instance free), ERROR_ACCESS_DENIED or ERROR_INVALID_NAME.
int open_pipe_client(std::string_view name, std::error_code& ec);
// The same under the pipe folder `dir` (for tools that reach another machine's
// folder layout, such as test harnesses).
int open_pipe_client(std::string_view name, const std::filesystem::path& dir, std::error_code& ec);

}  // namespace qorvane::platform
