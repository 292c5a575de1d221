/*
 * Keeps a per-user desktop autostart entry as a file. Autostart builds the entry's path from the
 * application identifier and either the given folder or the "autostart" subfolder of the roaming
 * configuration folder, builds its text with escaped Name and Exec values, and writes, reads or
 * removes that file. enable writes a temporary sibling and renames it over the entry, so a reader
 * sees either the old file or the new one. is_enabled counts a missing entry, or one whose main
 * group says Hidden=true, as off. disable takes an entry that is already gone as success. Every
 * failure comes back as a message text; nullopt means success.
 */
#include "qorvane/platform/autostart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>
#include <system_error>

#include "qorvane/platform/known_folders.hpp"

namespace qorvane::platform {

namespace {

// own_program_path trims this from the end of a link target, which is how the proc filesystem
// shows an executable that has since been removed.
constexpr std::string_view kDeletedSuffix = " (deleted)";
// What is read of an entry at most: a desktop entry takes a few hundred bytes.
constexpr std::size_t kMaxEntryBytes = 64 * 1024;

std::string reason(int err) { return std::generic_category().message(err); }

// The string escaping of a desktop entry value.
void append_value_char(std::string& out, char c) {
  // Backslash, newline, tab and carriage return become two-character escapes so the value stays on
  // one line; every other byte is copied unchanged. For example, a\nb (with a real newline) is
  // written as a\\nb.
  switch (c) {
    case '\\':
      out += "\\\\";
      break;
    case '\n':
      out += "\\n";
      break;
    case '\t':
      out += "\\t";
      break;
    case '\r':
      out += "\\r";
      break;
    default:
      out += c;
  }
}

std::string value_text(std::string_view text) {
  std::string out;
  for (char c : text) append_value_char(out, c);
  return out;
}

// Whether the entry's main group says Hidden=true.
bool marked_hidden(std::istream& in) {
  // A group header starts a new group, so only keys under [Desktop Entry] count. The first Hidden
  // key found there decides, and the match is case-sensitive: "Hidden = true" gives true, while
  // "Hidden=True" gives false.
  bool in_main_group = false;
  std::string line;
  while (std::getline(in, line)) {
    // Dropping a trailing CR lets files with CRLF line ends parse the same way.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.front() == '[') {
      in_main_group = line == "[Desktop Entry]";
      continue;
    }
    if (!in_main_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    auto trimmed = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
      return s;
    };
    if (trimmed(std::string_view(line).substr(0, eq)) == "Hidden") {
      return trimmed(std::string_view(line).substr(eq + 1)) == "true";
    }
  }
  return false;
}

// Writes `text` to a new file `path` (mode 0644): whatever is at `path` is
// removed first, so the open never waits on a pipe nor follows a link.
std::optional<std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
  // ENOENT only means nothing was there. After the unlink, O_EXCL fails if something else
  // recreated the path in the meantime.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return "Failed to write " + path.string() + ": " + reason(errno);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return "Failed to write " + path.string() + ": " + reason(errno);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A write that returns zero is treated as EIO, so the loop cannot spin without making
    // progress.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return "Failed to write " + path.string() + ": " + reason(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return "Failed to write " + path.string() + ": " + reason(errno);
  return std::nullopt;
}

}  // namespace

// For example, a"b% is first quoted as "a\"b%". The file escaping then doubles the backslash and
// the percent sign, giving "a\\"b%%".
std::string desktop_exec_argument(std::string_view argument) {
  // First the quoting of the Exec key, then the string escaping of the file.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    // A percent sign is doubled so it is not read as a field code.
    if (c == '%') {
      out += "%%";
    } else {
      append_value_char(out, c);
    }
  }
  return out;
}

// Returns an empty string when the link cannot be read; enable refuses an empty program.
std::string own_program_path(const std::filesystem::path& image) {
  std::error_code ec;
  std::string path = std::filesystem::read_symlink(image, ec).string();
  if (ec) return {};
  // Requiring the path to be strictly longer leaves a target that is only the suffix unchanged.
  if (path.size() > kDeletedSuffix.size() && path.ends_with(kDeletedSuffix)) {
    path.resize(path.size() - kDeletedSuffix.size());
  }
  return path;
}

