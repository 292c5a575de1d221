#pragma once
// The command line of qorvane-client: the command tree and its records.

#include <optional>
#include <string>
#include <vector>

#include "qorvane/common/cli.hpp"
#include "qorvane/common/config.hpp"

namespace qorvane::cli {

enum class CommandKind {
  Status,
  Connect,
  Disconnect,
  KillswitchEnable,
  KillswitchDisable,
  KillswitchStatus,
  AccountLogin,
  AccountLogout,
  Servers,
};

struct Args {
  common::config::ConfigArgs config;
  CommandKind command = CommandKind::Status;
  std::optional<std::string> server_id;  // connect
  bool allow_lan = false;                // killswitch enable
  std::optional<std::string> username;   // account login
  std::optional<std::string> region;     // servers
};

inline constexpr std::string_view kCommandName = "qorvane-client";
inline constexpr std::string_view kVersion = "0.2.0";

common::cli::Command build_command();

// Parses `argv` (the program path first); help, version and argument errors
// come back as the parser's exit.
common::Result<Args, common::cli::Exit> parse_args(const std::vector<std::string>& argv);

}  // namespace qorvane::cli
