#pragma once
// The desktop program's daemon exchanges, one per command: each opens a
// daemon connection of its own (open_daemon_client), makes its ClientService
// calls one after the other without time limit or retry, converts the replies
// into view records and a failed call's status into an AppError, and drops
// the connection before it returns. Nothing is logged.

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>
#include <vector>

#include "commands/args.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/gui/views.hpp"
#include "qorvane/sdk/app_error.hpp"

namespace qorvane::gui::client {

template <class T>
using Outcome = boost::asio::awaitable<common::Result<T, sdk::AppError>>;

// Status, GetAuthStatus, GetKillSwitchStatus, then GetAccountInfo for a
// signed-in user (its failure only leaves `account` null).
Outcome<Overview> get_overview();

// ListServers for the trimmed region (none and blank: every region).
Outcome<std::vector<ServerView>> list_servers(std::optional<std::string> region);

// Login with the trimmed user name and the password as given. Every copy of
// the password this layer holds is overwritten once the request is encoded.
Outcome<LoginResultView> login(Secret username, Secret password);

// ConnectVpn for the trimmed server identifier (none and blank: no choice).
Outcome<ConnectResultView> connect(std::optional<std::string> server_id);

Outcome<void> disconnect();
Outcome<void> logout();

// SetKillSwitch with both values unchanged; the view shows the daemon's reply.
Outcome<KillSwitchView> set_kill_switch(bool enabled, bool allow_lan);

}  // namespace qorvane::gui::client
