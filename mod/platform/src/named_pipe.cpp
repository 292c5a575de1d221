// Named pipes on Unix stream sockets.

#include "qorvane/platform/named_pipe.hpp"

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "qorvane/platform/known_folders.hpp"

namespace qorvane::platform {
namespace {

class WindowsCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return win_error_text(code); }
};

// Closes a descriptor at the end of a scope unless released.
class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  FdGuard& operator=(FdGuard&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

bool fill_address(const std::filesystem::path& path, sockaddr_un& addr, socklen_t& len) {
  const std::string& s = path.native();
  if (s.size() >= sizeof(addr.sun_path)) return false;
  std::memset(&addr, 0, sizeof(addr));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, s.data(), s.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + s.size() + 1);
  return true;
}

// Creates the missing folders of `dir`, each 0755 whatever the umask.
std::error_code create_pipe_folders(const std::filesystem::path& dir) {
  std::filesystem::path at;
  for (const auto& part : dir) {
    at /= part;
    if (::mkdir(at.c_str(), 0755) == 0) {
      if (::chmod(at.c_str(), 0755) != 0) return win_error_from_errno(errno);
    } else if (errno != EEXIST) {
      return win_error_from_errno(errno);
    }
  }
  return {};
}

// Whether the folder `st` describes is ours alone to change: owned by this
// process's user, written by no one else (unless sticky, where others cannot
// move what is ours).
bool safe_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

// Makes the missing folders below the pipe folder `top` down to `dir`, one
// at a time: each part is opened without following a symbolic link and
// checked before the next is made in it, so nothing is ever made through a
// link or in a folder someone else may change.
std::error_code create_folders_below(const std::filesystem::path& top, const std::filesystem::path& dir) {
  const std::filesystem::path below = dir.lexically_relative(top);
  if (below.empty() || below == ".") return {};
  FdGuard at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (at.get() < 0) return win_error_from_errno(errno);
  for (const auto& part : below) {
    const bool made = ::mkdirat(at.get(), part.c_str(), 0755) == 0;
    if (!made && errno != EEXIST) return win_error_from_errno(errno);
    FdGuard next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link, a file or a folder of someone else: nothing is made in it.
    if (next.get() < 0) return win_error(win::ERROR_ACCESS_DENIED);
    struct stat st {};
    if (::fstat(next.get(), &st) != 0) return win_error_from_errno(errno);
    if (made && ::fchmod(next.get(), 0755) != 0) return win_error_from_errno(errno);
    if (!made && !safe_folder(st)) return win_error(win::ERROR_ACCESS_DENIED);
    at = FdGuard(next.release());
  }
  return {};
}

// What makes the folder `dir` unsafe to serve a pipe from, or empty: it
// must be a real folder owned by this process's user that no one else may
// change (others may write only a sticky folder, where they cannot move
// what is ours).
std::string folder_problem(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return {};
  if (!S_ISDIR(st.st_mode)) return "Pipe folder " + dir.string() + " is not a folder";
  if (st.st_uid != ::geteuid()) {
    return "Pipe folder " + dir.string() + " is owned by user " + std::to_string(st.st_uid) + ", not by user " +
           std::to_string(::geteuid());
  }
  if (!safe_folder(st)) return "Pipe folder " + dir.string() + " may be written by other users";
  return {};
}

// `p` without "." parts or a trailing separator.
std::filesystem::path normal(const std::filesystem::path& p) {
  std::filesystem::path n = p.lexically_normal();
  if (!n.has_filename() && n.has_relative_path()) n = n.parent_path();
  return n;
}

// The first problem of the folders from the pipe folder down to `dir`.
std::string folders_problem(const std::filesystem::path& dir) {
  const std::filesystem::path top = normal(pipe_dir());
  std::filesystem::path at = normal(dir);
  std::vector<std::filesystem::path> chain;
  while (true) {
    chain.push_back(at);
    if (at == top || !at.has_relative_path() || at.parent_path() == at) break;
    at = at.parent_path();
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto problem = folder_problem(*it); !problem.empty()) return problem;
  }
  return {};
}

// Whether a listener answers on the socket at `addr`: 1 yes, 0 no (stale), -1 unknown.
int probe_listener(const sockaddr_un& addr, socklen_t len) {
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return -1;
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) == 0) return 1;
  if (errno == EAGAIN || errno == EINPROGRESS) return 1;  // alive, only its backlog is full
  if (errno == ECONNREFUSED) return 0;
  return -1;
}

}  // namespace

const std::error_category& windows_category() noexcept {
  static const WindowsCategory category;
  return category;
}

