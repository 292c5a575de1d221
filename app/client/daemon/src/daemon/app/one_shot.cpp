#include "daemon/app/one_shot.hpp"

#include <unistd.h>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "adapters/dns/resolver/resolver_dns.hpp"
#include "adapters/firewall/nft/nft_enforcement.hpp"
#include "adapters/firewall/wfp/wfp_firewall.hpp"
#include "adapters/wg/wireguard_adapter.hpp"
#include "api/address_book.hpp"
#include "api/dns_resolver.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "daemon/app/subsystems.hpp"
#include "qorvane/client_common/paths.hpp"
#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/named_pipe.hpp"

namespace qorvane::clientd::app {

namespace {

constexpr std::string_view kLog = "qorvane_clientd";

// The pipe that a daemon started with the same configuration serves on; the
// default pipe when the configuration cannot be read (clearing is also the
// way out of a damaged setup).
std::string configured_pipe(const common::config::ConfigArgs& args) {
  auto loaded = common::config::load_config<common::config::ClientConfig>("clientd", args);
  if (!loaded.ok()) return client_common::default_socket_path();
  return client_common::resolve_socket_path(loaded.value().socket_path);
}

// Whether a daemon answers on the pipe `name` (a full backlog is an answer too).
bool daemon_answers(std::string_view name) {
  std::error_code ec;
  const int fd = platform::open_pipe_client(name, ec);
  if (fd >= 0) ::close(fd);
  return fd >= 0 || ec == platform::win_error(platform::win::ERROR_PIPE_BUSY);
}

// Looks up the gateway's host names that have no proved address (for at
// most kLookUpBeforeBlocking; the queries carry the daemon's mark, which the
// table in force admits) and offers their answers in the address book's
// file; failures are only logged.
boost::asio::awaitable<void> offer_gateway_addresses(const common::config::ClientdConfig& config) {
  auto settings = GatewayClientConfig::from_config(config);
  if (!settings.ok()) co_return;  // the daemon's start says what is wrong
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  const std::shared_ptr<api::DnsResolver> resolver = build_dns_resolver(executor);
  const std::shared_ptr<api::GatewayAddressBook> book = open_address_book(settings->addresses, resolver);
  const LookupsBeforeBlocking tried = co_await look_up_before_blocking(settings->addresses, book, kLookUpBeforeBlocking);
  // Ends the lookups still running; an offer being written is written first.
  book->stop();
  for (const auto& [name, outcome] : tried) log::info(kLog, "Early boot: the gateway's name {}: {}", name, outcome);
}

}  // namespace

boost::asio::awaitable<common::Status> run_clear_firewall(const common::config::ConfigArgs& args) {
  // The serving daemon enforces the kill switch and believes its rules are in
  // force: they are not pulled from under it.
  if (const std::string pipe = configured_pipe(args); daemon_answers(pipe)) {
    co_return common::Error(fmt::format(
        "A daemon is serving on {}; stop it before clearing the firewall (the kill switch stays as it is)", pipe));
  }
  // The table goes first: also when the engine's state cannot be read.
  auto backend = platform_backend();
  if (!backend.ok()) co_return std::move(backend).error();
  const bool linux_backend = backend.value() == platform::Backend::Linux;
  bool table_removed = false;
  bool resolver_restored = false;
  if (linux_backend) {
    auto removed = adapters::firewall::nft::remove_nft_table();
    if (!removed.ok()) co_return std::move(removed).error();
    table_removed = removed.value();
    // Then the rest of a daemon that ended while connected (killed, or cut
    // short by its service manager), as the next start would clear it: the
    // machine works without the daemon, name resolution included.
    adapters::dns::ResolverDns dns(nullptr, adapters::dns::ResolverDns::detect_mode(), adapters::dns::kResolvConf);
    resolver_restored = dns.restore_leftover();
    const std::shared_ptr<adapters::wg::WireGuardAdapter> wireguard = build_wireguard_adapter();
    co_await clear_leftover_tunnel(*wireguard, dns);
  }
  // Clearing is the way out, also from a damaged engine state. The rules
  // the engine still records are about to go: not reported as in force.
  adapters::firewall::wfp::set_aside_damaged_state();
  auto firewall = adapters::firewall::wfp::open_wfp_engine(
      linux_backend ? adapters::firewall::wfp::Enforcement::Nftables : adapters::firewall::wfp::Enforcement::Wfp,
      false);
  if (!firewall.ok()) co_return std::move(firewall).error();
  if (linux_backend) {
    if (auto enforced = adapters::firewall::nft::enable_nft_enforcement(); !enforced.ok()) co_return enforced;
  }
  if (auto cleared = firewall.value()->clear(); !cleared.ok()) co_return common::Error(cleared.error());
  const std::string resolver =
      resolver_restored ? fmt::format("; {} is back as it was before the tunnel's DNS server was set in it",
                                      adapters::dns::kResolvConf)
                        : std::string();
  if (!linux_backend) {
    log::info(kLog, "Managed firewall rules cleared");
  } else if (table_removed) {
    log::info(kLog,
              "Managed firewall rules cleared: removed the nftables table inet qorvane; the kill switch blocks "
              "nothing until the daemon starts again{}",
              resolver);
  } else {
    log::info(kLog, "Managed firewall rules cleared: there was no nftables table inet qorvane to remove{}", resolver);
  }
  co_return common::Status{};
}

boost::asio::awaitable<common::Status> apply_early_boot_firewall(const common::config::ClientConfig& config,
                                                                 const common::config::ClientdConfig& daemon_config) {
  bool enabled = config.killswitch.enabled;
  bool allow_lan = config.killswitch.allow_lan;
  auto stored = client_common::SettingsStore::load_blocking(client_common::settings_path());
  if (!stored.ok()) {
    log::warn(kLog, "Failed to load persisted settings for early-boot: {}", stored.error().message());
  } else if (stored.value()) {
    enabled = stored.value()->killswitch.enabled;
    allow_lan = stored.value()->killswitch.allow_lan;
  }
  if (!enabled) {
    log::info(kLog, "Kill switch disabled; skipping early-boot firewall");
    co_return common::Status{};
  }
  auto firewall = open_firewall();
  if (!firewall.ok()) co_return std::move(firewall).error();
  // Everything blocked; no gateway and no DNS server let through, but the
  // daemon's own marked lookups and connections to the gateway's port. The
  // table goes in first, in one commit: killed at any moment after it, the
  // one-shot leaves it in force; before it, the machine as it was.
  killswitch::FirewallPolicy policy;
  policy.dns_servers = std::vector<vpn::IpAddress>{};
  policy.block = true;
  policy.allow_lan = allow_lan;
  if (auto applied = firewall.value()->apply(policy); !applied.ok()) co_return common::Error(applied.error());
  // Then, under it, a gateway named by host name that nothing proved is
  // looked up (when the service is first started right after the install,
  // the network is up), and the daemon that starts under this table tries
  // and lets through its answer; it looks the name up again itself. At
  // boot, before the network, the lookup fails at once.
  co_await offer_gateway_addresses(daemon_config);
  co_return common::Status{};
}

}  // namespace qorvane::clientd::app
