#pragma once
// The daemon's own configuration file clientd.toml: where it lies, the text
// written when it is missing, and reading the kill-switch defaults from it.

#include <filesystem>
#include <string>
#include <string_view>

#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/platform/known_folders.hpp"

namespace qorvane::clientd::app {

// What a missing clientd.toml is created with when nothing else is set (93 bytes).
inline constexpr std::string_view DEFAULT_CLIENT_CONFIG =
    "socket_path = \"\\\\\\\\.\\\\pipe\\\\qorvane\\\\clientd\"\n"
    "\n"
    "[killswitch]\n"
    "enabled = true\n"
    "allow_lan = false\n";

// <program data>/qorvane/clientd.toml. The program-data folder is
// PROGRAMDATA, or this platform's default when it is unset or empty, so the
// path is never relative to whatever folder the daemon was started in.
std::filesystem::path client_config_path();

// The text of clientd.toml with the kill-switch defaults `killswitch`
// (DEFAULT_CLIENT_CONFIG for the built-in ones).
std::string client_config_text(const common::config::KillSwitchConfig& killswitch);

// Writes clientd.toml at `path` when nothing (file or folder) is there, with
// the kill-switch defaults in force: the built-in ones with the environment's
// QORVANE_CLIENTD__KILLSWITCH__* on top, so that the file never contradicts
// them. Failures are logged at warn and otherwise ignored.
void ensure_default_client_config(const std::filesystem::path& path);

// ClientConfig from `path` alone (no system file), with the environment of
// component "clientd" on top.
common::Result<common::config::ClientConfig> load_client_config(const std::filesystem::path& path);

// The kill switch's defaults come from `client_path` (and the environment)
// only: a [killswitch] table in the other file that `args` has the daemon
// read (the --config file, or else the user's own file) is ignored. Warns
// once, naming both files, when there is one; yields whether it warned.
bool warn_ignored_killswitch_table(const common::config::ConfigArgs& args, const std::filesystem::path& client_path,
                                   const platform::KnownFolders& folders = platform::KnownFolders::system());

}  // namespace qorvane::clientd::app
