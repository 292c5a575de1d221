/*
 * Drives the filtering engine for the kill switch. Plan conditions become engine conditions, and
 * WfpFirewall applies or clears a policy inside one engine transaction: it deletes every managed
 * object (all 1024 filter slots, the sublayer and the provider), then for a non-empty plan adds
 * the provider, the sublayer and each plan filter at the slot of its plan index. A WfpTransaction
 * aborts through its firewall when it is destroyed uncommitted, so any early return in
 * apply_policy or clear rolls the engine back. Free functions open the engine, report managed
 * filters an earlier run left committed, and set aside a damaged engine state.
 */
#include "adapters/firewall/wfp/wfp_firewall.hpp"

#include <fmt/format.h>

#include <utility>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/ip_helper.hpp"
#include "qorvane/platform/socket_mark.hpp"

namespace qorvane::clientd::adapters::firewall::wfp {
namespace {

constexpr std::string_view kLog = "qorvane_clientd::adapters::firewall::wfp";

using common::Error;
using common::Result;
using common::Status;
using killswitch::FirewallResult;

// Formats the handle in hex, e.g. handle 0x1a2b gives "HANDLE(0x1a2b)".
std::string handle_text(engine::EngineHandle h) { return fmt::format("HANDLE(0x{:x})", h); }

// The adapter's error text: the message and its causes.
FirewallResult as_text(const Error& e) { return e.chain_text(); }

constexpr bool is_v6_layer(FilterLayer l) { return l == FilterLayer::ConnectV6 || l == FilterLayer::RecvAcceptV6; }

engine::Value address_value(const IpNetwork& n) {
  if (n.address.is_v4()) {
    // Prefixes over 32 are clamped to 32, and prefix 0 takes a zero mask directly because shifting
    // a 32-bit value by 32 is undefined.
    const std::uint32_t prefix = std::min<std::uint32_t>(n.prefix_length, 32);
    const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
    return engine::V4AddrMask{n.address.v4().to_uint() & mask, mask};
  }
  engine::V6AddrMask m;
  m.addr = n.address.v6().octets;
  m.prefix_length = static_cast<std::uint8_t>(std::min<unsigned>(n.prefix_length, 128));
  // Clears every bit from the prefix to bit 127, most significant bit first in each octet. For
  // /121, bit 121 is in octet 15 under mask 0x80 >> 1 = 0x40, and bits 121..127 are cleared while
  // bit 120 stays.
  for (unsigned bit = m.prefix_length; bit < 128; ++bit) {
    m.addr[bit / 8] = static_cast<std::uint8_t>(m.addr[bit / 8] & ~(0x80u >> (bit % 8)));
  }
  return m;
}

}  // namespace

// The status appears in both hex and decimal, e.g. 5 gives "0x00000005 (5)".
Error wfp_error(std::uint32_t status, std::string_view step) {
  return Error(fmt::format("{} failed with status 0x{:08x} ({})", step, status, status));
}

void wfp_debug_log(std::string_view message) { log::debug(kLog, "{}", message); }

engine::Layer engine_layer(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::ConnectV4: return engine::Layer::AleAuthConnectV4;
    case FilterLayer::ConnectV6: return engine::Layer::AleAuthConnectV6;
    case FilterLayer::RecvAcceptV4: return engine::Layer::AleAuthRecvAcceptV4;
    case FilterLayer::RecvAcceptV6: return engine::Layer::AleAuthRecvAcceptV6;
  }
  // Reached only for a value outside the enumerators.
  return engine::Layer::AleAuthConnectV4;
}

