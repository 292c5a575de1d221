#pragma once
// A small command-line parser for the programs' options, flags, positional
// arguments and subcommands.
//
//   cli::Command cmd("qorvane-clientd");
//   cmd.flag("clear_firewall", "clear-firewall", 0, "Clear managed firewall rules and exit");
//   cmd.option("config", "config", 'c', "CONFIG", "Path to config file");
//   cli::Matches m = cmd.parse(argc, argv);   // prints help or errors and exits
//   if (m.flag("clear_firewall")) ...
//
// `-h/--help` is built in: it prints the help text to standard output and ends
// with status 0. An argument error prints "error: ...", the usage line and a
// hint to use --help to standard error and ends with status 2. `try_parse`
// returns those outcomes instead of printing and exiting.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvane/common/error.hpp"

namespace qorvane::common::cli {

// One option, flag or positional argument.
struct Arg {
  std::string id;          // the name its value is looked up by
  std::string long_name;   // "config" for --config; empty for positionals and short-only options
  char short_name = 0;     // 'c' for -c; 0 for none
  std::string value_name;  // "CONFIG"; for options and positionals
  std::string help;
  bool takes_value = false;
  bool positional = false;
  bool required = false;
  bool global = false;  // also accepted after a subcommand name
};

// A named set of arguments. With `multiple` false at most one member may be
// given; with `required` true at least one must be.
struct ArgGroup {
  std::string id;
  std::vector<std::string> args;
  bool required = false;
  bool multiple = true;
};

// What a parse found.
class Matches {
 public:
  // Whether the argument was given (a flag, an option with its value, a positional).
  bool contains(std::string_view id) const;
  bool flag(std::string_view id) const { return contains(id); }
  // The value of an option or positional; nullopt when it was not given.
  std::optional<std::string> value(std::string_view id) const;

  // The subcommand given, with its own matches; nullptr when none.
  const std::string* subcommand_name() const { return subs_.empty() ? nullptr : &sub_name_; }
  const Matches* subcommand_matches() const { return subs_.empty() ? nullptr : &subs_.front(); }

 private:
  friend class Command;
  std::vector<std::pair<std::string, std::optional<std::string>>> given_;
  std::string sub_name_;
  std::vector<Matches> subs_;  // zero or one
};

// The end of a parse that is not a set of matches: help or version text
// (status 0, standard output) or an argument error (status 2, standard error).
struct Exit {
  int status = 0;
  std::string text;
  bool to_stderr = false;
};

class Command {
 public:
  explicit Command(std::string name);

  // The description shown at the top of the help text; a later call replaces it.
  Command& about(std::string text);
  // Adds -V/--version, which prints "<name> <version>".
  Command& version(std::string text);

  Command& flag(std::string id, std::string long_name, char short_name, std::string help);
  Command& option(std::string id, std::string long_name, char short_name, std::string value_name,
                  std::string help);
  Command& positional(std::string id, std::string value_name, std::string help, bool required = false);
  Command& arg(Arg a);
  Command& group(ArgGroup g);
  Command& subcommand(Command sub);
  Command& subcommand_required(bool required = true);
  // Given no arguments at all, the command shows its help on standard error
  // and the parse ends with status 2.
  Command& arg_required_else_help(bool on = true);
  // Adds the `help [COMMAND]...` subcommand to this command and, recursively,
  // to every command below it that has subcommands (call after adding them).
  Command& help_subcommand(bool on = true);

  // The argument with `id`, to adjust it after it was added; nullptr when none.
  Arg* find_arg(std::string_view id);

  const std::string& name() const { return name_; }
  const std::string& about_text() const { return about_; }
  const std::vector<Arg>& args() const { return args_; }
  const std::vector<ArgGroup>& groups() const { return groups_; }
  const std::vector<Command>& subcommands() const { return subs_; }

  // The help text of this command, as `-h` prints it, with `bin` as the program name.
  std::string help_text(std::string_view bin) const;

  // Parses `argv`, whose first element is the program path (not an argument).
  Result<Matches, Exit> try_parse(const std::vector<std::string>& argv) const;

  // Parses the process's arguments; on help, version or an argument error it
  // prints the text to its stream and ends the process with the status.
  Matches parse(int argc, const char* const* argv) const;

 private:
  struct Parser;

  std::string name_;
  std::string about_;
  std::string version_;
  std::vector<Arg> args_;
  std::vector<ArgGroup> groups_;
  std::vector<Command> subs_;
  bool subcommand_required_ = false;
  bool arg_required_else_help_ = false;
  bool help_subcommand_ = false;
};

// The program name that usage lines show: the file name of `argv0` when it is
// valid UTF-8 and not empty, else `fallback`.
std::string program_name(std::string_view argv0, std::string_view fallback);

}  // namespace qorvane::common::cli
