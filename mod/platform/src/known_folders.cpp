/*
 * Finds well-known folders from environment variables and falls back to the password database for
 * the home folder. An empty variable counts as unset. KnownFolders::system hands out the profile
 * and roaming application data lookups as its two functions.
 */
#include "qorvane/platform/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace qorvane::platform {

std::optional<std::string> env_var(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::string> env_var_nonempty(const char* name) {
  auto v = env_var(name);
  if (!v || v->empty()) return std::nullopt;
  return v;
}

std::filesystem::path program_data_dir() {
  if (auto v = env_var_nonempty("PROGRAMDATA")) return std::filesystem::path(*v);
  // Used when PROGRAMDATA is unset or empty.
  return std::filesystem::path("/etc");
}

std::optional<std::filesystem::path> known_folder_profile() {
  if (auto home = env_var_nonempty("HOME")) return std::filesystem::path(*home);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no limit; 16384 bytes are used then.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  // A return of 0 with found null means there is no entry for this user. An empty home folder also
  // gives nullopt.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> known_folder_roaming_app_data() {
  if (auto xdg = env_var_nonempty("XDG_CONFIG_HOME")) return std::filesystem::path(*xdg);
  // Falls back to <profile>/.config when XDG_CONFIG_HOME is unset or empty.
  if (auto home = known_folder_profile()) return *home / ".config";
  return std::nullopt;
}

}  // namespace qorvane::platform

namespace qorvane::platform {

KnownFolders KnownFolders::system() {
  return KnownFolders{known_folder_profile, known_folder_roaming_app_data};
}

}  // namespace qorvane::platform