Result<engine::Condition, std::string> to_engine_condition(const FilterCondition& condition) {
  using engine::ConditionField;
  using engine::MatchType;
  // An if-constexpr chain over the variant's alternatives. The static_assert in the final branch
  // makes a new FilterCondition alternative without its own branch fail to compile rather than be
  // treated as an interface.
  return std::visit(
      [](const auto& c) -> Result<engine::Condition, std::string> {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, cond::Flags>) {
          // FlagsAllSet: every bit in the value must be set on the flow, not just one of them.
          return engine::Condition{ConditionField::Flags, MatchType::FlagsAllSet, c.value};
        } else if constexpr (std::is_same_v<T, cond::Protocol>) {
          return engine::Condition{ConditionField::IpProtocol, MatchType::Equal, c.value};
        } else if constexpr (std::is_same_v<T, cond::LocalPort>) {
          return engine::Condition{ConditionField::IpLocalPort, MatchType::Equal, c.value};
        } else if constexpr (std::is_same_v<T, cond::RemotePort>) {
          return engine::Condition{ConditionField::IpRemotePort, MatchType::Equal, c.value};
        } else if constexpr (std::is_same_v<T, cond::LocalAddress>) {
          return engine::Condition{ConditionField::IpLocalAddress, MatchType::Equal, address_value(c.value)};
        } else if constexpr (std::is_same_v<T, cond::RemoteAddress>) {
          return engine::Condition{ConditionField::IpRemoteAddress, MatchType::Equal, address_value(c.value)};
        } else if constexpr (std::is_same_v<T, cond::IcmpType>) {
          return engine::Condition{ConditionField::OriginalIcmpType, MatchType::Equal, c.value};
        } else {
          static_assert(std::is_same_v<T, cond::LocalInterface>);
          // The alias is resolved to a LUID at conversion time. A nonzero status becomes an error
          // string, which add_filter turns into an Error before any filter is added.
          const std::u16string alias = engine::to_utf16(c.alias);
          std::uint64_t luid = 0;
          const std::uint32_t st = platform::convert_interface_alias_to_luid(alias, &luid);
          if (st != 0) return fmt::format("resolve interface alias '{}' failed with status {}", c.alias, st);
          return engine::Condition{ConditionField::IpLocalInterface, MatchType::Equal, luid};
        }
      },
      condition);
}

// ---- transaction -------------------------------------------------------------------

WfpTransaction::WfpTransaction(WfpTransaction&& other) noexcept
    : firewall_(std::exchange(other.firewall_, nullptr)), committed_(other.committed_) {}

// A moved-from transaction has a null firewall and aborts nothing, so only the last owner can
// abort.
WfpTransaction::~WfpTransaction() {
  if (firewall_ != nullptr && !committed_) firewall_->abort_transaction();
}

// ---- adapter -----------------------------------------------------------------------

WfpFirewall::WfpFirewall(engine::EngineHandle handle, DebugLog debug_log, Enforcement enforcement)
    : debug_log_(std::move(debug_log)), handle_(handle), enforcement_(enforcement) {}

// The close status is ignored; the handle is not used after this.
WfpFirewall::~WfpFirewall() {
  debug_log_(fmt::format("closing WFP engine handle={}", handle_text(handle_)));
  (void)engine::engine_close(handle_);
}

// Zero is success; both outcomes go to the trace sink, and only failure builds an Error.
Status WfpFirewall::check_status(std::string_view step, engine::Status status) {
  if (status == 0) {
    debug_log_(fmt::format("{} succeeded status=0x{:08x}", step, status));
    return {};
  }
  debug_log_(fmt::format("{} failed status=0x{:08x}", step, status));
  return wfp_error(status, step);
}

void WfpFirewall::abort_transaction() {
  debug_log_("aborting WFP transaction");
  (void)engine::transaction_abort(handle_);
}

Result<WfpTransaction> WfpFirewall::begin_transaction() {
  if (auto st = check_status("begin WFP transaction", engine::transaction_begin(handle_, 0)); !st) {
    return std::move(st).error();
  }
  debug_log_("WFP transaction started");
  // The returned transaction aborts the engine transaction if it is dropped before
  // commit_transaction marks it.
  return WfpTransaction(this);
}

