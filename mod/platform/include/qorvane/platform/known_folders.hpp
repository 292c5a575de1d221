#pragma once
// Known folders and the environment lookups behind them.
//
// On Windows these come from the environment and SHGetKnownFolderPath; this
// build answers the same questions from the Linux environment:
//   program data    PROGRAMDATA, else /etc
//   user profile    HOME, else the password database
//   roaming appdata XDG_CONFIG_HOME, else <profile>/.config
// An empty variable counts as unset everywhere. (USERPROFILE and APPDATA are
// read by the callers themselves, before they fall back on these lookups.)

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qorvane::platform {

// The value of an environment variable; nullopt when unset. (Empty stays empty.)
std::optional<std::string> env_var(const char* name);

// The value of an environment variable when it is set and not empty.
std::optional<std::string> env_var_nonempty(const char* name);

// The machine-wide program-data folder (never empty, always absolute on this platform
// unless PROGRAMDATA itself names a relative folder).
std::filesystem::path program_data_dir();

// The known folder of the user's profile; nullopt when it cannot be determined.
std::optional<std::filesystem::path> known_folder_profile();

// The known folder of the user's roaming application data; nullopt when it cannot be determined.
std::optional<std::filesystem::path> known_folder_roaming_app_data();

// The two per-user known-folder lookups as a replaceable pair, so that code that
// locates per-user files can be run against folders of the caller's choosing.
struct KnownFolders {
  std::function<std::optional<std::filesystem::path>()> profile;
  std::function<std::optional<std::filesystem::path>()> roaming_app_data;

  // The lookups of this machine: known_folder_profile and known_folder_roaming_app_data.
  static KnownFolders system();
};

}  // namespace qorvane::platform
