#include "app.hpp"

#include <csignal>
#include <cstdio>
#include <exception>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "args.hpp"
#include "cli/output.hpp"
#include "commands/account.hpp"
#include "commands/connection.hpp"
#include "commands/killswitch.hpp"
#include "commands/servers.hpp"
#include "commands/status.hpp"
#include "qorvane/common/log.hpp"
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

asio::awaitable<void> main_task(Args args, int& exit_status) {
  CommandResult result = co_await cli_main(std::move(args));
  if (result.ok()) {
    exit_status = 0;
    co_return;
  }
  if (auto* plain = std::get_if<common::Error>(&result.error())) print_error(plain->message());
  exit_status = 1;
}
}  // namespace

int run_client(int argc, char** argv) {
  std::optional<asio::io_context> runtime;
  try {
    runtime.emplace(1);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    return 101;
  }
  // A reader that goes away early (`qorvane-client servers | head -1`) makes
  // writes fail, which the output primitives ignore, instead of ending the run.
  std::signal(SIGPIPE, SIG_IGN);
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

  int exit_status = 1;
  asio::co_spawn(*runtime, main_task(std::move(parsed).value(), exit_status), asio::detached);
  runtime->run();
  return exit_status;
}

}  // namespace qorvane::cli
