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
// What cannot be expressed: a permit with a condition the table cannot hold
// (an unknown flag, an interface that no longer exists) is left out, so less
// passes; such a condition of a block is dropped, so more is blocked.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::platform::nft {

inline constexpr const char* kTableFamily = "inet";
inline constexpr const char* kTableName = "qorvane";

// The interface name of a LUID, or none when no interface has it now.
using InterfaceNameOf = std::function<std::optional<std::string>(std::uint64_t luid)>;

// The machine's interface whose index the LUID holds (see ip_helper.hpp).
std::optional<std::string> machine_interface_name(std::uint64_t luid);

// The batch that replaces the table by the rules of `objects`; with no rule
// to render it removes the table.
std::string render_batch(const wfp::ObjectSet& objects, const InterfaceNameOf& name_of);

// The batch that removes the table (also when there is none).
std::string remove_batch();

// Runs a batch through libnftables as one transaction: all of it or nothing.
// None on success, else nftables' error text.
std::optional<std::string> run_batch(const std::string& batch);

}  // namespace qorvane::platform::nft
