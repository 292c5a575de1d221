/*
 * Creates files and folders with fixed POSIX permission bits. file_mode maps a FileAccess to
 * owner-only read/write or to owner read/write plus read for all. create_new_file opens with those
 * bits and then uses apply_file_access to set the owner-only mode with fchmod. create_folders
 * makes each missing level of a path with mode 0755.
 */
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
  // Ordinary, and any value not listed in the switch, gets 0644.
  return S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
}

std::error_code apply_file_access(int fd, FileAccess access) noexcept {
  // The ordinary access is whatever creation under the umask gave.
  if (access == FileAccess::Ordinary) return {};
  // fchmod ignores the umask, so an owner-only file ends at exactly 0600 even if the umask cleared
  // S_IWUSR at creation.
  if (::fchmod(fd, file_mode(access)) != 0) return {errno, std::system_category()};
  return {};
}

int create_new_file(const std::filesystem::path& path, FileAccess access, std::error_code& ec) noexcept {
  ec.clear();
  int fd;
  do {
    // O_EXCL fails with EEXIST if anything already exists at the path, and O_NOFOLLOW refuses a
    // final symbolic link; only EINTR is retried.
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

std::error_code create_folders(const std::filesystem::path& folder) noexcept {
  constexpr mode_t kFolderMode = S_IRWXU | S_IRGRP | S_IXGRP | S_IROTH | S_IXOTH;
  try {
    std::filesystem::path built;
    // For an absolute path the first part is "/", so built starts at the root; an empty part comes
    // from a trailing separator.
    for (const auto& part : folder.lexically_normal()) {
      if (part.empty()) continue;
      built /= part;
      if (::mkdir(built.c_str(), kFolderMode) == 0) {
        // The umask may have taken bits away (or a later chmod may be needed
        // on systems that ignore it): set the mode outright.
        if (::chmod(built.c_str(), kFolderMode) != 0) return {errno, std::system_category()};
        continue;
      }
      const int err = errno;
      // EEXIST is accepted only when stat, which follows links, shows a directory.
      if (err != EEXIST) return {err, std::system_category()};
      struct stat st {};
      if (::stat(built.c_str(), &st) != 0) return {errno, std::system_category()};
      if (!S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::not_a_directory);
    }
  } catch (const std::bad_alloc&) {
    return std::make_error_code(std::errc::not_enough_memory);
  }
  return {};
}

}  // namespace qorvane::platform
