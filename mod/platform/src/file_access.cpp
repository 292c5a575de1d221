#include "qorvane/platform/file_access.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qorvane::platform {

mode_t file_mode(FileAccess access) noexcept {
  switch (access) {
    case FileAccess::SystemAndAdministrators:
      return S_IRUSR | S_IWUSR;
    case FileAccess::Ordinary:
      break;
  }
  return S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
}

std::error_code apply_file_access(int fd, FileAccess access) noexcept {
  // The ordinary access is whatever creation under the umask gave.
  if (access == FileAccess::Ordinary) return {};
  if (::fchmod(fd, file_mode(access)) != 0) return {errno, std::system_category()};
  return {};
}

int create_new_file(const std::filesystem::path& path, FileAccess access, std::error_code& ec) noexcept {
  ec.clear();
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, file_mode(access));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    ec.assign(errno, std::system_category());
    return -1;
  }
  if (auto e = apply_file_access(fd, access)) {
    ::close(fd);
    ::unlink(path.c_str());
    ec = e;
    return -1;
  }
  return fd;
}

}  // namespace qorvane::platform
