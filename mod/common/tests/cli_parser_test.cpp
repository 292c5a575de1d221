/*
 * Checks cli::Command and its try_parse against argument vectors built from two trees. One is a
 * flat daemon command; the other is a client command with nested, required and optional
 * subcommands. A successful parse yields Matches, read through flag, value, subcommand_name and
 * subcommand_matches. Every other outcome is an Exit carrying text, a status and a to_stderr
 * choice. Help and version requests come back as an Exit with status 0 on stdout, while usage
 * errors use status 2 on stderr. Help pages and error messages are compared byte for byte, so any
 * change to wording, order or column alignment in the parser shows up here.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorvane/common/cli.hpp"
#include "qorvane/common/config.hpp"

namespace cli = qorvane::common::cli;
namespace cfg = qorvane::common::config;

namespace {

// The daemon's command line: two flags around the configuration group.
cli::Command daemon_command() {
  // Declaration order is kept in help: the configuration group's two options appear between the
  // two firewall flags because add_config_args runs between them.
  cli::Command cmd("qorvane-clientd");
  // A short name of 0 means long form only. Help then indents the flag past the "-c, " column used
  // by options that have both forms.
  cmd.flag("clear_firewall", "clear-firewall", 0, "Clear managed firewall rules and exit (Windows only)");
  cfg::add_config_args(cmd);
  cmd.flag("initialize_early_boot_firewall", "initialize-early-boot-firewall", 0,
           "Apply early-boot firewall policy and exit (Linux only)");
  cmd.about("VPN client daemon");
  return cmd;
}

// A command tree in the shape of the command-line client.
cli::Command client_command() {
  cli::Command cmd("qorvane-client");
  cfg::add_config_args(cmd);
  // Making these two global lets them appear after a subcommand name as well as before it.
  cmd.find_arg(cfg::kConfigArgId)->global = true;
  cmd.find_arg(cfg::kSkipSystemConfigArgId)->global = true;
  // version() gives this command -V/--version. subcommand_required() makes a line without a
  // subcommand a usage error.
  cmd.about("VPN client").version("0.2.0").subcommand_required();
  cmd.subcommand(cli::Command("status").about("Show status"));
  cmd.subcommand(cli::Command("connect").about("Connect").positional("server_id", "SERVER_ID", "Server to use"));
  cli::Command ks("killswitch");
  ks.about("Kill switch").subcommand_required();
  ks.subcommand(cli::Command("enable").about("Enable").flag("allow_lan", "allow-lan", 0, "Allow LAN traffic"));
  ks.subcommand(cli::Command("disable").about("Disable"));
  cmd.subcommand(std::move(ks));
  cmd.subcommand(cli::Command("servers").about("List servers").option("region", "region", 'r', "REGION", "Region"));
  // The final true makes NAME required, so it is shown as <NAME> instead of [NAME] and leaving it
  // out is an error.
  cmd.subcommand(cli::Command("need").positional("name", "NAME", "Required name", true));
  return cmd;
}

// Prepends a fixed start path as the first argument. Every usage line therefore reads
// qorvane_clientd, that path's last component, instead of the command's declared name.
qorvane::common::Result<cli::Matches, cli::Exit> run(const cli::Command& cmd, std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/sbin/qorvane_clientd");
  return cmd.try_parse(args);
}

TEST(CliParser, DaemonHelpListsOptionsInOrder) {
  auto r = run(daemon_command(), {"--help"});
  ASSERT_FALSE(r.ok());
  // A help request is not a successful parse: it arrives as an Exit with status 0 meant for
  // stdout.
  EXPECT_EQ(r.error().status, 0);
  EXPECT_FALSE(r.error().to_stderr);
  EXPECT_EQ(r.error().text,
            "VPN client daemon\n"
            "\n"
            "Usage: qorvane_clientd [OPTIONS]\n"
            "\n"
            "Options:\n"
            "      --clear-firewall                  Clear managed firewall rules and exit (Windows only)\n"
            "  -c, --config <CONFIG>                 Path to config file (default: OS-specific config dir + "
            "<component>.toml)\n"
            "      --skip-system-config              Skip loading system-wide configuration from /etc/qorvane\n"
            "      --initialize-early-boot-firewall  Apply early-boot firewall policy and exit (Linux only)\n"
            "  -h, --help                            Print help\n");
  auto short_help = run(daemon_command(), {"-h"});
  ASSERT_FALSE(short_help.ok());
  EXPECT_EQ(short_help.error().text, r.error().text);
  // help_text renders the same page directly when given the program name for the usage line.
  EXPECT_EQ(daemon_command().help_text("qorvane_clientd"), r.error().text);
}

TEST(CliParser, ConfigGroupCarriesItsOwnAboutUntilReplaced) {
  cli::Command cmd("x");
  cfg::add_config_args(cmd);
  // add_config_args brings an about text of its own. The daemon's later about() call replaces it,
  // as its help page shows.
  EXPECT_EQ(cmd.about_text(), "Common configuration arguments for all qorvane components");
  ASSERT_EQ(cmd.groups().size(), 1u);
  EXPECT_EQ(cmd.groups()[0].id, "ConfigArgs");
  EXPECT_EQ(cmd.groups()[0].args, (std::vector<std::string>{"config", "skip_system_config"}));
  EXPECT_FALSE(cmd.groups()[0].required);
  // The group is optional and allows both of its members together, so --config and
  // --skip-system-config can be combined.
  EXPECT_TRUE(cmd.groups()[0].multiple);
}

TEST(CliParser, DaemonArgumentsParse) {
  struct Case {
    std::vector<std::string> args;
    cfg::ConfigArgs config;
    bool clear;
    bool early;
  };
  // -c takes its value as the next word, glued on, or after "=". A value after "=" may begin with
  // "-" without being read as an option.
  const Case cases[] = {
      {{}, {}, false, false},
      {{"--clear-firewall", "--initialize-early-boot-firewall"}, {}, true, true},
      {{"-c", "a.toml"}, {.config = "a.toml"}, false, false},
      {{"-ca.toml"}, {.config = "a.toml"}, false, false},
      {{"-c=a.toml"}, {.config = "a.toml"}, false, false},
      {{"--config", "a b.toml", "--skip-system-config"}, {.config = "a b.toml", .skip_system_config = true}, false, false},
      {{"--config=-odd.toml"}, {.config = "-odd.toml"}, false, false},
      {{"--skip-system-config"}, {.config = std::nullopt, .skip_system_config = true}, false, false},
  };
  for (const Case& c : cases) {
    auto r = run(daemon_command(), c.args);
    ASSERT_TRUE(r.ok()) << (c.args.empty() ? "" : c.args[0]) << ": " << r.error().text;
    // config_args_from_matches rebuilds ConfigArgs from the parsed group, so each case compares
    // the whole struct, including a missing config path as nullopt.
    EXPECT_EQ(cfg::config_args_from_matches(r.value()), c.config);
    EXPECT_EQ(r->flag("clear_firewall"), c.clear);
    EXPECT_EQ(r->flag("initialize_early_boot_firewall"), c.early);
  }
}

TEST(CliParser, ArgumentErrorsGoToStderrWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string_view message;
  };
  const Case cases[] = {
      {{"--version"}, "unexpected argument '--version' found"},
      {{"-V"}, "unexpected argument '-V' found"},
      {{"extra"}, "unexpected argument 'extra' found"},
      {{"--clear-firewall=yes"}, "unexpected value 'yes' for '--clear-firewall' found; no more were expected"},
      {{"--config"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "--clear-firewall"}, "a value is required for '--config <CONFIG>' but none was supplied"},
      {{"-c", "a", "-c", "b"}, "the argument '--config <CONFIG>' cannot be used multiple times"},
      {{"--clear-firewall", "--clear-firewall"}, "the argument '--clear-firewall' cannot be used multiple times"},
  };
  for (const Case& c : cases) {
    auto r = run(daemon_command(), c.args);
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().to_stderr);
    // Every error shares one tail: a blank line, the usage line, another blank line and the
    // pointer to --help.
    EXPECT_EQ(r.error().text, "error: " + std::string(c.message) +
                                  "\n\nUsage: qorvane_clientd [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
}

TEST(CliParser, ProgramNameComesFromTheStartPath) {
  // program_name keeps the last path component. It falls back to the given name when the path is
  // empty or not valid UTF-8.
  EXPECT_EQ(cli::program_name("/opt/bin/qorvane_clientd", "qorvane-clientd"), "qorvane_clientd");
  EXPECT_EQ(cli::program_name("relative/tool", "x"), "tool");
  EXPECT_EQ(cli::program_name("/bin/bad\xFF", "qorvane-clientd"), "qorvane-clientd");
  EXPECT_EQ(cli::program_name("", "qorvane-clientd"), "qorvane-clientd");
  // An argument vector without even a program path still parses.
  auto r = daemon_command().try_parse({});
  ASSERT_TRUE(r.ok());
}

TEST(CliParser, SubcommandsPositionalsAndGlobalOptions) {
  const cli::Command cmd = client_command();

  // Options given before the subcommand name belong to the top-level matches.
  auto status = run(cmd, {"-c", "x.toml", "status"});
  ASSERT_TRUE(status.ok());
  ASSERT_NE(status->subcommand_name(), nullptr);
  EXPECT_EQ(*status->subcommand_name(), "status");
  EXPECT_EQ(status->value("config"), "x.toml");

  // A global option after the subcommand lands in the top-level matches.
  auto connect = run(cmd, {"connect", "gw-1", "--skip-system-config"});
  ASSERT_TRUE(connect.ok()) << connect.error().text;
  EXPECT_TRUE(connect->flag("skip_system_config"));
  // A subcommand's own arguments are read from subcommand_matches, not from the top-level matches.
  EXPECT_EQ(connect->subcommand_matches()->value("server_id"), "gw-1");
  auto bare = run(cmd, {"connect"});
  ASSERT_TRUE(bare.ok());
  // SERVER_ID is optional, so leaving it out gives nullopt instead of an error.
  EXPECT_EQ(bare->subcommand_matches()->value("server_id"), std::nullopt);

  auto nested = run(cmd, {"killswitch", "enable", "--allow-lan"});
  ASSERT_TRUE(nested.ok());
  const cli::Matches* ks = nested->subcommand_matches();
  ASSERT_NE(ks, nullptr);
  // Each nesting level has its own Matches: killswitch's matches name "enable", and enable's
  // matches hold --allow-lan.
  EXPECT_EQ(*ks->subcommand_name(), "enable");
  EXPECT_TRUE(ks->subcommand_matches()->flag("allow_lan"));

  auto servers = run(cmd, {"servers", "-r", "eu"});
  ASSERT_TRUE(servers.ok());
  EXPECT_EQ(servers->subcommand_matches()->value("region"), "eu");

  // "--" ends the options: what follows is positional even if it looks like one.
  auto dashed = run(cmd, {"connect", "--", "-odd"});
  ASSERT_TRUE(dashed.ok());
  EXPECT_EQ(dashed->subcommand_matches()->value("server_id"), "-odd");
}

TEST(CliParser, SubcommandErrorsAndHelp) {
  const cli::Command cmd = client_command();
  struct Case {
    std::vector<std::string> args;
    std::string_view text;
  };
  const Case cases[] = {
      {{"frobnicate"},
       "error: unrecognized subcommand 'frobnicate'\n\nUsage: qorvane_clientd [OPTIONS] <COMMAND>\n\n"
       "For more information, try '--help'.\n"},
      {{},
       "error: 'qorvane_clientd' requires a subcommand but one was not provided\n"
       "  [subcommands: status, connect, killswitch, servers, need]\n\n"
       "Usage: qorvane_clientd [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"connect", "a", "b"},
       "error: unexpected argument 'b' found\n\nUsage: qorvane_clientd connect [OPTIONS] [SERVER_ID]\n\n"
       "For more information, try '--help'.\n"},
      {{"need"},
       "error: the following required arguments were not provided:\n  <NAME>\n\n"
       "Usage: qorvane_clientd need [OPTIONS] <NAME>\n\nFor more information, try '--help'.\n"},
      {{"killswitch", "enable", "--allow-lan", "--region", "x"},
       "error: unexpected argument '--region' found\n\nUsage: qorvane_clientd killswitch enable [OPTIONS]\n\n"
       "For more information, try '--help'.\n"},
  };
  for (const Case& c : cases) {
    auto r = run(cmd, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(r.error().to_stderr);
    EXPECT_EQ(r.error().text, c.text);
  }

  auto top = run(cmd, {"--help"});
  ASSERT_FALSE(top.ok());
  EXPECT_EQ(top.error().status, 0);
  EXPECT_EQ(top.error().text,
            "VPN client\n\n"
            "Usage: qorvane_clientd [OPTIONS] <COMMAND>\n\n"
            "Commands:\n"
            "  status                    Show status\n"
            "  connect                   Connect\n"
            "  killswitch                Kill switch\n"
            "  servers                   List servers\n"
            "  need\n"
            "\n"
            "Options:\n"
            "  -c, --config <CONFIG>     Path to config file (default: OS-specific config dir + <component>.toml)\n"
            "      --skip-system-config  Skip loading system-wide configuration from /etc/qorvane\n"
            "  -h, --help                Print help\n"
            "  -V, --version             Print version\n");

  // Subcommand help keeps the global options but not -V, which was declared on the top-level
  // command only.
  auto sub = run(cmd, {"connect", "-h"});
  ASSERT_FALSE(sub.ok());
  EXPECT_EQ(sub.error().status, 0);
  EXPECT_EQ(sub.error().text,
            "Connect\n\n"
            "Usage: qorvane_clientd connect [OPTIONS] [SERVER_ID]\n\n"
            "Arguments:\n"
            "  [SERVER_ID]               Server to use\n"
            "\n"
            "Options:\n"
            "  -c, --config <CONFIG>     Path to config file (default: OS-specific config dir + <component>.toml)\n"
            "      --skip-system-config  Skip loading system-wide configuration from /etc/qorvane\n"
            "  -h, --help                Print help\n");

  auto version = run(cmd, {"--version"});
  ASSERT_FALSE(version.ok());
  EXPECT_EQ(version.error().status, 0);
  // Version output uses the command's declared name, not the program name taken from the start
  // path.
  EXPECT_EQ(version.error().text, "qorvane-client 0.2.0\n");
}

TEST(CliParser, GroupRules) {
  cli::Command cmd("tool");
  cmd.flag("a", "alpha", 'a', "A").flag("b", "beta", 'b', "B");
  // The group is required and does not allow more than one member, so both and neither are errors
  // while exactly one parses.
  cmd.group(cli::ArgGroup{"pick", {"a", "b"}, true, false});
  // -ab bundles both short flags into one word, which is enough to break the one-member rule.
  auto both = run(cmd, {"-ab"});
  ASSERT_FALSE(both.ok());
  EXPECT_EQ(both.error().text.substr(0, both.error().text.find('\n')),
            "error: the argument '--alpha' cannot be used with '--beta'");
  auto none = run(cmd, {});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text.substr(0, none.error().text.find("\n\n")),
            "error: the following required arguments were not provided:\n  <--alpha|--beta>");
  auto one = run(cmd, {"--beta"});
  ASSERT_TRUE(one.ok());
  EXPECT_TRUE(one->flag("b"));
  EXPECT_FALSE(one->flag("a"));
}

}  // namespace

namespace {

// The tree above with help on an empty line and the `help` command.
cli::Command helpful_command() {
  cli::Command cmd = client_command();
  // arg_required_else_help turns an empty line into the help page. help_subcommand adds a help
  // command that prints the page of the subcommand path that follows it.
  cmd.arg_required_else_help();
  cmd.help_subcommand();
  return cmd;
}

TEST(CliParser, HelpCommandAndHelpOnEmptyLines) {
  const cli::Command cmd = helpful_command();
  const struct {
    std::vector<std::string> args;
    int status;
    bool to_stderr;
    std::string starts_with;
  } cases[] = {
      {{}, 2, true, "VPN client\n\nUsage: qorvane_clientd [OPTIONS] <COMMAND>"},
      {{"help"}, 0, false, "VPN client\n\nUsage: qorvane_clientd [OPTIONS] <COMMAND>"},
      {{"help", "killswitch"}, 0, false, "Kill switch\n\nUsage: qorvane_clientd killswitch [OPTIONS] <COMMAND>"},
      {{"help", "killswitch", "enable"}, 0, false, "Enable\n\nUsage: qorvane_clientd killswitch enable [OPTIONS]"},
      {{"killswitch", "help", "enable"}, 0, false, "Enable\n\nUsage: qorvane_clientd killswitch enable [OPTIONS]"},
      {{"help", "nope"}, 2, true, "error: unrecognized subcommand 'nope'"},
      {{"--skip-system-config"}, 2, true, "error: 'qorvane_clientd' requires a subcommand"},
      {{"servers", "-r", "\xff"}, 2, true, "error: invalid UTF-8 was detected in one or more arguments"},
  };
  for (const auto& c : cases) {
    auto r = run(cmd, c.args);
    ASSERT_FALSE(r.ok()) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().to_stderr, c.to_stderr);
    EXPECT_EQ(r.error().text.substr(0, c.starts_with.size()), c.starts_with) << r.error().text;
  }
  // The help page lists the help command last among the commands.
  EXPECT_NE(cmd.help_text("x").find("  need\n  help                      Print this message or the help of the given subcommand(s)\n"),
            std::string::npos)
      << cmd.help_text("x");
  // A subcommand that wants one shows its own help when given nothing.
  cli::Command nested = client_command();
  cli::Command group("group");
  group.about("Group").subcommand(cli::Command("one").about("One")).subcommand_required().arg_required_else_help();
  nested.subcommand(std::move(group));
  // The bare group command reaches arg_required_else_help on the subcommand itself, not on the
  // top-level command.
  auto bare = run(nested, {"group"});
  ASSERT_FALSE(bare.ok());
  EXPECT_EQ(bare.error().status, 2);
  EXPECT_TRUE(bare.error().to_stderr);
  // The text opens with the group's about line, which shows that the subcommand's page was chosen
  // and not the top-level page.
  EXPECT_EQ(bare.error().text.substr(0, 7), "Group\n\n");
}

}  // namespace
