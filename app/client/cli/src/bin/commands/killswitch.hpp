#pragma once
// `killswitch enable|disable|status`: one call each, one marker line.

#include <string>

#include "commands/command.hpp"

namespace qorvane::cli {

// "Kill switch enabled (allow_lan=true)" / "Kill switch disabled".
std::string kill_switch_text(bool enabled, bool allow_lan);

CommandTask update_kill_switch(ClientServiceClient& client, bool enabled, bool allow_lan);
CommandTask run_kill_switch_status(ClientServiceClient& client);

}  // namespace qorvane::cli
