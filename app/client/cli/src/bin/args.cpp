/*
 * Builds the qorvane-client command tree once and turns a parse of the argument vector into an
 * Args record. build_command declares each subcommand with its about text, positional, flag or
 * option, and nests the killswitch and account actions under their group commands. parse_args
 * parses against a static copy of that tree and maps the matched subcommand names, one or two
 * levels deep, onto a CommandKind plus only the fields that command reads. Help, version and
 * parser errors come back as an Exit for the caller to print and return as the status.
 */
#include "args.hpp"

namespace qorvane::cli {

namespace ccli = common::cli;

ccli::Command build_command() {
  ccli::Command top{std::string(kCommandName)};
  // The config arguments are added on the top command, so parse_args reads them from the top-level
  // matches, not from a subcommand's.
  common::config::add_config_args(top);
  top.about("VPN client CLI").version(std::string(kVersion));

  ccli::Command status("status");
  status.about("Show daemon and connection status");

  ccli::Command connect("connect");
  connect.about("Connect to a VPN server (optional server ID for specific server)")
      .positional("server_id", "SERVER_ID", "Server ID to connect to (omit to auto-select)");

  ccli::Command disconnect("disconnect");
  disconnect.about("Disconnect from VPN");

  ccli::Command enable("enable");
  enable.about("Enable kill switch").flag("allow_lan", "allow-lan", 0, "Allow LAN traffic (private/multicast ranges)");
  ccli::Command disable("disable");
  disable.about("Disable kill switch");
  // Named "status" like the top-level status command; the two do not clash because this one lives
  // only under killswitch, and parse_args tells them apart by the outer name.
  ccli::Command ks_status("status");
  ks_status.about("Show kill switch status");
  ccli::Command killswitch("killswitch");
  killswitch.about("Kill switch controls")
      .subcommand(std::move(enable))
      .subcommand(std::move(disable))
      .subcommand(std::move(ks_status))
      .subcommand_required()
      .arg_required_else_help();

  ccli::Command login("login");
  // The username option has an empty help text; when it is absent, run_login prompts for the name
  // instead.
  login.about("Login to your account").option("username", "username", 'u', "USERNAME", "");
  ccli::Command logout("logout");
  logout.about("Logout from your account");
  ccli::Command account("account");
  account.about("Account management")
      .subcommand(std::move(login))
      .subcommand(std::move(logout))
      .subcommand_required()
      .arg_required_else_help();

  ccli::Command servers("servers");
  servers.about("List available VPN servers").option("region", "region", 'r', "REGION", "Filter by region");

  top.subcommand(std::move(status))
      .subcommand(std::move(connect))
      .subcommand(std::move(disconnect))
      .subcommand(std::move(killswitch))
      .subcommand(std::move(account))
      .subcommand(std::move(servers))
      .subcommand_required()
      .arg_required_else_help()
      .help_subcommand();
  return top;
}

common::Result<Args, ccli::Exit> parse_args(const std::vector<std::string>& argv) {
  // Function-local static: the tree is built on the first call only, and C++ makes that
  // initialization thread-safe.
  static const ccli::Command command = build_command();
  auto parsed = command.try_parse(argv);
  if (!parsed.ok()) return std::move(parsed).error();
  const ccli::Matches& m = parsed.value();

  // Read-back guards: a tree built as above never trips them.
  auto guard = [&](std::string_view what) {
    ccli::Exit e;
    e.status = 2;
    e.to_stderr = true;
    // The help appended is the whole top command's, with the program name taken from argv's first
    // entry, or kCommandName when the vector is empty.
    e.text = "error: " + std::string(what) + "\n\n" + command.help_text(ccli::program_name(
                                                          argv.empty() ? std::string_view() : argv.front(), kCommandName));
    return e;
  };

  Args args;
  args.config = common::config::config_args_from_matches(m);
  const std::string* name = m.subcommand_name();
  const ccli::Matches* sub = m.subcommand_matches();
  // Both pointers are checked so the dereferences below stay valid even if a match ever lacks a
  // subcommand.
  if (name == nullptr || sub == nullptr) return guard("a subcommand is required");
  if (*name == "status") {
    args.command = CommandKind::Status;
  } else if (*name == "connect") {
    args.command = CommandKind::Connect;
    // Stored as given; an omitted SERVER_ID leaves the field for run_connect to send as an empty
    // id.
    args.server_id = sub->value("server_id");
  } else if (*name == "disconnect") {
    args.command = CommandKind::Disconnect;
  } else if (*name == "servers") {
    args.command = CommandKind::Servers;
    args.region = sub->value("region");
  } else if (*name == "killswitch" || *name == "account") {
    const std::string* inner = sub->subcommand_name();
    const ccli::Matches* inner_m = sub->subcommand_matches();
    if (inner == nullptr || inner_m == nullptr) return guard("a subcommand is required");
    if (*name == "killswitch" && *inner == "enable") {
      args.command = CommandKind::KillswitchEnable;
      args.allow_lan = inner_m->flag("allow_lan");
    } else if (*name == "killswitch" && *inner == "disable") {
      args.command = CommandKind::KillswitchDisable;
    } else if (*name == "killswitch" && *inner == "status") {
      args.command = CommandKind::KillswitchStatus;
    } else if (*name == "account" && *inner == "login") {
      args.command = CommandKind::AccountLogin;
      args.username = inner_m->value("username");
    } else if (*name == "account" && *inner == "logout") {
      args.command = CommandKind::AccountLogout;
    } else {
      // Any inner name not handled above, under either group, ends as an exit with status 2 on
      // standard error.
      return guard("unknown subcommand " + *inner);
    }
  } else {
    return guard("unknown command " + *name);
  }
  return args;
}

}  // namespace qorvane::cli
