#pragma once
// The two one-shot modes of the command line: clear the managed firewall
// rules, or apply the early-boot policy; each then ends the process.

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/config.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::app {

// Removes every managed firewall object ("Managed firewall rules cleared"),
// unless a daemon serves on the pipe of the configuration `args` names. On
// Linux it then clears what a daemon that ended while connected left, as the
// next start would: the resolver file it kept comes back, its tunnel's
// interface, socket and routes go.
boost::asio::awaitable<common::Status> run_clear_firewall(const common::config::ConfigArgs& args);

// Blocks everything but what the early-boot policy allows, unless the kill
// switch is disabled (settings.json first, else the configuration's choice).
// Before that, the gateway's host names of `daemon_config` that have no
// proved address are looked up (at most kLookUpBeforeBlocking) and their
// answers offered in the address book's file: the daemon that starts under
// this table lets them through.
boost::asio::awaitable<common::Status> apply_early_boot_firewall(const common::config::ClientConfig& config,
                                                                 const common::config::ClientdConfig& daemon_config);

}  // namespace qorvane::clientd::app
