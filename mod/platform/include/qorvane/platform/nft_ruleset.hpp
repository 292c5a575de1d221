#pragma once
// The filtering engine's committed objects as one nftables table of our own
// ("table inet qorvane"), and the libnftables batch that puts it in force.
//
// Mapping: each sublayer has a base chain at the output hook (connect layers)
// and one at the input hook (receive-accept layers); across base chains a
// drop is final and an accept is not, so a block in any sublayer wins, as in
// the engine. Inside a chain the filters come by weight, highest first, blocks
// before permits of the same weight: the first match decides; loopback
// permits go first (loopback DNS to the machine's own resolver passes). Every
// packet is checked against the table in force: one in a flow's original
// direction as a new packet, a reply against the filters of the hook where
// its flow began, on the flow's conntrack tuple (chains "<chain>_flows"). So
// a commit cuts every flow that the new filters would not admit, whichever
// side sends, and flows they admit go on untouched. Outbound blocks answer
// at once (TCP reset, ICMP administratively prohibited); inbound blocks and
// replies of refused flows drop. Interfaces are matched by name, never by
// index. Filters with the boot-time flag stay out: the engine drops them
// once it is up.
//
// The daemon's own provider traffic (sockets carrying its own mark, see
// socket_mark.hpp) is admitted at the top of every base chain, before any
// block, in every table: its DNS queries (UDP and TCP port 53) to the
// resolvers of the sets own_resolvers4/own_resolvers6 and its TCP connections
// to the gateway's ports (the set own_gateway_ports), and their answers. An outbound packet is matched by
// its own mark (`meta mark`) and the user of its socket (`meta skuid`, the
// daemon's), and gives its flow the mark bits (`ct mark`); an
// inbound one passes when the local socket it is for carries the mark
// (`socket mark`: also for a flow begun before any table, whichever packet
// conntrack saw first) or, over TCP and without SYN, its flow does (`ct mark`:
// the last segments for a socket gone to TIME_WAIT; a datagram's flow outlives
// its socket, whose port another process may hold by then). Nothing else
// carries the mark's identity: no other protocol or port, no other resolver.
// The permits OwnTraffic::own_only names admit the daemon's marked sockets
// alone, in the same way, and stand with the own rules at the top of each
// base chain, on the packet both ways (outbound by its mark, inbound from the
// permit's address and port by the socket's), before a flow's direction is
// asked: a flow that began before any table passes whichever packet
// conntrack took for its first.
//
// What cannot be expressed: a permit with a condition the table cannot hold
// (an unknown flag, an interface that no longer exists) is left out, so less
// passes; such a condition of a block is dropped, so more is blocked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::platform::nft {

inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "qorvane";

// The interface name of a LUID, or none when no interface has it now.
using InterfaceNameOf = std::function<std::optional<std::string>(std::uint64_t luid)>;

// The machine's interface whose index the LUID holds (see ip_helper.hpp).
std::optional<std::string> machine_interface_name(std::uint64_t luid);

// What the table admits of the daemon's own traffic.
struct OwnTraffic {
  SocketMark mark;
  // The user the daemon runs as: only its sockets' packets go out as its own
  // (a program of another user holding CAP_NET_RAW, such as one with that file
  // capability, can mark its sockets too). None: any user's marked packets.
  std::optional<std::uint32_t> owner_uid;
  // Resolver addresses (IPv4 and IPv6 texts, a zone suffix allowed); texts
  // that are no address are left out.
  std::vector<std::string> resolvers;
  // The gateway's TCP ports.
  std::vector<std::uint16_t> gateway_ports;
  // Outbound permits that admit the daemon's own traffic only (exceptions by
  // address and port: the gateway's, a server's, the tunnel's endpoint): their
  // packets must carry the mark from a socket of owner_uid, their answers be
  // for a socket with the mark (or, over TCP, a segment without SYN of a flow
  // with it). None: permits admit every process.
  std::function<bool(const wfp::Filter&)> own_only;
};

inline constexpr const char* kOwnResolversV4 = "own_resolvers4";
inline constexpr const char* kOwnResolversV6 = "own_resolvers6";
inline constexpr const char* kOwnGatewayPorts = "own_gateway_ports";

// The batch that replaces the table by the rules of `objects`, with the
// daemon's own traffic admitted when `own` is given; with no rule to render
// it removes the table (then nothing needs admitting).
std::string render_batch(const wfp::ObjectSet& objects, const InterfaceNameOf& name_of,
                         const std::optional<OwnTraffic>& own = std::nullopt);

// The batch that replaces the elements of the resolver sets of the table in
// force by `resolvers`, and changes nothing else (no flow is cut). It fails
// when there is no table.
std::string own_resolvers_batch(const std::vector<std::string>& resolvers);

// The batch that adds `port` to the gateway ports of the table in force (a
// port there already is no error); it fails when there is no table.
std::string own_gateway_port_batch(std::uint16_t port);

// The batch that takes `port` out of the gateway ports of the table in force
// (nothing else changed); it fails when the table or the port is not there.
std::string own_gateway_port_removal_batch(std::uint16_t port);

// `resolvers` as the sets hold them: canonical texts, zones dropped, repeats
// and texts that are no address left out; IPv4 first, then IPv6.
std::vector<std::string> own_resolver_elements(const std::vector<std::string>& resolvers);

// The batch that removes the table (also when there is none).
std::string remove_batch();

// The shared library the batches go through, opened at the first use (only
// the Linux backend loads it and its libraries).
inline constexpr const char* kLibrary = "libnftables.so.1";

// Opens kLibrary if it is not open yet: none when it can be used, else why
// not (not installed, a symbol missing).
std::optional<std::string> load_library();

// Runs a batch through libnftables as one transaction: all of it or nothing.
// None on success, else nftables' error text (or why the library cannot be
// used).
std::optional<std::string> run_batch(const std::string& batch);

}  // namespace qorvane::platform::nft
