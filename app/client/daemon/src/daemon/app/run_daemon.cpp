#include "daemon/app/run_daemon.hpp"

#include <charconv>
#include <cstdio>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/thread_pool.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "adapters/ipc/pipe_listener.hpp"
#include "adapters/wg/wireguard_adapter.hpp"
#include "api/address_book.hpp"
#include "api/dns_resolver.hpp"
#include "daemon/app/connection_end.hpp"
#include "daemon/app/connection_loops.hpp"
#include "daemon/app/daemon_config.hpp"
#include "daemon/app/event_loop.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "daemon/app/one_shot.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/app/subsystems.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/grpc/client_service.hpp"
#include "daemon/vpn/endpoint_resolution.hpp"
#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/client_common/paths.hpp"
#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/rpc/blocking_pool.hpp"
#include "qorvane/rpc/server.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLog = "qorvane_clientd";
// How long a stop waits for a token refresh on the wire: well within the
// service manager's stop timeout (20 s), the tunnel's removal after it.
constexpr std::chrono::milliseconds STOP_REFRESH_WAIT{10000};
// What is left of it after a refresh dropped at that limit: time for it to end.
constexpr std::chrono::milliseconds STOP_REFRESH_LAST_WAIT{1000};

// Suspends until cancelled.
asio::awaitable<void> park() {
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(asio::use_awaitable);
}

// From the stop on, a token refresh on the wire is waited for only within
// STOP_REFRESH_WAIT: past it, its connection is dropped, so that neither a
// request waiting on that refresh (a connect's change of the routes) nor the
// stop itself outlasts the service manager's stop timeout. `began` is when
// the stop began. Never completes.
asio::awaitable<void> bound_refresh_after_stop(auth::AuthManager& auth, common::CancellationToken stop,
                                               std::optional<std::chrono::steady_clock::time_point>& began) {
  co_await stop.cancelled();
  began = std::chrono::steady_clock::now();
  asio::steady_timer limit(co_await asio::this_coro::executor, STOP_REFRESH_WAIT);
  co_await limit.async_wait(asio::use_awaitable);
  if (!auth.refresh_lock.try_lock()) {
    log::warn(kLog, "Stopping with a token refresh still under way; its answer is not kept");
    auth.refresh_client.drop();
  }
  co_await park();
}

asio::awaitable<void> wait_ctrl_c(common::ShutdownCoordinator& coordinator) {
  co_await coordinator.wait_for_shutdown();
  co_await park();
}

// At `stop`, ends the requests under way that wait on the network
// (`stopping`), then stops the server.
asio::awaitable<void> stop_on(common::CancellationToken stop, common::CancellationToken stopping, rpc::Server& server) {
  co_await stop.cancelled();
  stopping.cancel();
  server.stop();
  co_await park();
}

}  // namespace

common::cli::Command Args::command() {
  common::cli::Command cmd("qorvane-clientd");
  cmd.flag("clear_firewall", "clear-firewall", 0, "Clear managed firewall rules and exit (on Linux: the nftables table inet qorvane)");
  common::config::add_config_args(cmd);
  cmd.flag("initialize_early_boot_firewall", "initialize-early-boot-firewall", 0,
           "Apply early-boot firewall policy and exit (Linux only)");
  cmd.about("VPN client daemon");
  return cmd;
}

Args Args::from_matches(const common::cli::Matches& matches) {
  Args args;
  args.clear_firewall = matches.flag("clear_firewall");
  args.config = common::config::config_args_from_matches(matches);
  args.initialize_early_boot_firewall = matches.flag("initialize_early_boot_firewall");
  return args;
}

Args Args::parse(const std::vector<std::string>& argv) {
  auto parsed = command().try_parse(argv);
  if (parsed.ok()) return from_matches(parsed.value());
  // Help or an argument error ends the process here. The runtime's workers
  // are running: end at once, without the exit handlers that would tear
  // down what they use.
  const common::cli::Exit& e = parsed.error();
  std::FILE* stream = e.to_stderr ? stderr : stdout;
  std::fwrite(e.text.data(), 1, e.text.size(), stream);
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(e.status);
}

