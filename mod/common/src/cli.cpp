/*
 * Declares command-line interfaces and parses argv against them, giving either the parsed matches
 * or an Exit that carries text, a status and a stream. A Command is built through chained setters
 * that append Args, ArgGroups and subcommands, and help_text and Parser::help render through the
 * same help_page layout. try_parse checks each argument after argv[0] for valid UTF-8. Parser::run
 * then walks argv with one shared cursor, records each argument into the Matches of the command
 * that declared it, and descends into at most one subcommand, passing its global options down.
 * Once the words are used up, run checks required args, groups and a required subcommand. parse
 * prints any Exit text and ends the process with its status.
 */
#include "qorvane/common/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "qorvane/common/text.hpp"

namespace qorvane::common::cli {

namespace {

// "--config <CONFIG>", "-r <REGION>", "--flag", "<SERVER_ID>": how errors name an argument.
std::string display_name(const Arg& a) {
  // Positionals are named by their value name alone, so a positional with value name SERVER_ID
  // shows as "<SERVER_ID>".
  if (a.positional) return fmt::format("<{}>", a.value_name);
  // The long name is preferred, so an arg with long "config" and short 'c' shows as "--config".
  // Only when the long name is empty is the short form used, e.g. "-r".
  std::string out = !a.long_name.empty() ? "--" + a.long_name : std::string("-") + a.short_name;
  if (a.takes_value) out += fmt::format(" <{}>", a.value_name);
  return out;
}

// The left column of the help's option list.
std::string help_left(const Arg& a) {
  if (a.positional) return a.required ? fmt::format("<{}>", a.value_name) : fmt::format("[{}]", a.value_name);
  std::string out;
  if (a.short_name != 0) {
    out = fmt::format("-{}", a.short_name);
    if (!a.long_name.empty()) out += ", ";
  } else {
    // Four spaces stand in for the missing "-x, " so that long names line up with those that do
    // have a short form.
    out = "    ";
  }
  if (!a.long_name.empty()) out += "--" + a.long_name;
  if (a.takes_value) out += fmt::format(" <{}>", a.value_name);
  return out;
}

// The flags every command has: -h/--help, and -V/--version when it has a version.
Arg builtin_flag(const char* name, char short_name, const char* help) {
  Arg a;
  a.id = name;
  a.long_name = name;
  a.short_name = short_name;
  a.help = help;
  return a;
}
// The built-ins are never added to args_; run tests for them by name before any lookup, and help
// output appends them as inherited rows.
Arg builtin_help() { return builtin_flag("help", 'h', "Print help"); }
Arg builtin_version() { return builtin_flag("version", 'V', "Print version"); }

}  // namespace

std::string program_name(std::string_view argv0, std::string_view fallback) {
  // Only the last path component is kept, so "/usr/bin/tool" gives "tool". An argv0 of "" or one
  // ending in a separator gives an empty name and so the fallback.
  std::string file = std::filesystem::path(std::string(argv0)).filename().string();
  if (file.empty() || !text::is_valid_utf8(file)) return std::string(fallback);
  return file;
}

// ---- Matches ----------------------------------------------------------------

bool Matches::contains(std::string_view id) const {
  // Linear search over the recorded arguments in the order they were given.
  return std::any_of(given_.begin(), given_.end(), [&](const auto& g) { return g.first == id; });
}

std::optional<std::string> Matches::value(std::string_view id) const {
  for (const auto& g : given_) {
    // A flag is recorded with no value, so for a flag this returns nullopt whether or not it was
    // given; use contains for flags.
    if (g.first == id) return g.second;
  }
  return std::nullopt;
}

// ---- Command definition -------------------------------------------------------

Command::Command(std::string name) : name_(std::move(name)) {}

Command& Command::about(std::string text) {
  about_ = std::move(text);
  return *this;
}

Command& Command::version(std::string text) {
  version_ = std::move(text);
  return *this;
}

Command& Command::flag(std::string id, std::string long_name, char short_name, std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.help = std::move(help);
  return arg(std::move(a));
}

Command& Command::option(std::string id, std::string long_name, char short_name, std::string value_name,
                         std::string help) {
  Arg a;
  a.id = std::move(id);
  a.long_name = std::move(long_name);
  a.short_name = short_name;
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.takes_value = true;
  return arg(std::move(a));
}

Command& Command::positional(std::string id, std::string value_name, std::string help, bool required) {
  Arg a;
  a.id = std::move(id);
  a.value_name = std::move(value_name);
  a.help = std::move(help);
  a.takes_value = true;
  a.positional = true;
  a.required = required;
  return arg(std::move(a));
}

Command& Command::arg(Arg a) {
  args_.push_back(std::move(a));
  return *this;
}

Command& Command::group(ArgGroup g) {
  groups_.push_back(std::move(g));
  return *this;
}

Command& Command::subcommand(Command sub) {
  subs_.push_back(std::move(sub));
  return *this;
}

Command& Command::subcommand_required(bool required) {
  subcommand_required_ = required;
  return *this;
}

Command& Command::arg_required_else_help(bool on) {
  arg_required_else_help_ = on;
  return *this;
}

Command& Command::help_subcommand(bool on) {
  help_subcommand_ = on;
  // The setting is pushed down only into subcommands that have their own subcommands, and only
  // into those added before this call.
  for (Command& sub : subs_) {
    if (!sub.subs_.empty()) sub.help_subcommand(on);
  }
  return *this;
}

// The pointer points into args_ and becomes invalid when a later arg() call grows the vector.
Arg* Command::find_arg(std::string_view id) {
  for (Arg& a : args_) {
    if (a.id == id) return &a;
  }
  return nullptr;
}

// ---- Help -------------------------------------------------------------------

namespace {

struct HelpSection {
  std::string title;
  std::vector<std::pair<std::string, std::string>> rows;
};

std::string usage_line(const Command& cmd, std::string_view path) {
  std::string out = fmt::format("{} [OPTIONS]", path);
  for (const Arg& a : cmd.args()) {
    if (!a.positional) continue;
    // Positionals appear in declaration order, required ones as "<X>" and optional ones as "[X]".
    out += a.required ? fmt::format(" <{}>", a.value_name) : fmt::format(" [{}]", a.value_name);
  }
  return out;
}

constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

std::string help_page(const Command& cmd, std::string_view path, const std::vector<Arg>& inherited,
                      bool subcommand_required, bool help_subcommand = false) {
  std::vector<HelpSection> sections;
  if (!cmd.subcommands().empty()) {
    HelpSection s{"Commands", {}};
    for (const Command& sub : cmd.subcommands()) s.rows.emplace_back(sub.name(), sub.about_text());
    if (help_subcommand) s.rows.emplace_back("help", std::string(kHelpCommandAbout));
    sections.push_back(std::move(s));
  }
  HelpSection positionals{"Arguments", {}};
  HelpSection options{"Options", {}};
  // Declared args keep their declaration order, and inherited rows come after the command's own
  // options.
  for (const Arg& a : cmd.args()) (a.positional ? positionals : options).rows.emplace_back(help_left(a), a.help);
  for (const Arg& a : inherited) options.rows.emplace_back(help_left(a), a.help);
  if (!positionals.rows.empty()) sections.push_back(std::move(positionals));
  // The Options section is always emitted, even when it is empty.
  sections.push_back(std::move(options));

  // One width is used across all sections so that every help column starts at the same place.
  std::size_t width = 0;
  for (const HelpSection& s : sections) {
    for (const auto& row : s.rows) width = std::max(width, row.first.size());
  }

  std::string out;
  if (!cmd.about_text().empty()) out += cmd.about_text() + "\n\n";
  std::string usage = usage_line(cmd, path);
  if (!cmd.subcommands().empty()) usage += subcommand_required ? " <COMMAND>" : " [COMMAND]";
  out += fmt::format("Usage: {}\n", usage);
  for (const HelpSection& s : sections) {
    out += fmt::format("\n{}:\n", s.title);
    for (const auto& [left, help] : s.rows) {
      // The left column is padded to the shared width plus two spaces. Trailing blanks are trimmed
      // so that a row with empty help does not end in spaces.
      std::string line = fmt::format("  {:<{}}  {}", left, width, help);
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  return out;
}

}  // namespace

std::string Command::help_text(std::string_view bin) const {
  // The top-level page has no inherited globals, only the built-ins.
  std::vector<Arg> builtins{builtin_help()};
  if (!version_.empty()) builtins.push_back(builtin_version());
  return help_page(*this, bin, builtins, subcommand_required_, help_subcommand_);
}

// ---- Parsing ------------------------------------------------------------------

struct Command::Parser {
  // Ties an Arg to the Matches that records it, so a global declared by a parent is stored in the
  // parent's matches even when it is given after a subcommand.
  struct Known {
    const Arg* arg;
    Matches* owner;
  };

  std::string bin;
  const std::vector<std::string>& argv;
  // Starts at 1 to skip argv[0]. It is shared by the recursive run calls and by help_command, so
  // each word is used once.
  std::size_t i = 1;

  Exit error(const Command& cmd, std::string_view path, std::string_view message) const {
    std::string usage = usage_line(cmd, path);
    if (!cmd.subs_.empty()) usage += cmd.subcommand_required_ ? " <COMMAND>" : " [COMMAND]";
    // Errors always exit with status 2 and go to stderr.
    return Exit{2, fmt::format("error: {}\n\nUsage: {}\n\nFor more information, try '--help'.\n", message, usage),
                true};
  }

  Exit help(const Command& cmd, std::string_view path, const std::vector<Known>& globals) const {
    std::vector<Arg> inherited;
    for (const Known& k : globals) {
      // Globals the command declares itself are skipped so they are not listed twice; the check
      // compares pointers, not ids.
      if (std::none_of(cmd.args_.begin(), cmd.args_.end(), [&](const Arg& a) { return &a == k.arg; })) {
        inherited.push_back(*k.arg);
      }
    }
    inherited.push_back(builtin_help());
    if (!cmd.version_.empty()) inherited.push_back(builtin_version());
    return Exit{0, help_page(cmd, path, inherited, cmd.subcommand_required_, cmd.help_subcommand_), false};
  }

  // `help [COMMAND]...`: the help of the command the remaining words name.
  Exit help_command(const Command& cmd, const std::string& path, const std::vector<Known>& globals) {
    // Every remaining word is taken as a subcommand path, e.g. "help a b" shows the page of
    // subcommand b of a. The first unknown word is an error reported against the deepest command
    // found so far.
    const Command* target = &cmd;
    std::string target_path = path;
    while (i < argv.size()) {
      const std::string& word = argv[i++];
      auto sub = std::find_if(target->subs_.begin(), target->subs_.end(),
                              [&](const Command& s) { return s.name_ == word; });
      if (sub == target->subs_.end()) {
        return error(*target, target_path, fmt::format("unrecognized subcommand '{}'", word));
      }
      target = &*sub;
      target_path += " " + sub->name_;
    }
    return help(*target, target_path, globals);
  }

  // Records one argument; a second occurrence is an error.
  std::optional<Exit> record(const Command& cmd, std::string_view path, const Known& k,
                             std::optional<std::string> value) const {
    // Duplicates are checked per owner, so a global given both before and after a subcommand is
    // rejected.
    if (k.owner->contains(k.arg->id)) {
      return error(cmd, path, fmt::format("the argument '{}' cannot be used multiple times", display_name(*k.arg)));
    }
    k.owner->given_.emplace_back(k.arg->id, std::move(value));
    return std::nullopt;
  }

  // A value for an option, taken from the next argument; one that looks like an option is not taken.
  std::optional<std::string> next_value() {
    if (i >= argv.size()) return std::nullopt;
    const std::string& v = argv[i];
    // A lone "-" is taken as a value, but "-5" or "--x" is not, so "--n -5" reports a missing
    // value.
    if (v.size() > 1 && v[0] == '-') return std::nullopt;
    ++i;
    return v;
  }

  std::optional<Exit> run(const Command& cmd, const std::string& path, Matches& matches, std::vector<Known> globals) {
    // Inherited globals come first, so when a name clashes find_long and find_short resolve to the
    // ancestor's arg.
    std::vector<Known> known = globals;
    for (const Arg& a : cmd.args_) {
      if (!a.positional) known.push_back(Known{&a, &matches});
    }
    auto find_long = [&](std::string_view name) -> const Known* {
      for (const Known& k : known) {
        if (!k.arg->long_name.empty() && k.arg->long_name == name) return &k;
      }
      return nullptr;
    };
    auto find_short = [&](char c) -> const Known* {
      for (const Known& k : known) {
        if (k.arg->short_name == c) return &k;
      }
      return nullptr;
    };
    std::vector<const Arg*> positionals;
    for (const Arg& a : cmd.args_) {
      if (a.positional) positionals.push_back(&a);
    }
    std::vector<Known> child_globals = globals;
    for (const Arg& a : cmd.args_) {
      // Only this command's own global, non-positional args are added to what its subcommand
      // inherits.
      if (a.global && !a.positional) child_globals.push_back(Known{&a, &matches});
    }

    // When no words are left, the help page is shown as an error: status 2, on stderr.
    if (cmd.arg_required_else_help_ && i >= argv.size()) {
      Exit shown = help(cmd, path, globals);
      shown.status = 2;
      shown.to_stderr = true;
      return shown;
    }

    std::size_t next_positional = 0;
    bool options_done = false;
    while (i < argv.size()) {
      const std::string& a = argv[i++];
      // After "--", every word is a positional value, even one that starts with '-'.
      if (!options_done && a == "--") {
        options_done = true;
        continue;
      }
      if (!options_done && a.size() > 2 && a.compare(0, 2, "--") == 0) {
        std::size_t eq = a.find('=');
        // The split is at the first '=', so "--out=a=b" gives the name "out" and the value "a=b".
        std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
        std::optional<std::string> inline_value;
        if (eq != std::string::npos) inline_value = a.substr(eq + 1);
        // Built-ins match only without "="; "--help=x" falls through to the lookup below.
        if (name == "help" && !inline_value) return help(cmd, path, globals);
        if (name == "version" && !inline_value && !cmd.version_.empty()) {
          return Exit{0, fmt::format("{} {}\n", cmd.name_, cmd.version_), false};
        }
        const Known* k = find_long(name);
        if (k == nullptr) return error(cmd, path, fmt::format("unexpected argument '{}' found", a));
        if (!k->arg->takes_value) {
          if (inline_value) {
            return error(cmd, path,
                         fmt::format("unexpected value '{}' for '--{}' found; no more were expected", *inline_value,
                                     name));
          }
          if (auto e = record(cmd, path, *k, std::nullopt)) return e;
          continue;
        }
        // An inline value wins, and otherwise the next word is taken if it does not look like an
        // option.
        std::optional<std::string> value = inline_value ? inline_value : next_value();
        if (!value) {
          return error(cmd, path,
                       fmt::format("a value is required for '{}' but none was supplied", display_name(*k->arg)));
        }
        if (auto e = record(cmd, path, *k, std::move(value))) return e;
        continue;
      }
      if (!options_done && a.size() > 1 && a[0] == '-') {
        // A cluster such as "-vq" records v and then q. An option inside a cluster takes the rest
        // of the word, so "-ofile" and "-o=file" both give "file", and the break ends the cluster.
        for (std::size_t j = 1; j < a.size(); ++j) {
          char c = a[j];
          // An 'h' anywhere in a cluster shows help, even after other letters, and this does not
          // depend on any declared arg.
          if (c == 'h') return help(cmd, path, globals);
          if (c == 'V' && !cmd.version_.empty()) return Exit{0, fmt::format("{} {}\n", cmd.name_, cmd.version_), false};
          const Known* k = find_short(c);
          if (k == nullptr) {
            // The whole word is quoted when the first letter is unknown, and only "-c" when a
            // later letter is.
            std::string shown = j == 1 ? a : fmt::format("-{}", c);
            return error(cmd, path, fmt::format("unexpected argument '{}' found", shown));
          }
          if (!k->arg->takes_value) {
            if (auto e = record(cmd, path, *k, std::nullopt)) return e;
            continue;
          }
          std::optional<std::string> value;
          if (j + 1 < a.size()) {
            value = a.substr(a[j + 1] == '=' ? j + 2 : j + 1);
          } else {
            value = next_value();
          }
          if (!value) {
            return error(cmd, path,
                         fmt::format("a value is required for '{}' but none was supplied", display_name(*k->arg)));
          }
          if (auto e = record(cmd, path, *k, std::move(value))) return e;
          break;
        }
        continue;
      }
      // A subcommand name or a positional value; after "--" only a value.
      if (!options_done && !cmd.subs_.empty() && next_positional == positionals.size()) {
        if (cmd.help_subcommand_ && a == "help") return help_command(cmd, path, globals);
        auto sub = std::find_if(cmd.subs_.begin(), cmd.subs_.end(), [&](const Command& s) { return s.name_ == a; });
        if (sub == cmd.subs_.end()) return error(cmd, path, fmt::format("unrecognized subcommand '{}'", a));
        matches.sub_name_ = sub->name_;
        matches.subs_.emplace_back();
        // The single sub-Matches is filled by a recursive run on the shared cursor. The break then
        // stops this level, so the parent never sees the words the subcommand consumed.
        if (auto e = run(*sub, path + " " + sub->name_, matches.subs_.front(), child_globals)) return e;
        break;
      }
      if (next_positional < positionals.size()) {
        if (auto e = record(cmd, path, Known{positionals[next_positional++], &matches}, a)) return e;
        continue;
      }
      // Reached when all positional slots are filled and there is no subcommand to take the word.
      return error(cmd, path, fmt::format("unexpected argument '{}' found", a));
    }

    std::vector<std::string> missing;
    for (const Arg& a : cmd.args_) {
      // Missing arguments are collected together so that one error lists them all, one per line.
      if (a.required && !matches.contains(a.id)) missing.push_back(display_name(a));
    }
    for (const ArgGroup& g : cmd.groups_) {
      std::vector<const Arg*> given;
      for (const std::string& id : g.args) {
        auto it = std::find_if(cmd.args_.begin(), cmd.args_.end(), [&](const Arg& x) { return x.id == id; });
        if (it != cmd.args_.end() && matches.contains(id)) given.push_back(&*it);
      }
      if (!g.multiple && given.size() > 1) {
        // Only the first two conflicting members, in group declaration order, are named.
        return error(cmd, path,
                     fmt::format("the argument '{}' cannot be used with '{}'", display_name(*given[0]),
                                 display_name(*given[1])));
      }
      if (g.required && given.empty()) {
        // The group is listed as one entry such as "<--a|--b>"; ids that no arg declares are left
        // out.
        std::string names;
        for (const std::string& id : g.args) {
          auto it = std::find_if(cmd.args_.begin(), cmd.args_.end(), [&](const Arg& x) { return x.id == id; });
          if (it == cmd.args_.end()) continue;
          if (!names.empty()) names += "|";
          names += display_name(*it);
        }
        missing.push_back(fmt::format("<{}>", names));
      }
    }
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += "\n  " + m;
      return error(cmd, path, "the following required arguments were not provided:" + list);
    }
    // This is checked after the required arguments, so a missing argument is reported before a
    // missing subcommand.
    if (cmd.subcommand_required_ && matches.subs_.empty() && !cmd.subs_.empty()) {
      std::string names;
      for (const Command& s : cmd.subs_) names += (names.empty() ? "" : ", ") + s.name_;
      return error(cmd, path,
                   fmt::format("'{}' requires a subcommand but one was not provided\n  [subcommands: {}]", path,
                               names));
    }
    return std::nullopt;
  }
};

Result<Matches, Exit> Command::try_parse(const std::vector<std::string>& argv) const {
  // An empty argv uses the command's own name as the program name.
  Parser p{program_name(argv.empty() ? std::string_view() : std::string_view(argv.front()), name_), argv};
  for (std::size_t k = 1; k < argv.size(); ++k) {
    // argv[0] is exempt; it has already been checked inside program_name.
    if (!text::is_valid_utf8(argv[k])) return p.error(*this, p.bin, "invalid UTF-8 was detected in one or more arguments");
  }
  Matches matches;
  // The top-level command starts with no inherited globals.
  if (auto e = p.run(*this, p.bin, matches, {})) return std::move(*e);
  return matches;
}

Matches Command::parse(int argc, const char* const* argv) const {
  std::vector<std::string> args;
  // Null entries in argv become empty strings rather than being skipped.
  for (int k = 0; k < argc; ++k) args.emplace_back(argv[k] != nullptr ? argv[k] : "");
  Result<Matches, Exit> r = try_parse(args);
  if (r) return std::move(r).value();
  const Exit& e = r.error();
  // Help and version text go to stdout, and errors and required-else-help pages go to stderr. The
  // process then exits with the Exit status.
  std::FILE* stream = e.to_stderr ? stderr : stdout;
  std::fwrite(e.text.data(), 1, e.text.size(), stream);
  std::fflush(stream);
  std::exit(e.status);
}

}  // namespace qorvane::common::cli