Autostart::Autostart(std::string application_id, std::string name, std::string program,
                     std::vector<std::string> arguments, std::optional<std::filesystem::path> folder)
    : application_id_(std::move(application_id)),
      name_(std::move(name)),
      program_(std::move(program)),
      arguments_(std::move(arguments)),
      folder_(std::move(folder)) {}

// Writes `path` only on success; on an invalid identifier or an unknown folder it returns the
// message and leaves `path` as it was.
std::optional<std::string> Autostart::entry_path(std::filesystem::path& path) const {
  // The identifier names a file in the folder: nothing that leaves it.
  if (application_id_.empty() || application_id_ == "." || application_id_ == ".." ||
      application_id_.find('/') != std::string::npos || application_id_.find('\0') != std::string::npos) {
    return "Invalid application identifier for the autostart entry: \"" + application_id_ + "\"";
  }
  std::filesystem::path folder;
  if (folder_) {
    folder = *folder_;
  } else {
    auto config = known_folder_roaming_app_data();
    if (!config) return std::string("Cannot determine the user's configuration folder");
    folder = *config / "autostart";
  }
  path = folder / (application_id_ + ".desktop");
  return std::nullopt;
}

// Exec holds the program, then each argument, each one quoted and separated by single spaces. For
// example, /usr/bin/q with the argument --tray gives "/usr/bin/q" "--tray".
std::string Autostart::entry_text() const {
  std::string exec = desktop_exec_argument(program_);
  for (const auto& a : arguments_) exec += " " + desktop_exec_argument(a);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.0\n"
         "Name=" +
         value_text(name_) +
         "\n"
         "Exec=" +
         exec +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

// Only real I/O failures return a message. An odd entry goes through `ignore`, which leaves its
// note in *ignored when given and returns success with enabled still false.
std::optional<std::string> Autostart::is_enabled(bool& enabled, std::string* ignored) const {
  enabled = false;
  std::filesystem::path path;
  if (auto err = entry_path(path)) return err;
  auto ignore = [&](std::string_view what) -> std::optional<std::string> {
    if (ignored != nullptr) *ignored = path.string() + " " + std::string(what) + "; the entry counts as not in force";
    return std::nullopt;
  };
  // A link is followed, as the desktop session follows it. Only a regular file
  // is opened, and never so that it waits (a pipe without a writer, a
  // device); what was opened is checked again, since the link may have
  // changed in between.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // ENOTDIR means some component of the path is not a directory, so there is no entry.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;  // no entry, or a link to none
    if (errno == ELOOP) return ignore("is a loop of symbolic links");
    return "Failed to read " + path.string() + ": " + reason(errno);
  }
  if (!S_ISREG(st.st_mode)) return ignore("is not a regular file");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    if (errno == ELOOP) return ignore("is a loop of symbolic links");
    if (errno == ENXIO) return ignore("is not a regular file");  // a socket
    return "Failed to read " + path.string() + ": " + reason(errno);
  }
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return "Failed to read " + path.string() + ": " + reason(err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return ignore("is not a regular file");
  }
  std::string text;
  char buf[4096];
  // At most kMaxEntryBytes are read; a Hidden key placed beyond that limit is not seen.
  while (text.size() < kMaxEntryBytes) {
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxEntryBytes - text.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return "Failed to read " + path.string() + ": " + reason(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  std::istringstream in(text);
  // Any entry that is not marked hidden counts, including an empty file.
  enabled = !marked_hidden(in);
  return std::nullopt;
}

std::optional<std::string> Autostart::enable() const {
  std::filesystem::path path;
  if (auto err = entry_path(path)) return err;
  // Checked before any folder is created, so a refusal changes nothing on disk.
  if (program_.empty()) return std::string("Cannot determine the program's own path");
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return "Failed to create " + path.parent_path().string() + ": " + ec.message();
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  // The temporary file is removed on failure, so no partial entry is left behind.
  if (auto err = write_new_file(tmp, entry_text())) {
    ::unlink(tmp.c_str());
    return err;
  }
  // rename within the same folder replaces the entry in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return "Failed to replace " + path.string() + ": " + reason(err);
  }
  return std::nullopt;
}

std::optional<std::string> Autostart::disable() const {
  std::filesystem::path path;
  if (auto err = entry_path(path)) return err;
  // ENOENT and ENOTDIR both mean there is no entry, so disabling twice succeeds.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return "Failed to remove " + path.string() + ": " + reason(errno);
  }
  return std::nullopt;
}

}  // namespace qorvane::platform