namespace {

// Hands each connection to its loop's server until `stop`.
asio::awaitable<void> dispatch(adapters::ipc::PipeIncoming& incoming, ConnectionLoops& loops,
                               common::CancellationToken stop) {
  using namespace asio::experimental::awaitable_operators;
  unsigned failures = 0;
  while (!stop.is_cancelled()) {
    auto got = co_await (incoming.next() || stop.cancelled());
    if (got.index() == 1) break;
    auto& conn = std::get<0>(got);
    if (!conn.ok()) {
      log::debug("rpc::server", "accepting a connection failed: {}", conn.error().chain_text());
      // A source that fails over and over is polled at a calm pace.
      if (++failures >= 3) {
        asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
        co_await (pause.async_wait(asio::use_awaitable) || stop.cancelled());
      }
      continue;
    }
    failures = 0;
    loops.serve(std::move(conn).value());
  }
}

}  // namespace

asio::awaitable<common::Status> serve_until_shutdown(std::shared_ptr<ServiceState> state,
                                                     std::shared_ptr<grpc::Backend> backend,
                                                     adapters::ipc::PipeIncoming& incoming,
                                                     common::ShutdownCoordinator& coordinator,
                                                     common::CancellationToken stop,
                                                     ConnectionLoops* loops, asio::thread_pool* blocking,
                                                     LocalLimits limits) {
  using namespace asio::experimental::awaitable_operators;
  const std::shared_ptr<api::GatewayAddressBook> book = state->gateway_settings.address_book;
  const common::CancellationToken stopping = state->stopping;
  auto handler = std::make_shared<grpc::DaemonClientService>(std::move(state), std::move(backend));
  auto service = std::make_shared<client::v1::ClientServiceServer>(std::move(handler));
  // Local requests are small, and the pipe is open to every local user: the
  // message limit fits the local API, and what one connection may hold
  // (requests, header blocks, unread answers) is bounded.
  service->max_decoding_message_size(MAX_REQUEST_MESSAGE);
  rpc::ServerOptions options;
  options.read_buffer_size = 8 * 1024;
  options.http2.max_concurrent_streams = MAX_STREAMS_PER_CONNECTION;
  options.http2.initial_window_size = 2 * (MAX_REQUEST_MESSAGE + rpc::kFramePrefixSize);
  options.http2.connection_window_size = CONNECTION_WINDOW;
  options.http2.max_header_list_size = MAX_HEADER_LIST;
  options.max_queued_output = MAX_QUEUED_OUTPUT;
  // Shared by the servers of every connection thread.
  options.request_budget = std::make_shared<rpc::RequestBudget>(REQUEST_BUDGET);
  options.preface_timeout = limits.preface_timeout;
  options.idle_timeout = limits.idle_timeout;
  // Handlers move their blocking work (firewall changes, the tunnel's
  // release) here, off the connections' threads.
  options.blocking_pool = blocking;

  if (loops == nullptr) {
    rpc::Server server(co_await asio::this_coro::executor, std::move(service), options);
    // Ctrl+C cancels the root token and with it `stop`, which stops the server
    // gracefully; serving returns once every connection has closed.
    co_await (server.serve(incoming) || wait_ctrl_c(coordinator) || stop_on(stop, stopping, server));
    stopping.cancel();
    if (book) book->stop();
    co_return common::Status{};
  }

  // One server per connection loop: a connection's reads, its calls and
  // their replies stay on one thread, and connections on different loops
  // run in parallel.
  options.single_threaded = true;
  loops->serve_with([service, options](asio::any_io_executor ex) {
    return std::make_unique<rpc::Server>(std::move(ex), service, options);
  });
  co_await (dispatch(incoming, *loops, stop) || wait_ctrl_c(coordinator));
  // No stop waits on the network: a connect under way ends now, rolled back
  // (its waits end, a lookup among them), and answers that the daemon is
  // stopping. What was offered of a gateway's name stays in the table left
  // in force, for the next start.
  stopping.cancel();
  if (book) book->stop();
  // Graceful stop: no new request, running ones answered (a connect once it
  // has rolled back), then every connection closes.
  co_await loops->stop();
  co_return common::Status{};
}

