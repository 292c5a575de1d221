#pragma once
// `connect [SERVER_ID]` and `disconnect`.

#include <optional>
#include <string>

#include "cli/panel.hpp"
#include "commands/command.hpp"

namespace qorvane::cli {

CommandTask run_connect(ClientServiceClient& client, std::optional<std::string> server_id);
CommandTask run_disconnect(ClientServiceClient& client);

Panel connection_details_panel(const client::v1::ConnectVpnResponse& response);
void print_connection_details(const client::v1::ConnectVpnResponse& response);

// Whether a failed connect means that nobody is signed in; may ask the daemon once.
boost::asio::awaitable<bool> needs_login_hint(ClientServiceClient& client, const rpc::Status& status);

}  // namespace qorvane::cli
