/*
 * Keeps one process-wide record of what the kill-switch table admits of the daemon's own traffic,
 * and turns it into nftables batches. enable_nft_enforcement installs enforce as the engine's
 * commit hook, so each commit renders the engine's objects together with that record and runs them
 * as one batch. Between commits, admit_own_resolvers and the port leases patch the table in force
 * with small batches. All of these share one mutex-guarded OwnState. The port and resolver updates
 * touch the kernel only while a table is in force.
 */
#include "adapters/firewall/nft/nft_enforcement.hpp"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "adapters/firewall/wfp/filter_plan.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/nft_ruleset.hpp"
#include "qorvane/platform/system_resolvers.hpp"
#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::clientd::adapters::firewall::nft {
namespace {

namespace engine = ::qorvane::platform::wfp;
namespace ruleset = ::qorvane::platform::nft;

constexpr std::string_view kLog = "qorvane_clientd::adapters::firewall::nft";

// What the tables admit of the daemon's own traffic, and what the table in
// force holds. Commits (under the engine's lock) and resolver updates take
// this lock, so an update never lands between a commit's render and its batch.
struct OwnState {
  std::mutex mutex;
  std::optional<ruleset::OwnTraffic> traffic;  // none: nothing admitted
  std::vector<std::uint16_t> fixed_ports;      // the gateway's, for good
  std::map<std::uint16_t, std::size_t> leases;  // other ports: their leases held
  // Cleared when a commit renders the removal batch, or when remove_nft_table finds a table. While
  // false, port leases change only this record and admit_own_resolvers does nothing.
  bool table_in_force = false;
  std::vector<std::string> resolvers_in_force;  // as the sets hold them
};

// A function-local static built on first use, so every caller in the process shares one state.
OwnState& own_state() {
  static OwnState state;
  return state;
}

// Joins entries with ", " for log lines: {"a", "b"} gives "a, b", and an empty list gives "none".
std::string list_texts(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ", ") + e;
  return out.empty() ? std::string("none") : out;
}

// The engine's commit hook. The resolvers are read afresh under the lock, so the rendered batch
// and resolvers_in_force describe the same list. When the batch is refused, nothing here changes
// and the failure status fails the commit.
engine::Status enforce(const engine::ObjectSet& objects) {
  OwnState& own = own_state();
  const std::lock_guard lock(own.mutex);
  if (own.traffic) own.traffic->resolvers = platform::upstream_resolvers();
  const std::string batch = ruleset::render_batch(objects, ruleset::machine_interface_name, own.traffic);
  if (auto failed = ruleset::run_batch(batch)) {
    log::error(kLog, "nftables refused the kill-switch table: {}", *failed);
    return engine::kEnforcementFailure;
  }
  // A render that comes out as the removal batch means the commit leaves no table, so later port
  // and resolver patches must not target one.
  own.table_in_force = batch != ruleset::remove_batch();
  if (own.traffic) {
    // Kept in element form, which is the form admit_own_resolvers compares against to skip a batch
    // that would change nothing.
    own.resolvers_in_force = ruleset::own_resolver_elements(own.traffic->resolvers);
    if (own.table_in_force) {
      log::debug(kLog, "The table admits the daemon's own DNS queries to {}", list_texts(own.resolvers_in_force));
    }
  }
  log::debug(kLog, "nftables table {} {} in force ({} filters)", ruleset::kTableFamily, ruleset::kTableName,
             objects.filters.size());
  return engine::kSuccess;
}

}  // namespace

// Clearing leases means a lease yielded before this call releases nothing when dropped, since its
// port is no longer counted. fixed_ports takes its copy before the vector is moved into the
// record.
void admit_own_traffic(platform::SocketMark mark, std::vector<std::uint16_t> gateway_ports) {
  OwnState& own = own_state();
  const std::lock_guard lock(own.mutex);
  // Only the daemon's own user's sockets: a program of another user that
  // holds CAP_NET_RAW (a file capability) can set a mark too.
  own.fixed_ports = gateway_ports;
  own.leases.clear();
  own.traffic = ruleset::OwnTraffic{mark, ::geteuid(), {}, std::move(gateway_ports), admits_own_traffic_only};
}

// Matches the bypass permits that build_filter_plan emits: an outbound connect layer, any action
// but block, and a weight equal to kWeightBypass. A weight not held as std::uint8_t never matches.
bool admits_own_traffic_only(const engine::Filter& filter) {
  const auto* weight = std::get_if<std::uint8_t>(&filter.weight);
  const bool outbound =
      filter.layer == engine::Layer::AleAuthConnectV4 || filter.layer == engine::Layer::AleAuthConnectV6;
  return outbound && filter.action != engine::Action::Block && weight != nullptr && *weight == wfp::kWeightBypass;
}

