#pragma once
// The private folder the tray's picture is written to, where the desktop's
// tray host reads it.
//
// With XDG_RUNTIME_DIR set it is $XDG_RUNTIME_DIR/<identifier> (mode 0700),
// kept between runs. Without it, every run makes its own folder
// <temporary folder>/<identifier>-XXXXXX holding a file "owner" with the
// process's id and start time, which the run keeps locked (flock) while it
// lives; the run removes the folder when it ends, and a start removes the
// folders of this user whose owner file is not locked and whose process is
// gone. The lock holds across PID namespaces, where the id would name another
// process or none.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qorvane/common/error.hpp"

namespace qorvane::gui {

// An error of a failed system call: `what`, then the text of errno.
common::Error errno_error(const std::string& what);

// The name of the owner file inside a temporary folder.
inline constexpr std::string_view kOwnerFile = "owner";
// The name it is written under, locked, before it takes its own.
inline constexpr std::string_view kOwnerDraft = "owner.new";
// A temporary folder without an owner file younger than this may be one that
// another start has just made.
inline constexpr std::chrono::seconds kOwnerlessGrace{60};

class TrayFolder {
 public:
  // The runtime folder when XDG_RUNTIME_DIR is an absolute path, else a fresh
  // temporary folder (after removing stale ones of this user).
  static common::Result<TrayFolder> make(const std::string& identifier);

  TrayFolder(TrayFolder&& other) noexcept;
  TrayFolder& operator=(TrayFolder&&) = delete;
  ~TrayFolder();

  const std::filesystem::path& path() const noexcept { return path_; }
  // Whether the folder is this run's own and goes when it ends.
  bool temporary() const noexcept { return temporary_; }
  // Removes a temporary folder now (also done by the destructor).
  void remove() noexcept;

 private:
  TrayFolder(std::filesystem::path path, bool temporary) : path_(std::move(path)), temporary_(temporary) {}
  std::filesystem::path path_;
  bool temporary_ = false;
  // The open owner file of a temporary folder, whose lock says that this run lives.
  int owner_fd_ = -1;
};

// The start time of process `pid` in clock ticks since boot (field 22 of
// /proc/<pid>/stat); empty when there is no such process.
std::optional<unsigned long long> process_start_time(pid_t pid);

// Removes the folders <temp>/<identifier>-XXXXXX that are real folders (no
// links), belong to this user, and whose owner file is not locked and names a
// process that is gone (or that have no owner file, or one naming no process,
// and are older than kOwnerlessGrace). Returns how many it removed.
int remove_stale_tray_folders(const std::filesystem::path& temp, std::string_view identifier);

// Removes the files in folder `name` of the folder open as `parent_fd`, then
// the folder itself, without following any link. False when something stayed.
bool remove_private_folder(int parent_fd, const std::string& name);

}  // namespace qorvane::gui
