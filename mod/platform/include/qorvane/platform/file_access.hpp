#pragma once
// Access lists of the files the daemon keeps.
//
// On Windows a data file either keeps the folder's ordinary access or gets an
// explicit access list that admits only the local system account and the
// administrators. This build maps the two onto POSIX modes:
//   Ordinary               0644, narrowed by the process umask like any new file
//   SystemAndAdministrators 0600, owner only, whatever the umask says
// The daemon runs as root here, so "owner" is the account that stands in for
// both the system account and the administrators.

#include <sys/types.h>

#include <filesystem>
#include <system_error>

namespace qorvane::platform {

enum class FileAccess {
  Ordinary,
  SystemAndAdministrators,
};

// The permission bits a new file with this access gets.
mode_t file_mode(FileAccess access) noexcept;

// Creates `path` as a new, empty file for writing, with the access list in
// force before any byte can be written: fails with EEXIST when anything
// (a symbolic link included) already stands there. Returns the open
// descriptor (close-on-exec) or -1 with `ec` set.
int create_new_file(const std::filesystem::path& path, FileAccess access, std::error_code& ec) noexcept;

// Applies the access list to an open file (used on files this process created).
std::error_code apply_file_access(int fd, FileAccess access) noexcept;

// Creates `folder` and its missing parents. Each folder made here is readable
// by everyone and writable only by its owner (0755 whatever the umask), so no
// other user can replace the files kept in it. Folders that exist are left
// as they are.
std::error_code create_folders(const std::filesystem::path& folder) noexcept;

}  // namespace qorvane::platform