std::string win_error_text(int code) {
  switch (code) {
    case win::ERROR_FILE_NOT_FOUND: return "The system cannot find the file specified.";
    case win::ERROR_ACCESS_DENIED: return "Access is denied.";
    case win::ERROR_NOT_ENOUGH_MEMORY: return "Not enough memory resources are available to process this command.";
    case win::ERROR_INVALID_PARAMETER: return "The parameter is incorrect.";
    case win::ERROR_BROKEN_PIPE: return "The pipe has been ended.";
    case win::ERROR_INVALID_NAME: return "The filename, directory name, or volume label syntax is incorrect.";
    case win::ERROR_FILENAME_EXCED_RANGE: return "The filename or extension is too long.";
    case win::ERROR_PIPE_BUSY: return "All pipe instances are busy.";
    case win::ERROR_NO_DATA: return "The pipe is being closed.";
    case win::ERROR_PIPE_CONNECTED: return "There is a process on other end of the pipe.";
    case win::ERROR_IO_PENDING: return "Overlapped I/O operation is in progress.";
    default: return "Unknown error " + std::to_string(code);
  }
}

std::string os_error_display(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::error_code win_error_from_errno(int err) noexcept {
  switch (err) {
    case ENOENT:
    case ECONNREFUSED:
    case ENOTDIR:
      return win_error(win::ERROR_FILE_NOT_FOUND);
    case EACCES:
    case EPERM:
    case EADDRINUSE:
    case EEXIST:
    case EROFS:
      return win_error(win::ERROR_ACCESS_DENIED);
    case EAGAIN:
      return win_error(win::ERROR_PIPE_BUSY);
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
      return win_error(win::ERROR_NOT_ENOUGH_MEMORY);
    case ENAMETOOLONG:
      return win_error(win::ERROR_FILENAME_EXCED_RANGE);
    case EPIPE:
    case ECONNRESET:
      return win_error(win::ERROR_BROKEN_PIPE);
    case ECONNABORTED:
      return win_error(win::ERROR_NO_DATA);
    default:
      return win_error(win::ERROR_INVALID_PARAMETER);
  }
}

std::filesystem::path pipe_dir() {
  if (auto dir = env_var_nonempty("QORVANE_PIPE_DIR")) return *dir;
  return "/run/pipe";
}

std::filesystem::path pipe_socket_path(std::string_view name, std::error_code& ec) {
  return pipe_socket_path(name, pipe_dir(), ec);
}

std::filesystem::path pipe_socket_path(std::string_view name, const std::filesystem::path& dir, std::error_code& ec) {
  ec.clear();
  auto invalid = [&ec] {
    ec = win_error(win::ERROR_INVALID_NAME);
    return std::filesystem::path{};
  };
  if (name.size() < PIPE_NAME_PREFIX.size()) return invalid();
  // The namespace part is matched as the system does: "pipe" in any case.
  for (std::size_t i = 0; i < PIPE_NAME_PREFIX.size(); ++i) {
    char a = name[i];
    char b = PIPE_NAME_PREFIX[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != b) return invalid();
  }
  std::string_view rest = name.substr(PIPE_NAME_PREFIX.size());
  if (rest.empty()) return invalid();
  std::filesystem::path out = dir;
  std::size_t start = 0;
  while (true) {
    std::size_t end = rest.find('\\', start);
    std::string_view part = rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos) {
      return invalid();
    }
    out /= std::string(part);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  sockaddr_un addr{};
  socklen_t len = 0;
  if (!fill_address(out, addr, len)) {
    ec = win_error(win::ERROR_FILENAME_EXCED_RANGE);
    return {};
  }
  return out;
}

std::string_view pipe_sddl(PipeAccess access) noexcept {
  switch (access) {
    case PipeAccess::administrators: return "D:P(A;;GA;;;BA)(A;;GA;;;SY)";
    case PipeAccess::everyone: break;
  }
  return "D:(A;;GA;;;BA)(A;;GRGW;;;AU)";
}

int create_pipe_first_instance(std::string_view name, std::error_code& ec, PipeAccess access) {
  std::filesystem::path path = pipe_socket_path(name, ec);
  if (ec) return -1;
  sockaddr_un addr{};
  socklen_t len = 0;
  fill_address(path, addr, len);

  // The pipe folder itself is the administrator's choice; below it every
  // part is checked before the next is made.
  const std::filesystem::path top = normal(pipe_dir());
  if ((ec = create_pipe_folders(top))) return -1;
  if (!folder_problem(top).empty()) {
    ec = win_error(win::ERROR_ACCESS_DENIED);
    return -1;
  }
  if ((ec = create_folders_below(top, normal(path.parent_path())))) return -1;
  if (!folders_problem(path.parent_path()).empty()) {
    ec = win_error(win::ERROR_ACCESS_DENIED);
    return -1;
  }

  // Two daemons starting together must not both take a stale socket for
  // theirs: the check, the removal and the bind happen under a lock on the folder.
  FdGuard dir(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) {
    ec = win_error_from_errno(errno);
    return -1;
  }
  while (::flock(dir.get(), LOCK_EX) != 0) {
    if (errno != EINTR) {
      ec = win_error_from_errno(errno);
      return -1;
    }
  }

  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || probe_listener(addr, len) != 0) {
      ec = win_error(win::ERROR_ACCESS_DENIED);
      return -1;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      ec = win_error_from_errno(errno);
      return -1;
    }
  } else if (errno != ENOENT) {
    ec = win_error_from_errno(errno);
    return -1;
  }

  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    ec = win_error_from_errno(errno);
    return -1;
  }
  // The socket is made with its mode (every local user may connect, or only
  // its owner), never changed by path afterwards: the path could by then
  // lead elsewhere.
  const mode_t mask = ::umask(access == PipeAccess::administrators ? 0177 : 0111);
  const int bound = ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  const int bind_errno = errno;
  ::umask(mask);
  if (bound != 0) {
    ec = win_error_from_errno(bind_errno);
    return -1;
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    ec = win_error_from_errno(errno);
    ::unlink(path.c_str());
    return -1;
  }
  return fd.release();
}