// The transaction is taken by value and dies when this returns. committed_ is set only after a
// successful commit, so on failure its destructor aborts.
Status WfpFirewall::commit_transaction(WfpTransaction transaction) {
  // On failure the transaction is dropped uncommitted, which aborts it.
  auto st = check_status("commit WFP transaction", engine::transaction_commit(handle_));
  if (!st) return st;
  debug_log_("WFP transaction committed");
  transaction.committed_ = true;
  return {};
}

// Every slot 0..1023 is tried rather than only those the current plan uses, since an earlier plan
// may have filled more of them. A missing filter is not an error; the first other status stops the
// sweep.
Status WfpFirewall::delete_managed_filters() {
  for (std::size_t n = 0; n < MAX_MANAGED_FILTERS; ++n) {
    const engine::Status st = engine::filter_delete_by_key(handle_, filter_slot_key(static_cast<std::uint16_t>(n)));
    if (st != 0 && st != engine::FWP_E_FILTER_NOT_FOUND) return wfp_error(st, "delete filter");
  }
  return {};
}

Status WfpFirewall::delete_sublayer_and_provider() {
  // Filters go first, in delete_all, because they name the sublayer and the provider, and the
  // sublayer names the provider. A missing object is accepted.
  engine::Status st = engine::sublayer_delete_by_key(handle_, SUBLAYER_KEY);
  if (st != 0 && st != engine::FWP_E_SUBLAYER_NOT_FOUND) return wfp_error(st, "delete qorvane sublayer");
  st = engine::provider_delete_by_key(handle_, PROVIDER_KEY);
  if (st != 0 && st != engine::FWP_E_PROVIDER_NOT_FOUND) return wfp_error(st, "delete qorvane provider");
  return {};
}

Status WfpFirewall::delete_all() {
  if (auto st = delete_managed_filters(); !st) return st;
  return delete_sublayer_and_provider();
}

Status WfpFirewall::add_provider() {
  engine::Provider provider;
  provider.key = PROVIDER_KEY;
  provider.name = engine::to_utf16("qorvane provider");
  provider.description = engine::to_utf16("qorvane WFP provider");
  provider.flags = engine::FWPM_PROVIDER_FLAG_PERSISTENT;
  const engine::Status st = engine::provider_add(handle_, provider);
  debug_log_(fmt::format("FwpmProviderAdd0 status=0x{:08x}", st));
  // FWP_E_ALREADY_EXISTS is accepted, as it is in add_sublayer.
  if (st != 0 && st != engine::FWP_E_ALREADY_EXISTS) return wfp_error(st, "add provider");
  return {};
}

Status WfpFirewall::add_sublayer() {
  engine::SubLayer sublayer;
  sublayer.key = SUBLAYER_KEY;
  sublayer.name = engine::to_utf16("qorvane sublayer");
  sublayer.description = engine::to_utf16("qorvane WFP sublayer");
  sublayer.flags = engine::FWPM_SUBLAYER_FLAG_PERSISTENT;
  sublayer.provider_key = PROVIDER_KEY;
  sublayer.weight = SUBLAYER_WEIGHT;
  const engine::Status st = engine::sublayer_add(handle_, sublayer);
  debug_log_(fmt::format("FwpmSubLayerAdd0 status=0x{:08x}", st));
  if (st != 0 && st != engine::FWP_E_ALREADY_EXISTS) return wfp_error(st, "add sublayer");
  return {};
}