// When the batch is refused, neither the recorded resolvers nor resolvers_in_force change, so a
// retry with the same list runs the batch again.
common::Status admit_own_resolvers(const std::vector<std::string>& resolvers) {
  OwnState& own = own_state();
  const std::lock_guard lock(own.mutex);
  if (!own.traffic || !own.table_in_force) return {};
  std::vector<std::string> elements = ruleset::own_resolver_elements(resolvers);
  if (elements == own.resolvers_in_force) return {};
  if (auto failed = ruleset::run_batch(ruleset::own_resolvers_batch(resolvers))) {
    return common::Error(fmt::format("nftables refused the daemon's resolvers {}: {}", list_texts(elements), *failed));
  }
  log::info(kLog, "The kill switch now admits the daemon's own DNS queries to {} (before: {})", list_texts(elements),
            list_texts(own.resolvers_in_force));
  own.traffic->resolvers = resolvers;
  own.resolvers_in_force = std::move(elements);
  return {};
}

namespace {

// A lease of `port` ends: the port leaves the set when it was the last.
void release_own_gateway_port(std::uint16_t port) {
  // Runs from a lease's destructor and takes the state mutex, so the last lease of a port must not
  // be dropped while that mutex is held. The port leaves the record before the batch runs; if
  // nftables refuses, the table in force keeps the port until the next commit renders without it.
  OwnState& own = own_state();
  const std::lock_guard lock(own.mutex);
  auto held = own.leases.find(port);
  // Stops here for unknown ports (fixed ones, or leases cleared by admit_own_traffic) and for
  // ports other leases still hold: a count of 2 drops to 1 and returns.
  if (held == own.leases.end() || --held->second > 0) return;
  own.leases.erase(held);
  if (!own.traffic) return;
  auto& ports = own.traffic->gateway_ports;
  ports.erase(std::remove(ports.begin(), ports.end(), port), ports.end());
  if (own.table_in_force) {
    if (auto failed = ruleset::run_batch(ruleset::own_gateway_port_removal_batch(port))) {
      log::warn(kLog, "nftables refused to take port {} out of the daemon's own gateway ports: {}", port, *failed);
      return;
    }
  }
  log::info(kLog, "The kill switch no longer admits the daemon's own connections to port {}", port);
}

// Each call makes its own shared owner, and destroying it gives back one count, so the counts in
// leases match the lease objects alive.
OwnPortLease lease_of(std::uint16_t port) {
  struct Lease {
    std::uint16_t port;
    ~Lease() { release_own_gateway_port(port); }
  };
  return std::shared_ptr<Lease>(new Lease{port});
}

}  // namespace

common::Result<OwnPortLease> admit_own_gateway_port(std::uint16_t port) {
  OwnState& own = own_state();
  const std::lock_guard lock(own.mutex);
  // Without a record, and for fixed ports, the result is an empty lease, so dropping it does
  // nothing.
  if (!own.traffic) return OwnPortLease{};
  if (std::find(own.fixed_ports.begin(), own.fixed_ports.end(), port) != own.fixed_ports.end()) return OwnPortLease{};
  if (auto held = own.leases.find(port); held != own.leases.end()) {
    ++held->second;
    return lease_of(port);
  }
  auto& ports = own.traffic->gateway_ports;
  // The cap counts fixed ports too: with 2 fixed and 14 leased ports the size is 16, so a further
  // new port is refused. Another lease of an already leased port still succeeds above.
  if (ports.size() >= kMaxOwnGatewayPorts) {
    return common::Error(fmt::format("the kill switch admits the daemon's own connections to at most {} ports; {} is not one",
                                     kMaxOwnGatewayPorts, port));
  }
  // The kernel is patched first; if it refuses, nothing is recorded and no lease is returned.
  if (own.table_in_force) {
    if (auto failed = ruleset::run_batch(ruleset::own_gateway_port_batch(port))) {
      return common::Error(fmt::format("nftables refused the gateway port {}: {}", port, *failed));
    }
  }
  ports.push_back(port);
  own.leases.emplace(port, 1);
  log::info(kLog, "The kill switch now admits the daemon's own connections to port {}", port);
  return lease_of(port);
}

// The library must load before the hook is installed. The immediate enforce_committed renders what
// the engine already holds, and its status is shown in hex and in decimal.
common::Status enable_nft_enforcement() {
  if (auto missing = ruleset::load_library()) {
    return common::Error(*missing).context("The Linux backend cannot enforce the kill switch");
  }
  engine::set_commit_enforcer(enforce);
  if (const engine::Status st = engine::enforce_committed(); st != engine::kSuccess) {
    return common::Error(fmt::format("render committed filters as nftables table failed with status 0x{:08x} ({})", st, st));
  }
  return {};
}

bool nft_table_present() {
  // Listing fails only when there is no table (or no library, which the callers report).
  return !ruleset::run_batch(fmt::format("list table {} {}\n", ruleset::kTableFamily, ruleset::kTableName)).has_value();
}

// Presence is read before the removal so the result can say whether a table was there;
// table_in_force is cleared only in that case.
common::Result<bool> remove_nft_table() {
  const bool there = nft_table_present();
  if (auto failed = ruleset::run_batch(ruleset::remove_batch())) {
    return common::Error(fmt::format("remove nftables table: {}", *failed));
  }
  if (there) {
    const std::lock_guard lock(own_state().mutex);
    own_state().table_in_force = false;
    log::info(kLog, "nftables table {} {} removed", ruleset::kTableFamily, ruleset::kTableName);
  }
  return there;
}

}  // namespace qorvane::clientd::adapters::firewall::nft
