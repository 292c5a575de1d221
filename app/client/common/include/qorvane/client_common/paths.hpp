#pragma once
// Where the daemon keeps its data files and where the local control pipe lives.
// Nothing here touches the disk; the only outside input is PROGRAMDATA.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "qorvane/common/config.hpp"

namespace qorvane::client_common {

// The daemon's pipe when nothing else is configured (24 characters).
using common::kDefaultSocketPath;

// The machine-wide program-data folder joined with "qorvane". Read afresh on
// every call, so a changed environment is seen by the next call.
std::filesystem::path data_dir();

// data_dir() joined with "tokens.json" / "settings.json".
std::filesystem::path tokens_path();
std::filesystem::path settings_path();

// The same path with ".tmp" appended to its last component (tokens.json -> tokens.json.tmp).
std::filesystem::path tmp_path(const std::filesystem::path& path);

// kDefaultSocketPath as an owned text.
std::string default_socket_path();

// The configured pipe path unchanged when one is given (an empty text stays
// empty), else the default.
std::string resolve_socket_path(const std::optional<std::string>& configured);

// The administrators' pipe that the daemon serves beside the pipe `pipe_path`:
// the same name with ".admin" appended (`\\.\pipe\qorvane\clientd.admin`
// beside the default). Only the administrators and the system may open it.
std::string admin_socket_path(std::string_view pipe_path);

}  // namespace qorvane::client_common