Status WfpFirewall::add_filter(const FilterSpec& spec, std::uint16_t slot) {
  engine::Filter filter;
  // All conditions are converted before the engine is called, so a failed alias lookup adds
  // nothing.
  for (const auto& c : spec.conditions) {
    auto converted = to_engine_condition(c);
    if (!converted) return Error(std::move(converted).error());
    filter.conditions.push_back(std::move(converted).value());
  }
  filter.key = filter_slot_key(slot);
  filter.name = engine::to_utf16(spec.name);
  // The description repeats the name.
  filter.description = filter.name;
  filter.flags = (spec.persistent ? engine::FWPM_FILTER_FLAG_PERSISTENT : 0u) |
                 (spec.boot_time ? engine::FWPM_FILTER_FLAG_BOOTTIME : 0u);
  filter.provider_key = PROVIDER_KEY;
  filter.layer = engine_layer(spec.layer);
  filter.sublayer_key = SUBLAYER_KEY;
  filter.weight = spec.weight;
  filter.action = spec.block ? engine::Action::Block : engine::Action::Permit;
  const engine::Status st = engine::filter_add(handle_, filter, nullptr);
  debug_log_(fmt::format("FwpmFilterAdd0 name={} status=0x{:08x}", spec.name, st));
  return check_status(fmt::format("add filter {}", spec.name), st);
}

// The plan is built before any transaction begins, so a policy that cannot be planned leaves the
// engine untouched.
FirewallResult WfpFirewall::apply_policy(const killswitch::FirewallPolicy& policy) {
  auto plan = build_filter_plan(policy);
  if (!plan) return std::move(plan).error();
  // The engine's line comes before its transaction; the table's once it is
  // in force, so that a refused batch never leaves a line saying it is.
  if (enforcement_ != Enforcement::Nftables) {
    log::info(kLog, "Windows WFP kill-switch active (tunnel={}, bypass={}, lan={}, dns_restricted={})",
              policy.tunnel_interface.has_value(), policy.bypass.size(), policy.allow_lan,
              policy.dns_servers.has_value());
  }

  auto txn = begin_transaction();
  if (!txn) return as_text(txn.error());
  if (auto st = delete_all(); !st) return as_text(st.error());
  // An empty plan only deletes, leaving no provider or sublayer, which is what clear leaves too.
  if (!plan->empty()) {
    if (auto st = add_provider(); !st) return as_text(st.error());
    if (auto st = add_sublayer(); !st) return as_text(st.error());
    for (std::size_t n = 0; n < plan->size(); ++n) {
      // The slot is the plan index, so the next delete_managed_filters sweep finds this filter by
      // its key.
      if (auto st = add_filter((*plan)[n], static_cast<std::uint16_t>(n)); !st) return as_text(st.error());
    }
  }
  // Any return above this line drops txn uncommitted, and its destructor aborts the transaction,
  // leaving the engine as it was.
  if (auto st = commit_transaction(std::move(txn).value()); !st) return as_text(st.error());
  if (enforcement_ == Enforcement::Nftables) {
    log::info(kLog, "nftables kill-switch active in table inet qorvane (tunnel={}, bypass={}, lan={}, dns_restricted={})",
              policy.tunnel_interface.has_value(), policy.bypass.size(), policy.allow_lan,
              policy.dns_servers.has_value());
  }
  return {};
}

FirewallResult WfpFirewall::clear() {
  auto txn = begin_transaction();
  if (!txn) return as_text(txn.error());
  if (auto st = delete_all(); !st) return as_text(st.error());
  if (auto st = commit_transaction(std::move(txn).value()); !st) return as_text(st.error());
  // With caller_reports_ set (open_wfp_engine with report false), only the debug line is written;
  // otherwise the info line names the enforcement.
  if (caller_reports_) {
    log::debug(kLog, "managed kill-switch objects removed from the engine");
  } else if (enforcement_ == Enforcement::Nftables) {
    log::info(kLog, "nftables kill-switch rules removed (table inet qorvane)");
  } else {
    log::info(kLog, "Windows WFP kill-switch rules removed");
  }
  return {};
}

