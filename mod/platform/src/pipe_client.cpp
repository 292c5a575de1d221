#include "qorvane/platform/pipe_client.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qorvane::platform {

namespace {

class Win32Category final : public std::error_category {
 public:
  const char* name() const noexcept override { return "win32"; }
  std::string message(int code) const override {
    std::string text;
    switch (code) {
      case kErrorFileNotFound:
        text = "The system cannot find the file specified.";
        break;
      case kErrorAccessDenied:
        text = "Access is denied.";
        break;
      case kErrorInvalidName:
        text = "The filename, directory name, or volume label syntax is incorrect.";
        break;
      case kErrorPipeBusy:
        text = "All pipe instances are busy.";
        break;
      default:
        text = "Unknown error";
        break;
    }
    return text + " (os error " + std::to_string(code) + ")";
  }
};

constexpr std::string_view kPipePrefix = R"(\\.\pipe\)";

// The Windows code of a failed connect().
int win32_code_for(int err) {
  switch (err) {
    case EAGAIN:  // the listener's queue is full: every instance is taken
      return kErrorPipeBusy;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case ENAMETOOLONG:
    case ENOTDIR:
      return kErrorInvalidName;
    default:  // ENOENT, ECONNREFUSED (a socket left behind), ...
      return kErrorFileNotFound;
  }
}

}  // namespace

const std::error_category& win32_category() noexcept {
  static const Win32Category category;
  return category;
}

std::error_code make_win32_error(int code) noexcept { return {code, win32_category()}; }

std::filesystem::path pipe_dir() {
  const char* dir = std::getenv("QORVANE_PIPE_DIR");
  if (dir == nullptr || *dir == '\0') return "/run/pipe";
  return dir;
}

std::filesystem::path pipe_socket_path(std::string_view pipe_name, std::error_code& ec) {
  ec.clear();
  if (pipe_name.size() <= kPipePrefix.size() || pipe_name.substr(0, kPipePrefix.size()) != kPipePrefix) {
    ec = make_win32_error(kErrorInvalidName);
    return {};
  }
  std::string rest(pipe_name.substr(kPipePrefix.size()));
  for (char& c : rest) {
    if (c == '\\') c = '/';
  }
  if (rest.find('\0') != std::string::npos) {
    ec = make_win32_error(kErrorInvalidName);
    return {};
  }
  return pipe_dir() / rest;
}

PipeClient open_pipe_client(std::string_view pipe_name, std::error_code& ec, std::string* reason) {
  PipeClient out;
  std::filesystem::path path = pipe_socket_path(pipe_name, ec);
  if (ec) return out;
  const std::string& native = path.native();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (native.size() >= sizeof(addr.sun_path)) {
    ec = make_win32_error(kErrorInvalidName);
    return out;
  }
  std::memcpy(addr.sun_path, native.c_str(), native.size() + 1);

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    ec = make_win32_error(kErrorFileNotFound);
    return out;
  }
  // Non-blocking: a full listen queue fails at once instead of waiting.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    int err = errno;
    ::close(fd);
    ec = make_win32_error(win32_code_for(err));
    return out;
  }

  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    int err = errno;
    ::close(fd);
    ec = make_win32_error(kErrorAccessDenied);
    if (reason != nullptr) *reason = std::string("the pipe server cannot be identified: ") + std::strerror(err);
    return out;
  }
  const uid_t self = ::geteuid();
  if (cred.uid != 0 && cred.uid != self) {
    ::close(fd);
    ec = make_win32_error(kErrorAccessDenied);
    if (reason != nullptr) {
      *reason = "the pipe " + native + " is served by process " + std::to_string(cred.pid) + " of user " +
                std::to_string(cred.uid) + ", neither root nor the calling user " + std::to_string(self);
    }
    return out;
  }
  out.fd = fd;
  out.server_pid = cred.pid;
  out.server_uid = cred.uid;
  return out;
}

}  // namespace qorvane::platform
