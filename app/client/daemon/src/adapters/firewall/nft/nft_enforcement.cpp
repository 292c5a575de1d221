#include "adapters/firewall/nft/nft_enforcement.hpp"

#include <fmt/format.h>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/nft_ruleset.hpp"
#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::clientd::adapters::firewall::nft {
namespace {

namespace engine = ::qorvane::platform::wfp;
namespace ruleset = ::qorvane::platform::nft;

constexpr std::string_view kLog = "qorvane_clientd::adapters::firewall::nft";

engine::Status enforce(const engine::ObjectSet& objects) {
  const std::string batch = ruleset::render_batch(objects, ruleset::machine_interface_name);
  if (auto failed = ruleset::run_batch(batch)) {
    log::error(kLog, "nftables refused the kill-switch table: {}", *failed);
    return engine::kEnforcementFailure;
  }
  log::debug(kLog, "nftables table {} {} in force ({} filters)", ruleset::kTableFamily, ruleset::kTableName,
             objects.filters.size());
  return engine::kSuccess;
}

}  // namespace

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

common::Result<bool> remove_nft_table() {
  const bool there = nft_table_present();
  if (auto failed = ruleset::run_batch(ruleset::remove_batch())) {
    return common::Error(fmt::format("remove nftables table: {}", *failed));
  }
  if (there) log::info(kLog, "nftables table {} {} removed", ruleset::kTableFamily, ruleset::kTableName);
  return there;
}

}  // namespace qorvane::clientd::adapters::firewall::nft