// Reads the committed objects directly, not through an adapter's handle. A failed read returns
// zero filters, so report_rules_in_force stays silent.
RulesInForce managed_rules_in_force() {
  RulesInForce out;
  engine::ObjectSet objects;
  if (engine::read_committed_objects(&objects) != 0) return out;
  for (const auto& f : objects.filters) {
    if (f.provider_key != PROVIDER_KEY) continue;
    ++out.filters;
    // rfind at position 0 is a prefix test: a blocking filter whose name starts with "block dns "
    // marks DNS as blocked.
    if (f.action == engine::Action::Block && engine::to_utf8(f.name).rfind("block dns ", 0) == 0) out.dns_blocked = true;
  }
  return out;
}

// Rules an earlier run left in force block other programs' name lookups
// until the kill switch replaces them: say so, so that a start-up under its
// own rules can be told from a network fault; and say when what the engine
// records is not in force. `own_lookups_pass`: the table admits the daemon's
// own marked lookups (the Linux backend), so only the others are blocked.
void report_rules_in_force(bool enforced, bool own_lookups_pass) {
  const RulesInForce rules = managed_rules_in_force();
  // Nothing is logged when no managed filter is committed.
  if (rules.filters == 0) return;
  // Unenforced rules are reported before any DNS distinction, since nothing they block is in
  // force.
  if (!enforced) {
    log::info(kLog,
              "Kill-switch rules of an earlier run are recorded ({} filters) but not in force: no table of them was "
              "found; they go in again now",
              rules.filters);
  } else if (rules.dns_blocked && own_lookups_pass) {
    log::warn(kLog,
              "Kill-switch rules of an earlier run are in force ({} filters): DNS lookups other than the daemon's own "
              "are blocked until the kill switch applies its policy",
              rules.filters);
  } else if (rules.dns_blocked) {
    log::warn(kLog,
              "Kill-switch rules of an earlier run are in force ({} filters): DNS lookups are blocked until the kill "
              "switch applies its policy",
              rules.filters);
  } else {
    log::info(kLog, "Kill-switch rules of an earlier run are in force ({} filters)", rules.filters);
  }
}

// The handle is owned by the returned adapter, which closes it on destruction. An engine that
// fails to open gives the wfp_error text and no adapter.
Result<std::unique_ptr<killswitch::FirewallAdapter>> open_wfp_engine(Enforcement enforcement, bool report,
                                                                     std::function<bool()> in_force) {
  engine::EngineHandle handle = 0;
  const engine::Status st = engine::engine_open(engine::kAuthnWinNt, &handle);
  if (st == 0) {
    wfp_debug_log(fmt::format("open WFP engine succeeded status=0x{:08x}", st));
  } else {
    wfp_debug_log(fmt::format("open WFP engine failed status=0x{:08x}", st));
    return wfp_error(st, "open WFP engine");
  }
  log::debug(kLog, "opened WFP engine handle={}", handle_text(handle));
  if (report) {
    // An empty in_force counts as enforced through the short circuit. Own lookups pass only under
    // nftables enforcement when the process has a socket mark.
    report_rules_in_force(!in_force || in_force(),
                          enforcement == Enforcement::Nftables && platform::own_socket_mark().has_value());
  }
  auto firewall = std::make_unique<WfpFirewall>(handle, wfp_debug_log, enforcement);
  // Without reporting, the later clear also logs only at debug.
  if (!report) firewall->leave_reporting_to_caller();
  return std::unique_ptr<killswitch::FirewallAdapter>(std::move(firewall));
}

// A nonzero status is logged at error and nothing further happens.
void set_aside_damaged_state() {
  std::string aside;
  if (const engine::Status st = engine::set_aside_damaged_state(&aside); st != 0) {
    log::error(kLog, "{}", wfp_error(st, "set aside the damaged WFP engine state").message());
    return;
  }
  // An empty name means nothing was set aside, and nothing is logged.
  if (!aside.empty()) {
    log::error(kLog, "The WFP engine state could not be read; it was set aside as {} and the engine starts from no objects",
               aside);
  }
}

}  // namespace qorvane::clientd::adapters::firewall::wfp
