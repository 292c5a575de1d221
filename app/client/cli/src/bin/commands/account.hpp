#pragma once
// `account login [--username NAME]` and `account logout`.

#include <optional>
#include <string>

#include "cli/panel.hpp"
#include "commands/command.hpp"

namespace qorvane::cli {

CommandTask run_login(ClientServiceClient& client, std::optional<std::string> username);
CommandTask run_logout(ClientServiceClient& client);

// "  Email/ID: " on standard output, then one line of standard input, trimmed.
common::Result<std::string> prompt_username();
// "  Password: " on the terminal, then one line read from it with echo off.
common::Result<std::string> prompt_password();
// What a line read at the password prompt yields: without its line end, and
// only what follows the last Ctrl+U. Fails without a line feed at its end.
common::Result<std::string> password_from_line(std::string line);

void print_logging_in_as(const std::string& username);
Panel session_info_panel(const client::v1::LoginResponse& response);
void print_session_info(const client::v1::LoginResponse& response);

}  // namespace qorvane::cli
