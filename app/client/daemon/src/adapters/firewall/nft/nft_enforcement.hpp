#pragma once
// The Linux backend of the kill switch: every commit of the filtering engine
// is rendered as the nftables table "inet qorvane" and applied as one atomic
// batch inside the commit; a batch that nftables refuses fails the commit and
// leaves the table in force as it was.
//
// Every table admits the daemon's own provider traffic (see nft_ruleset.hpp)
// once admit_own_traffic named its mark: its DNS queries to the system's
// resolvers, read at each commit, and its connections to the gateway's ports;
// and its exceptions by address (admits_own_traffic_only) admit the daemon's
// own marked sockets and nothing else.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::clientd::adapters::firewall::nft {

// Hooks the renderer into the engine's commits and renders the committed
// objects once (daemon start-up and the one-shot modes).
common::Status enable_nft_enforcement();

// Whether the table is in the kernel now.
bool nft_table_present();

// What every table from now on admits of the daemon's own traffic: sockets
// of the daemon's user with `mark`, to the system's resolvers (port 53) and
// to `gateway_ports` (TCP). Once at start, before enable_nft_enforcement.
void admit_own_traffic(platform::SocketMark mark, std::vector<std::uint16_t> gateway_ports);

// Replaces the resolvers the table in force admits the daemon's queries to
// by `resolvers` (addresses as platform::upstream_resolvers gives them), in
// one atomic batch that changes nothing else and cuts no flow; the next
// commits admit the resolvers read then. Does nothing when the list is the
// one in force, when no table is in force, and without admit_own_traffic (the
// stand-ins). Safe from any thread.
common::Status admit_own_resolvers(const std::vector<std::string>& resolvers);

// Admits the daemon's own connections to TCP `port` too (a chosen server's
// API port), in the table in force (one element added to its set of gateway
// ports, nothing else changed) and in every later one, for as long as the
// lease it yields is held: when the last lease of a port goes, the port
// leaves the set (the table in force and the later ones) as it came. A port
// of admit_own_traffic stays whatever happens, and needs no lease (none
// yielded); so without admit_own_traffic (the stand-ins). At most
// kMaxOwnGatewayPorts ports are admitted at once, past that an error.
inline constexpr std::size_t kMaxOwnGatewayPorts = 16;
using OwnPortLease = std::shared_ptr<void>;
common::Result<OwnPortLease> admit_own_gateway_port(std::uint16_t port);

// The permits every table lets through for the daemon's own marked sockets
// only: the exceptions by address and port (the gateway's, a named server's,
// the tunnel's endpoint), outbound permits at the bypass weight.
bool admits_own_traffic_only(const platform::wfp::Filter& filter);

// Removes the table, whatever the engine's state file holds (--clear-firewall);
// yields whether there was one.
common::Result<bool> remove_nft_table();

}  // namespace qorvane::clientd::adapters::firewall::nft
