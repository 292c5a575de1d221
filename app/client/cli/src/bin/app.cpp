#include "app.hpp"

#include <cstdio>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "args.hpp"
#include "cli/output.hpp"
#include "commands/account.hpp"
#include "commands/connection.hpp"
#include "commands/killswitch.hpp"
#include "commands/servers.hpp"
#include "commands/status.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/logger.hpp"
#include "qorvane/common/std_streams.hpp"
#include "qorvane/sdk/daemon_client.hpp"

namespace qorvane::cli {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "client::cli";

CommandTask dispatch(ClientServiceClient& client, const Args& args) {
  switch (args.command) {
    case CommandKind::Status:
      return run_status(client);
    case CommandKind::Connect:
      return run_connect(client, args.server_id);
    case CommandKind::Disconnect:
      return run_disconnect(client);
    case CommandKind::KillswitchEnable:
      return update_kill_switch(client, true, args.allow_lan);
    case CommandKind::KillswitchDisable:
      return update_kill_switch(client, false, false);
    case CommandKind::KillswitchStatus:
      return run_kill_switch_status(client);
    case CommandKind::AccountLogin:
      return run_login(client, args.username);
    case CommandKind::AccountLogout:
      return run_logout(client);
    case CommandKind::Servers:
      break;
  }
  return run_servers(client, args.region);
}

CommandTask cli_main(Args args) {
  sdk::ConnectOptions options;
  options.single_threaded = true;
  auto connected = co_await sdk::connect_daemon(args.config, options);
  if (!connected.ok()) {
    common::Error failure = std::move(connected).error();
    if (failure.find<sdk::DaemonConnectFailure>() == nullptr) {
      // The configuration could not be loaded: say why on standard error.
      log::error(kLog, "Failed to load the client configuration: {}", failure.chain_text());
    }
    print_error("Failed to connect to daemon");
    co_return ReportedError{std::move(failure)};
  }
  CommandResult result = co_await dispatch(connected.value(), args);
  co_return result;
}

asio::awaitable<void> await_into(CommandTask task, std::optional<CommandResult>& out) { out = co_await std::move(task); }
}  // namespace

int run_main_task(asio::io_context& runtime, CommandTask task) {
  std::optional<CommandResult> result;
  // Whatever ends the task, an exception included, reaches this handler:
  // a failure is never dropped without a line.
  asio::co_spawn(runtime, await_into(std::move(task), result), [](std::exception_ptr thrown) {
    if (!thrown) return;
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      print_error(e.what());
    } catch (...) {
      print_error("unknown error");
    }
  });
  runtime.run();
  if (!result) return 1;
  if (result->ok()) return 0;
  if (auto* plain = std::get_if<common::Error>(&result->error())) print_error(plain->message());
  return 1;
}

int run_client(int argc, char** argv) {
  // Before anything opens a descriptor: a closed standard stream must not
  // lend its number to the event loop or the daemon's socket.
  common::reopen_closed_std_descriptors();
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
    // The reactor and its descriptors are made now, where a failure is the
    // runtime's, not at the first socket deep inside the command.
    asio::steady_timer reactor(*runtime);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // A reader that goes away early (`qorvane-client servers | head -1`) makes
  // writes fail, which the output primitives ignore, instead of ending the run.
  log::ignore_sigpipe();
  log::init_logging("client");

  std::vector<std::string> arguments;
  arguments.reserve(static_cast<std::size_t>(argc));
  for (int k = 0; k < argc; ++k) arguments.emplace_back(argv[k] != nullptr ? argv[k] : "");
  auto parsed = parse_args(arguments);
  if (!parsed.ok()) {
    const common::cli::Exit& e = parsed.error();
    std::FILE* stream = e.to_stderr ? stderr : stdout;
    std::fwrite(e.text.data(), 1, e.text.size(), stream);
    std::fflush(stream);
    return e.status;
  }

  return run_main_task(*runtime, cli_main(std::move(parsed).value()));
}

}  // namespace qorvane::cli
