#pragma once
// The firewall adapter on the filtering engine: every apply and clear is one
// engine transaction that deletes everything the daemon manages (its 1024
// filter slots, its sublayer and its provider) and, for apply, writes the
// provider, the sublayer and the filter plan afresh.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "adapters/firewall/wfp/filter_plan.hpp"
#include "daemon/killswitch/firewall_policy.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/platform/wfp_engine.hpp"

namespace qorvane::clientd::adapters::firewall::wfp {

namespace engine = ::qorvane::platform::wfp;

// {0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2D5}
inline constexpr engine::Guid PROVIDER_KEY{0x0F2E4CE0, 0x4D31, 0x4A4D, {0x95, 0xAF, 0x8B, 0x3B, 0x03, 0x57, 0xB2, 0xD5}};
// {10D0FCB4-57F0-46FF-90E2-11BFC4651CB0}
inline constexpr engine::Guid SUBLAYER_KEY{0x10D0FCB4, 0x57F0, 0x46FF, {0x90, 0xE2, 0x11, 0xBF, 0xC4, 0x65, 0x1C, 0xB0}};
inline constexpr std::uint16_t SUBLAYER_WEIGHT = 0xFFFF;

// {F3545A0F-2E9E-4F2D-8F65-7DBF1EE5xxxx}, xxxx the slot number.
constexpr engine::Guid filter_slot_key(std::uint16_t slot) {
  return engine::Guid{0xF3545A0F,
                      0x2E9E,
                      0x4F2D,
                      {0x8F, 0x65, 0x7D, 0xBF, 0x1E, 0xE5, static_cast<std::uint8_t>(slot >> 8),
                       static_cast<std::uint8_t>(slot & 0xFF)}};
}

// "<step> failed with status 0x<8 hex digits> (<decimal>)".
common::Error wfp_error(std::uint32_t status, std::string_view step);

// The default trace sink: one debug line under the adapter's log target.
void wfp_debug_log(std::string_view message);

// The engine layer of a plan layer.
engine::Layer engine_layer(FilterLayer layer);

// A plan condition as an engine condition. A `LocalInterface` condition takes
// the LUID of its alias, looked up here; a failed lookup gives the error
// "resolve interface alias '{}' failed with status {}".
common::Result<engine::Condition, std::string> to_engine_condition(const FilterCondition& condition);

class WfpFirewall;

// The open transaction: aborted when it ends uncommitted.
class WfpTransaction {
 public:
  WfpTransaction(WfpTransaction&& other) noexcept;
  WfpTransaction& operator=(WfpTransaction&&) = delete;
  WfpTransaction(const WfpTransaction&) = delete;
  ~WfpTransaction();

 private:
  friend class WfpFirewall;
  explicit WfpTransaction(WfpFirewall* firewall) : firewall_(firewall) {}
  WfpFirewall* firewall_;
  bool committed_ = false;
};

// What carries the engine's commits out, as the adapter's info lines name
// it: the filtering engine itself, or the nftables table that the Linux
// backend renders each commit into.
enum class Enforcement : std::uint8_t { Wfp, Nftables };

class WfpFirewall final : public killswitch::FirewallAdapter {
 public:
  using DebugLog = std::function<void(std::string_view)>;

  WfpFirewall(engine::EngineHandle handle, DebugLog debug_log, Enforcement enforcement = Enforcement::Wfp);
  ~WfpFirewall() override;
  WfpFirewall(const WfpFirewall&) = delete;
  WfpFirewall& operator=(const WfpFirewall&) = delete;

  killswitch::FirewallResult apply(const killswitch::FirewallPolicy& policy) override { return apply_policy(policy); }
  killswitch::FirewallResult clear() override;
  // Never, for both ways the engine's commits are carried out here: the
  // stand-in engine only records them, and the nftables table admits the
  // daemon's own marked connections to the gateway in every policy, answers
  // included, whichever side connection tracking saw first. A filtering
  // engine that enforces this plan itself would need fresh connections: the
  // plan lets the gateway through by address and port alone, and the engine
  // authorizes every flow again when the filters change, so a kept
  // connection to an address the new plan no longer names is cut (the
  // connecting policy of a chosen server names only that server, cutting
  // those kept to the configured gateways, the sign-in and refresh ones
  // among them; a rollback's blocked policy cuts those to a chosen server
  // that is not configured). Such a backend would have to drop, not merely
  // let go, the kept connections the new plan does not name (a call under way
  // on one would wait out its limit), and keep the others.
  bool commit_needs_fresh_connections() const override { return false; }
  killswitch::FirewallResult apply_policy(const killswitch::FirewallPolicy& policy);

  // The steps, each inside the caller's transaction.
  common::Result<WfpTransaction> begin_transaction();
  common::Status commit_transaction(WfpTransaction transaction);
  common::Status delete_managed_filters();
  common::Status delete_sublayer_and_provider();
  common::Status add_provider();
  common::Status add_sublayer();
  common::Status add_filter(const FilterSpec& spec, std::uint16_t slot);

  engine::EngineHandle handle() const { return handle_; }

  // The caller says what it removed: clear() then logs at debug only.
  void leave_reporting_to_caller() { caller_reports_ = true; }

 private:
  friend class WfpTransaction;
  void abort_transaction();
  common::Status check_status(std::string_view step, engine::Status status);
  common::Status delete_all();

  DebugLog debug_log_;
  engine::EngineHandle handle_;
  Enforcement enforcement_;
  bool caller_reports_ = false;
};

// The managed filters committed in the engine, as an earlier run left them.
struct RulesInForce {
  std::size_t filters = 0;   // managed filters in force
  bool dns_blocked = false;  // among them, the blocks of DNS to other servers
};
RulesInForce managed_rules_in_force();

// Logs the managed rules an earlier run left committed. `enforced`: whether
// they are in force on the machine (the nftables table may have gone with a
// reboot while the engine still records them); when not, the log says so.
void report_rules_in_force(bool enforced = true);

// Opens the local engine and returns the adapter that owns the handle. When
// managed rules are already in force it says so in the log: they block the
// name lookups that follow at start-up until the kill switch replaces them.
// With `report` false (--clear-firewall, which removes them at once and says
// what it removed) neither that nor the clear is logged at info.
// `in_force` (none: always) tells whether the recorded rules are enforced on
// the machine now.
common::Result<std::unique_ptr<killswitch::FirewallAdapter>> open_wfp_engine(Enforcement enforcement = Enforcement::Wfp,
                                                                             bool report = true,
                                                                             std::function<bool()> in_force = {});

// The way out of a damaged engine state, for `--clear-firewall` only (the
// daemon itself stays fail-closed on it): a state file that cannot be read
// is set aside and logged at error, and the engine starts from no objects.
void set_aside_damaged_state();

}  // namespace qorvane::clientd::adapters::firewall::wfp
