/*
 * Manages the daemon's clientd.toml. It finds the file under program data and writes a default
 * text when nothing is at the path. It loads ClientConfig from that file alone, with the
 * environment on top, and warns when another config file the daemon reads carries a [killswitch]
 * table. The default text uses the kill-switch values in force without a file, so a written file
 * agrees with any environment overrides. Failures here only log at warn and never stop the daemon.
 */
#include "daemon/app/daemon_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qorvane/client_common/paths.hpp"
#include "qorvane/common/config_value.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd";

// The kill-switch defaults in force without a clientd.toml: the built-in
// ones, and the environment's on top. A value the environment gets wrong
// leaves the built-in one here (the daemon's own load then reports it).
common::config::KillSwitchConfig killswitch_without_file() {
  // A failed environment load, a missing killswitch table or a record that does not convert each
  // gives the default-constructed KillSwitchConfig.
  auto env = common::config::load_environment_layer("clientd");
  if (!env.ok()) return {};
  const common::config::Value* table = env.value().at({"killswitch"});
  if (table == nullptr) return {};
  auto record = common::config::from_value<common::config::KillSwitchConfig>(*table);
  return record.ok() ? record.value() : common::config::KillSwitchConfig{};
}
}  // namespace

std::filesystem::path client_config_path() {
  return platform::program_data_dir() / "qorvane" / "clientd.toml";
}

std::string client_config_text(const common::config::KillSwitchConfig& killswitch) {
  // Everything before the first "enabled = " is kept: the socket_path line and the [killswitch]
  // header. The two kill-switch keys are then written again from `killswitch`.
  std::string text(DEFAULT_CLIENT_CONFIG.substr(0, DEFAULT_CLIENT_CONFIG.find("enabled = ")));
  text += killswitch.enabled ? "enabled = true\n" : "enabled = false\n";
  text += killswitch.allow_lan ? "allow_lan = true\n" : "allow_lan = false\n";
  return text;
}

void ensure_default_client_config(const std::filesystem::path& path) {
  struct stat st {};
  // If stat succeeds on any entry, file or folder, the path is left untouched, so O_TRUNC below
  // only runs where stat found nothing.
  if (::stat(path.c_str(), &st) == 0) return;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    // A failed folder creation only warns; the open below is still tried and reports its own
    // failure.
    if (ec) log::warn(kLog, "Failed to create config dir {}: {}", path.parent_path().string(), ec.message());
  }
  // The mode 0644 lets the owner write and everyone read; O_CLOEXEC keeps the descriptor out of
  // child processes.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::warn(kLog, "Failed to write client config {}: {}", path.string(), std::error_code(errno, std::system_category()).message());
    return;
  }
  const std::string text = client_config_text(killswitch_without_file());
  std::string_view rest = text;
  // Short writes are handled by advancing past the bytes written, and EINTR retries the same
  // bytes. A zero-byte write is reported as EIO because errno is not set then. After a failure,
  // whatever was already written stays in the file.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      log::warn(kLog, "Failed to write client config {}: {}", path.string(),
                std::error_code(n < 0 ? errno : EIO, std::system_category()).message());
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
}

// The explicit path together with skip_system_config means only that file and the "clientd"
// environment layer feed the result.
common::Result<common::config::ClientConfig> load_client_config(const std::filesystem::path& path) {
  common::config::ConfigArgs args;
  args.config = path.string();
  args.skip_system_config = true;
  return common::config::load_config<common::config::ClientConfig>("clientd", args);
}

bool warn_ignored_killswitch_table(const common::config::ConfigArgs& args, const std::filesystem::path& client_path,
                                   const platform::KnownFolders& folders) {
  std::filesystem::path other;
  // The file checked is the --config one when given, else the user's config path; with no
  // resolvable user path there is nothing to warn about.
  if (args.config) {
    other = *args.config;
  } else if (auto user = common::config::user_config_path("clientd", folders); user.ok()) {
    other = std::move(user).value();
  } else {
    return false;
  }
  std::error_code ec;
  // There is no warning for a missing or non-regular file, or for one that is the same file as
  // client_path (equivalent compares the files themselves, not how their paths are spelled).
  if (!std::filesystem::is_regular_file(other, ec) || std::filesystem::equivalent(other, client_path, ec)) return false;
  // That file alone; the environment's keys, which do count, are told apart by their origin.
  common::config::ConfigArgs alone;
  alone.config = other.string();
  alone.skip_system_config = true;
  auto tree = common::config::load_config_tree("clientd", alone, folders);
  if (!tree.ok()) return false;  // the daemon's own load reports it
  const common::config::Value* table = tree.value().at({"killswitch"});
  if (table == nullptr || !table->is_table()) return false;
  bool from_file = false;
  // It warns only when at least one key of the table comes from the file itself; keys whose origin
  // is the environment are honoured and so are not grounds for a warning.
  for (const auto& entry : table->as_table()) from_file = from_file || entry.value.origin() != "the environment";
  if (!from_file) return false;
  log::warn(kLog,
            "The [killswitch] section of {} is not read: the kill switch's defaults come from {} (and "
            "QORVANE_CLIENTD__KILLSWITCH__* variables), and a choice stored in {} wins over them",
            other.string(), client_path.string(), client_common::settings_path().string());
  return true;
}

}  // namespace qorvane::clientd::app