asio::awaitable<common::Status> run_daemon(std::vector<std::string> argv, std::size_t connection_threads) {
  // 1. Logging, arguments. The TLS library is set up by the first TLS
  // context (make_client_context), not here: a daemon that has not yet
  // talked to the provider keeps none of its tables.
  log::init_logging("clientd");
  const Args args = Args::parse(argv);

  // 2. Clear-firewall mode.
  if (args.clear_firewall) co_return co_await run_clear_firewall(args.config);

  // 3. The daemon's own file and its kill-switch defaults.
  const std::filesystem::path client_path = client_config_path();
  ensure_default_client_config(client_path);
  auto client_config = load_client_config(client_path);
  if (!client_config.ok()) co_return std::move(client_config).error();

  // 4. The daemon configuration.
  auto loaded = common::config::load_config<common::config::ClientdConfig>("clientd", args.config);
  if (!loaded.ok()) co_return std::move(loaded).error();
  const common::config::ClientdConfig config = std::move(loaded).value();
  log::info(kLog, "clientd config loaded");
  warn_ignored_killswitch_table(args.config, client_path);
  // The daemon's own firewall mark, before any thread and any table.
  if (auto own = set_up_own_traffic(config); !own.ok()) co_return own;

  // 5. Early-boot mode.
  if (args.initialize_early_boot_firewall) co_return co_await apply_early_boot_firewall(client_config.value(), config);

  // 6. The pipe.
  auto executor = co_await asio::this_coro::executor;
  const LocalLimits limits = LocalLimits::from_env(raise_open_file_limit());
  const std::string pipe_path = client_common::resolve_socket_path(config.socket_path);
  log::info(kLog, "Starting daemon with socket: {}", pipe_path);
  adapters::ipc::ConnectionPlacer place;
  std::shared_ptr<ConnectionLoops> loops;
  if (connection_threads > 0) {
    loops = std::make_shared<ConnectionLoops>(executor, connection_threads, CONNECTION_LOOP_QUIET);
    place = [loops] { return loops->place(); };
  }
  auto bound = adapters::ipc::bind_ipc(executor, pipe_path, std::move(place), limits.connections);
  if (!bound.ok()) co_return std::move(bound).error();
  std::unique_ptr<adapters::ipc::PipeIncoming> incoming = std::move(bound).value();

  // File work and the proof-of-work search run here, off the I/O threads.
  auto blocking = std::make_shared<asio::thread_pool>(2);

  // 7. The authentication manager.
  client_common::AuthStore token_store(client_common::tokens_path(), *blocking);
  auto parsed_settings = GatewayClientConfig::from_config(config);
  if (!parsed_settings.ok()) co_return std::move(parsed_settings).error();
  GatewayClientConfig gateway_settings = std::move(parsed_settings).value();
  gateway_settings.executor = executor;
  // The addresses of the gateway's host names that a handshake proved, kept
  // beside settings.json as a quick first try behind a silent or slow
  // resolver, and the daemon's own lookups (on this event loop, their
  // queries marked so that the kill switch's table lets them through);
  // keeping one (a write and a kill-switch commit) runs on the pool.
  const std::shared_ptr<api::DnsResolver> resolver = build_dns_resolver(executor);
  std::shared_ptr<api::GatewayAddressBook> address_book = open_address_book(gateway_settings.addresses, resolver);
  if (const char* limit = std::getenv("QORVANE_CLIENTD_LOOKUP_TIMEOUT_MS")) {
    unsigned long ms = 0;
    const std::string_view text(limit);
    if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
        ec == std::errc{} && end == text.data() + text.size() && ms > 0) {
      address_book->set_lookup_limit(std::chrono::milliseconds(ms));
    }
  }
  gateway_settings.address_book = address_book;
  gateway_settings.blocking = blocking.get();
  const std::vector<client_common::GatewayAddress> gateway_addresses = gateway_settings.addresses;
  auto auth = std::make_shared<auth::AuthManager>(gateway_settings, std::move(token_store), blocking.get());

  // 8. The stored sign-in (a damaged tokens.json is logged and starts signed out).
  if (auto loaded_state = co_await auth->load_state(); !loaded_state.ok()) {
    log::warn(kLog, "Failed to load auth state: {}", loaded_state.error().message());
  }

  // 9. The VPN manager, once what an earlier run left of its tunnel is gone
  // (as the firewall engine drops an earlier run's leftovers when it opens).
  std::shared_ptr<adapters::wg::WireGuardAdapter> wireguard = build_wireguard_adapter();
  std::unique_ptr<adapters::dns::DnsAdapter> dns = build_dns_adapter(blocking.get());
  co_await clear_leftover_tunnel(*wireguard, *dns);
  std::shared_ptr<vpn::VpnManager> vpn = build_vpn_manager(std::move(wireguard));

  // 10. The firewall.
  auto firewall = open_firewall();
  if (!firewall.ok()) co_return std::move(firewall).error();
  log::info(kLog, "Platform backend: {}", platform::backend_name(platform_backend().value()));

  // 11. The user's kill-switch choice.
  auto settings = std::make_shared<client_common::SettingsStore>(client_common::settings_path(), *blocking);
  killswitch::KillSwitchChoice choice{client_config.value().killswitch.enabled,
                                      client_config.value().killswitch.allow_lan};
  auto stored = co_await settings->load();
  if (!stored.ok()) {
    log::warn(kLog, "Failed to load persisted settings: {}", stored.error().message());
  } else if (stored.value()) {
    choice = {stored.value()->killswitch.enabled, stored.value()->killswitch.allow_lan};
  }

  // 12. The gateway endpoints the kill switch lets through, without waiting
  // long on a lookup: a resolver may stay silent for as long as it likes.
  // A host name with no proved address is looked up first, for a bounded
  // time: through the table in force (this daemon's last policy, or the
  // early-boot one), which admits the daemon's own marked queries, or
  // before any table on a first start. Its answer replaces what an earlier
  // run offered; a slow answer is offered when it comes. The addresses a
  // handshake proved, else the offered ones, stand in meanwhile. A name
  // still without any is left out (logged) rather than ending start-up,
  // which would leave the machine blocked with no daemon to turn it off.
  LookupsBeforeBlocking tried;
  if (choice.enabled) tried = co_await look_up_before_blocking(gateway_addresses, address_book, kLookUpBeforeBlocking);
  std::vector<killswitch::BypassEndpoint> bypass = resolve_bypass(gateway_addresses, *address_book);

  // 13. The kill switch, configured for the disconnected state; it follows
  // the gateway's addresses as handshakes prove them and lookups answer.
  auto kill_switch = build_kill_switch(std::move(bypass), std::move(firewall).value(), choice, vpn);
  follow_gateway_addresses(*address_book, gateway_addresses, kill_switch, vpn);
  if (choice.enabled) warn_if_nothing_passable(gateway_addresses, *address_book, tried);

  // 14. Shutdown coordinator and the DNS-change channel.
  common::ShutdownCoordinator coordinator;
  auto channel = std::make_shared<DnsChangeChannel>(executor);
  co_await spawn_dns_watcher(channel, coordinator.token());

  // 15. The shared state.
  auto state = std::make_shared<ServiceState>(auth, kill_switch, std::move(dns), gateway_settings, vpn, settings);
  auto backend = build_backend(state);
  // A tunnel that ends on its own ends its connection, as a disconnect would.
  watch_tunnel_loss(state, backend, executor, blocking.get());

  // 16. Background tasks, never joined.
  asio::co_spawn(executor, run_event_loop(state, backend, channel, coordinator.token()), asio::detached);
  channel.reset();
  asio::co_spawn(executor, auth::run_refresh_task(auth, coordinator.token()), asio::detached);

  // 17, 18. Serve until Ctrl+C.
  log::info(kLog, "Daemon ready, waiting for connections...");
  auto stop = coordinator.token();
  using namespace asio::experimental::awaitable_operators;
  std::optional<std::chrono::steady_clock::time_point> stop_began;
  auto serving = co_await (serve_until_shutdown(state, backend, *incoming, coordinator, stop, loops.get(),
                                                blocking.get(), limits) ||
                           bound_refresh_after_stop(*auth, stop, stop_began));
  auto served = std::move(std::get<0>(serving));
  // No client finds the pipes from now on (the process ends without
  // running the listeners' clean-up).
  incoming->close();
  if (!served.ok()) co_return served;

  // 19. A token refresh on the wire is waited for, within the stop's limit,
  // so that the token it spent is replaced by the one it brings; none starts
  // after it. Then the tunnel does not outlive the daemon: its DNS goes back
  // and the tunnel goes. The firewall keeps the policy in force.
  const auto waited = stop_began ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - *stop_began)
                                 : std::chrono::milliseconds{0};
  auto refreshes = co_await auth->hold_refreshes_for(std::max(STOP_REFRESH_WAIT - waited, STOP_REFRESH_LAST_WAIT));
  if (!refreshes) log::warn(kLog, "Stopping with a token refresh still under way; its answer is not kept");
  rpc::Extensions extensions;
  extensions.insert(rpc::BlockingPool{blocking.get()});
  ConnectionEnd shutdown;
  shutdown.cause = ConnectionEnd::Cause::Shutdown;
  if (auto ended = co_await end_connection(state, backend, std::move(extensions), std::move(shutdown)); !ended.ok()) {
    log::warn(kLog, "Failed to remove the VPN tunnel at shutdown: {}", ended.error().message());
  }
  log::info(kLog, "Daemon stopped");
  co_return common::Status{};
}

}  // namespace qorvane::clientd::app
