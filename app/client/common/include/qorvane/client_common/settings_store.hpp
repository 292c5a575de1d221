#pragma once
// The settings store: the user's kill-switch choice in settings.json.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::client_common {

class PathSequence;

struct KillSwitchSettings {
  bool enabled = true;
  bool allow_lan = false;

  friend bool operator==(const KillSwitchSettings&, const KillSwitchSettings&) = default;
};

struct DaemonSettings {
  KillSwitchSettings killswitch;

  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

// The exact text the store writes.
std::string to_json(const DaemonSettings& settings);

// Reads the text of a settings file: an absent "killswitch" takes the
// defaults, a "killswitch" object must carry both keys.
common::Result<DaemonSettings> daemon_settings_from_json(std::string_view text);

class SettingsStore {
 public:
  // A store of the file `path` (normally settings_path()); the asynchronous
  // operations run their file work on `pool`, which must outlive every
  // operation started on it.
  explicit SettingsStore(std::filesystem::path path);
  SettingsStore(std::filesystem::path path, boost::asio::thread_pool& pool);

  const std::filesystem::path& path() const { return path_; }

  // None when there is no file. Errors: "Failed to read settings file",
  // "Failed to parse settings file".
  boost::asio::awaitable<common::Result<std::optional<DaemonSettings>>> load() const;

  // Replaces the file atomically. Errors: the bare system error when the
  // folder cannot be created, "Failed to write settings file", "Failed to
  // replace settings file". Like every change of the file, it takes its place
  // in the file's line at the call and runs whether or not it is awaited.
  boost::asio::awaitable<common::Status> save(DaemonSettings settings) const;

  // Loads (defaults when there is no file), applies `change`, saves. A file
  // that cannot be read or parsed ends the update with that error and is
  // left as it is. Updates and saves of one file run one after another, in
  // call order, so no update is lost to another running at the same time.
  // `change` runs on a pool thread.
  boost::asio::awaitable<common::Status> update(std::function<void(DaemonSettings&)> change) const;

  // The synchronous forms, on the calling thread.
  common::Result<std::optional<DaemonSettings>> load_sync() const;
  common::Status save_sync(const DaemonSettings& settings) const;
  common::Status update_sync(const std::function<void(DaemonSettings&)>& change) const;

  // The early-boot read, with no store object: read failures come back as the
  // bare system error (bytes that are not UTF-8 as the invalid-data error);
  // parse failures as "Failed to parse settings file".
  static common::Result<std::optional<DaemonSettings>> load_blocking(const std::filesystem::path& path);

 private:
  std::filesystem::path path_;
  boost::asio::thread_pool* pool_ = nullptr;
  std::shared_ptr<PathSequence> sequence_;
};

}  // namespace qorvane::client_common
