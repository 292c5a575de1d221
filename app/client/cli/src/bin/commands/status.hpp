#pragma once
// `status`: the daemon, connection and account panel.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "cli/panel.hpp"
#include "commands/command.hpp"

namespace qorvane::cli {

CommandTask run_status(ClientServiceClient& client);

// "{d}d {h}h {m}m {s}s", shortened below a day, an hour and a minute.
std::string format_duration(std::int64_t seconds);
// The styled marker and the label of a connection state number.
std::pair<std::string, std::string> format_connection_state(std::int32_t state);

Panel status_panel(const client::v1::StatusResponse& status, const client::v1::GetAuthStatusResponse& auth,
                   const std::optional<client::v1::GetAccountInfoResponse>& account);
void print_status(const client::v1::StatusResponse& status, const client::v1::GetAuthStatusResponse& auth,
                  const std::optional<client::v1::GetAccountInfoResponse>& account);

}  // namespace qorvane::cli
