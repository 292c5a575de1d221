#pragma once
// `servers [--region REGION]`: the server table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cli/panel.hpp"
#include "commands/command.hpp"

namespace qorvane::cli {

CommandTask run_servers(ClientServiceClient& client, std::optional<std::string> region);

// The coloured status marker and the coloured capacity percentage.
std::string format_server_status(const std::string& status);
std::string format_capacity(std::uint32_t capacity);

Panel servers_panel(const std::vector<client::v1::Server>& servers, const std::optional<std::string>& region);
void print_servers(const std::vector<client::v1::Server>& servers, const std::optional<std::string>& region);

}  // namespace qorvane::cli