std::string pipe_folder_problem(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path path = pipe_socket_path(name, ec);
  if (ec) return {};
  return folders_problem(path.parent_path());
}

std::string pipe_path_occupant(std::string_view name) {
  std::error_code ec;
  const std::filesystem::path path = pipe_socket_path(name, ec);
  if (ec) return {};
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  const std::string at = "The pipe path " + path.string();
  if (S_ISLNK(st.st_mode)) return at + " is a symbolic link";
  if (S_ISDIR(st.st_mode)) return at + " is a folder";
  if (S_ISREG(st.st_mode)) return at + " is a file";
  if (!S_ISSOCK(st.st_mode)) return at + " is a special file";
  sockaddr_un addr{};
  socklen_t len = 0;
  fill_address(path, addr, len);
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    if (errno == EAGAIN) return at + " is served by another listener, whose queue is full";
    return {};  // stale, or not ours to reach
  }
  ucred cred{};
  socklen_t cred_len = sizeof(cred);
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0) {
    return at + " is served by another listener";
  }
  return at + " is served by process " + std::to_string(cred.pid) + " of user " + std::to_string(cred.uid);
}

int accept_pipe_client(int listener_fd, std::error_code& ec) {
  ec.clear();
  while (true) {
    int fd = ::accept4(listener_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) return fd;
    if (errno == EINTR) continue;
    ec = (errno == EAGAIN || errno == EWOULDBLOCK) ? win_error(win::ERROR_IO_PENDING) : win_error_from_errno(errno);
    return -1;
  }
}

std::optional<PipeQueue> pipe_queue(int listener_fd) {
  struct stat st {};
  if (::fstat(listener_fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  FdGuard nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;

  struct {
    nlmsghdr head;
    unix_diag_req req;
  } ask{};
  ask.head.nlmsg_len = sizeof(ask);
  ask.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.head.nlmsg_flags = NLM_F_REQUEST;
  ask.head.nlmsg_seq = 1;
  ask.req.sdiag_family = AF_UNIX;
  ask.req.udiag_states = ~0u;
  ask.req.udiag_ino = static_cast<std::uint32_t>(st.st_ino);
  ask.req.udiag_show = UDIAG_SHOW_RQLEN;
  ask.req.udiag_cookie[0] = ask.req.udiag_cookie[1] = ~0u;  // any socket of that inode
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &ask, sizeof(ask), 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(ask))) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buf[1024];
  ssize_t n = -1;
  do {
    n = ::recv(nl.get(), buf, sizeof(buf), 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;
  auto* head = reinterpret_cast<nlmsghdr*>(buf);
  int left = static_cast<int>(n);
  for (; NLMSG_OK(head, left); head = NLMSG_NEXT(head, left)) {
    if (head->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;  // an error or the end
    if (head->nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) return std::nullopt;
    auto* msg = static_cast<unix_diag_msg*>(NLMSG_DATA(head));
    if (msg->udiag_ino != ask.req.udiag_ino) continue;
    int attrs_left = static_cast<int>(head->nlmsg_len - NLMSG_LENGTH(sizeof(unix_diag_msg)));
    auto* attr = reinterpret_cast<rtattr*>(msg + 1);
    for (; RTA_OK(attr, attrs_left); attr = RTA_NEXT(attr, attrs_left)) {
      if (attr->rta_type != UNIX_DIAG_RQLEN || RTA_PAYLOAD(attr) < sizeof(unix_diag_rqlen)) continue;
      unix_diag_rqlen len{};
      std::memcpy(&len, RTA_DATA(attr), sizeof(len));
      // For a listener: the clients waiting, and its backlog.
      return PipeQueue{len.udiag_rqueue, len.udiag_wqueue};
    }
  }
  return std::nullopt;
}

int open_pipe_client(std::string_view name, std::error_code& ec) { return open_pipe_client(name, pipe_dir(), ec); }

int open_pipe_client(std::string_view name, const std::filesystem::path& dir, std::error_code& ec) {
  std::filesystem::path path = pipe_socket_path(name, dir, ec);
  if (ec) return -1;
  sockaddr_un addr{};
  socklen_t len = 0;
  fill_address(path, addr, len);
  FdGuard fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) {
    ec = win_error_from_errno(errno);
    return -1;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    // A Unix socket connects at once or not at all; EAGAIN is a full backlog.
    ec = win_error_from_errno(errno);
    return -1;
  }
  return fd.release();
}

}  // namespace qorvane::platform
