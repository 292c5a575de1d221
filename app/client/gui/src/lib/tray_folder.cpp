#include "tray_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "qorvane/common/log.hpp"

namespace qorvane::gui {

namespace {

constexpr std::string_view kLog = "client_gui::tray";
// mkdtemp's six characters after "<identifier>-".
constexpr std::size_t kUniqueChars = 6;

// "<pid> <start time>".
std::string owner_text(pid_t pid) {
  return fmt::format("{} {}\n", pid, process_start_time(pid).value_or(0));
}

// What a folder's owner file says of the run that made the folder.
enum class Owner {
  lives,    // the file is locked, or names a process that runs
  gone,     // not locked, and the process it names is gone
  unknown,  // no owner file, or one that names no process
};

// Whether the process the owner text names still runs (the same process:
// its start time matches); empty when the text names no process.
std::optional<bool> owner_alive(std::string_view text) {
  unsigned long long pid = 0, start = 0;
  const char* p = text.data();
  const char* end = text.data() + text.size();
  auto [after_pid, e1] = std::from_chars(p, end, pid);
  if (e1 != std::errc() || after_pid == end || *after_pid != ' ') return std::nullopt;
  auto [after_start, e2] = std::from_chars(after_pid + 1, end, start);
  if (e2 != std::errc() || pid == 0 || pid > 0x7fffffff) return std::nullopt;
  const auto now = process_start_time(static_cast<pid_t>(pid));
  return now && *now == start;
}

// Reads the owner file of the folder open as `dir_fd`, never through a link nor waiting.
Owner owner_of(int dir_fd) {
  const int fd = ::openat(dir_fd, std::string(kOwnerFile).c_str(),
                          O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return Owner::unknown;
  struct stat st {};
  Owner owner = Owner::unknown;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
      owner = Owner::lives;  // whatever the text says: in another PID namespace its id means nothing here
    } else {
      char buf[128];
      const ssize_t n = ::read(fd, buf, sizeof buf);
      const auto alive = n > 0 ? owner_alive(std::string_view(buf, static_cast<std::size_t>(n))) : std::nullopt;
      if (alive) owner = *alive ? Owner::lives : Owner::gone;
    }
  }
  ::close(fd);
  return owner;
}

bool is_ours_by_name(std::string_view name, std::string_view identifier) {
  return name.size() == identifier.size() + 1 + kUniqueChars && name.starts_with(identifier) &&
         name[identifier.size()] == '-';
}

}  // namespace

common::Error errno_error(const std::string& what) {
  return common::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const auto text = [&]() -> std::optional<std::string> {
    const int proc = ::open(fmt::format("/proc/{}", pid).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return std::nullopt;
    std::string out;
    const int fd = ::openat(proc, "stat", O_RDONLY | O_CLOEXEC);
    ::close(proc);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && out.size() < 4096) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
  }();
  if (!text) return std::nullopt;
  // The command name in parentheses may hold anything; the fields follow its last ')'.
  const auto close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*text).substr(close + 1);
  // Fields 3 (state) to 22 (start time): 19 separators before the start time.
  for (int field = 3; field < 22; ++field) {
    const auto space = rest.find(' ', 1);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
  unsigned long long start = 0;
  const auto digits = rest.substr(1);
  if (std::from_chars(digits.data(), digits.data() + digits.size(), start).ec != std::errc()) return std::nullopt;
  return start;
}

bool remove_private_folder(int parent_fd, const std::string& name) {
  const int fd = ::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // The folder holds files only; a link is removed as a link, a folder inside is left.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view n = entry->d_name;
    if (n == "." || n == "..") continue;
    ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
  return ::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

int remove_stale_tray_folders(const std::filesystem::path& temp, std::string_view identifier) {
  // Without /proc no owner could be told alive: nothing is removed.
  if (!process_start_time(::getpid())) return 0;
  const int temp_fd = ::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temp_fd < 0) return 0;
  DIR* dir = ::fdopendir(temp_fd);
  if (dir == nullptr) {
    ::close(temp_fd);
    return 0;
  }
  int removed = 0;
  const uid_t uid = ::geteuid();
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (!is_ours_by_name(name, identifier)) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != uid) continue;
    const int fd = ::openat(::dirfd(dir), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    const Owner owner = owner_of(fd);
    ::close(fd);
    const bool stale =
        owner == Owner::gone || (owner == Owner::unknown && now - st.st_mtime > kOwnerlessGrace.count());
    if (!stale) continue;
    if (remove_private_folder(::dirfd(dir), name)) {
      ++removed;
      log::debug(kLog, "Removed the stale folder {}", (temp / name).string());
    } else {
      log::warn(kLog, "Failed to remove the stale folder {}", (temp / name).string());
    }
  }
  ::closedir(dir);
  return removed;
}

common::Result<TrayFolder> TrayFolder::make(const std::string& identifier) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    std::filesystem::path dir = std::filesystem::path(runtime) / identifier;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return errno_error(fmt::format("Failed to create {}", dir.string()));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      return common::Error(fmt::format("{} is not a folder of this user", dir.string()));
    }
    ::chmod(dir.c_str(), 0700);
    return TrayFolder(std::move(dir), false);
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return common::Error("Failed to create a private folder for the tray icon: " + ec.message());
  remove_stale_tray_folders(temp, identifier);
  std::string pattern = (temp / (identifier + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return errno_error("Failed to create a private folder for the tray icon");
  TrayFolder folder(pattern, true);
  // The owner file is locked before it is written and takes its name only
  // then: a sweep never finds it empty or unlocked while this run lives. The
  // lock goes with the process, however it ends. Where the file system has no
  // locks, the process id and start time are all a sweep goes by.
  const std::filesystem::path draft = folder.path_ / kOwnerDraft;
  const std::filesystem::path owner = folder.path_ / kOwnerFile;
  folder.owner_fd_ = ::open(draft.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  const int fd = folder.owner_fd_;
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  const std::string text = owner_text(::getpid());
  const bool written = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                       ::rename(draft.c_str(), owner.c_str()) == 0;
  if (!written) {
    auto error = errno_error(fmt::format("Failed to write {}", owner.string()));
    folder.remove();
    return error;
  }
  return folder;
}

TrayFolder::TrayFolder(TrayFolder&& other) noexcept
    : path_(std::move(other.path_)),
      temporary_(std::exchange(other.temporary_, false)),
      owner_fd_(std::exchange(other.owner_fd_, -1)) {}

TrayFolder::~TrayFolder() { remove(); }

void TrayFolder::remove() noexcept {
  if (temporary_) {
    temporary_ = false;
    const std::string parent = path_.parent_path().string();
    const int parent_fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_fd < 0 || !remove_private_folder(parent_fd, path_.filename().string())) {
      log::warn(kLog, "Failed to remove the folder {}", path_.string());
    }
    if (parent_fd >= 0) ::close(parent_fd);
  }
  // The lock is let go once the folder is gone.
  if (owner_fd_ >= 0) ::close(std::exchange(owner_fd_, -1));
}

}  // namespace qorvane::gui
