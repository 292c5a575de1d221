#include "daemon/app/daemon_config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/known_folders.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd";
}

std::filesystem::path client_config_path() {
  return platform::program_data_dir() / "qorvane" / "clientd.toml";
}

void ensure_default_client_config(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return;
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) log::warn(kLog, "Failed to create config dir {}: {}", path.parent_path().string(), ec.message());
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    log::warn(kLog, "Failed to write client config {}: {}", path.string(), std::error_code(errno, std::system_category()).message());
    return;
  }
  std::string_view rest = DEFAULT_CLIENT_CONFIG;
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

common::Result<common::config::ClientConfig> load_client_config(const std::filesystem::path& path) {
  common::config::ConfigArgs args;
  args.config = path.string();
  args.skip_system_config = true;
  return common::config::load_config<common::config::ClientConfig>("clientd", args);
}

}  // namespace qorvane::clientd::app
