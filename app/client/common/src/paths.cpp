/*
 * Derives the client's data file paths under the platform's program data folder, the temporary
 * sibling used for atomic replacement, and the socket paths.
 */
#include "qorvane/client_common/paths.hpp"

#include "qorvane/platform/known_folders.hpp"

namespace qorvane::client_common {

std::filesystem::path data_dir() {
  // operator/ adds a separator only when the base does not already end with one.
  return platform::program_data_dir() / "qorvane";
}

std::filesystem::path tokens_path() { return data_dir() / "tokens.json"; }

std::filesystem::path settings_path() { return data_dir() / "settings.json"; }

std::filesystem::path tmp_path(const std::filesystem::path& path) {
  std::filesystem::path out = path;
  // Appends to the name, so "tokens.json" becomes "tokens.json.tmp" in the same folder.
  out += ".tmp";
  return out;
}

std::string default_socket_path() { return std::string(kDefaultSocketPath); }

std::string resolve_socket_path(const std::optional<std::string>& configured) {
  // A configured path, even an empty one, wins over the default.
  if (configured) return *configured;
  return default_socket_path();
}

std::string admin_socket_path(std::string_view pipe_path) { return std::string(pipe_path) + ".admin"; }

}  // namespace qorvane::client_common
