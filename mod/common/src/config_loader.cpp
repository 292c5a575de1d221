// The layered configuration loader: system file, given or user file,
// environment; merged into one tree and filled into a record.

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "qorvane/common/cli.hpp"
#include "qorvane/common/config.hpp"
#include "qorvane/common/config_formats.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/text.hpp"

extern char** environ;

namespace qorvane::common::config {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kLog = "common::config";
constexpr std::string_view kEnvironmentOrigin = "the environment";

// Extensions probed for a file that does not exist as named, in this order.
constexpr std::array<std::string_view, 7> kProbeExtensions = {"toml", "json", "yaml", "yml", "ini", "ron", "json5"};

// An entry exists when its attributes can be read; a folder counts.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::status(p, ec);
  return !ec && st.type() != fs::file_type::not_found && st.type() != fs::file_type::none;
}

// The level of a note about the user's file: info the first time this process
// says `what` about `path`, debug after that. A front end that loads the
// configuration for every command would otherwise repeat it each time.
log::Level once_then_debug(std::string_view what, const fs::path& path) {
  static std::mutex mutex;
  static std::set<std::string> said;
  std::string key = std::string(what) + '\0' + path.string();
  std::lock_guard lock(mutex);
  return said.insert(std::move(key)).second ? log::Level::Info : log::Level::Debug;
}

bool is_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The name a file's values carry: relative to the current folder when possible.
std::string origin_name(const fs::path& file) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (!ec) {
    fs::path rel = file.lexically_normal().lexically_relative(cwd.lexically_normal());
    if (!rel.empty()) return rel.string();
  }
  return file.string();
}

// Printable form of possibly invalid text: invalid bytes as \xNN.
std::string escape_bytes(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    // Copy the longest valid run, then escape one byte.
    std::size_t j = i;
    while (j < s.size()) {
      char32_t cp = 0;
      const std::size_t len = text::utf8_sequence(s, j, cp);
      if (len == 0) break;
      j += len;
    }
    out.append(s.substr(i, j - i));
    if (j < s.size()) out += fmt::format("\\x{:02X}", static_cast<unsigned char>(s[j++]));
    i = j;
  }
  return out;
}

// Reads one file in one format. nullopt when the file cannot be read.
Result<std::optional<Value>> read_file(const fs::path& file, FileFormat format) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::optional<Value>{};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::optional<Value>{};
  std::string origin = origin_name(file);
  Result<Value> parsed = parse_config_text(format, sanitize_utf8(bytes));
  if (!parsed) return Error(fmt::format("{} in {}", parsed.error().message(), origin));
  parsed.value().set_origin(std::move(origin));
  return std::optional<Value>{std::move(parsed).value()};
}

// An optional file layer: the file as named when it exists, else the first
// sibling with a known extension appended; nothing when neither is found.
Result<std::optional<Value>> read_file_layer(const fs::path& given) {
  std::error_code ec;
  fs::path path = given.is_absolute() ? given : fs::current_path(ec) / given;
  if (ec) path = given;
  if (is_file(path)) {
    std::string ext = path.extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    std::optional<FileFormat> format = format_for_extension(ext);
    if (!format) return std::optional<Value>{};
    return read_file(path, *format);
  }
  for (std::string_view ext : kProbeExtensions) {
    fs::path candidate = path;
    candidate += ".";
    candidate += ext;
    if (is_file(candidate)) return read_file(candidate, *format_for_extension(ext));
  }
  return std::optional<Value>{};
}

// The environment layer: QORVANE_<COMPONENT>__a__b=value sets key a.b.
Result<Value> read_environment(std::string_view component) {
  const std::string prefix = text::ascii_lower(fmt::format("QORVANE_{}__", text::ascii_upper(component)));
  std::vector<std::pair<std::string, std::string>> vars;
  for (char** env = environ; env != nullptr && *env != nullptr; ++env) {
    std::string_view entry(*env);
    std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = entry.substr(0, eq);
    if (text::ascii_lower(name.substr(0, prefix.size())) != prefix) continue;
    vars.emplace_back(std::string(name), std::string(entry.substr(eq + 1)));
  }
  // A stable order, so that `a=1` and `a__b=2` settle the same way on every run.
  std::sort(vars.begin(), vars.end());

  auto origin = std::make_shared<const std::string>(kEnvironmentOrigin);
  Value root = Value::table();
  for (const auto& [name, value] : vars) {
    std::string path = text::ascii_lower(std::string_view(name).substr(prefix.size()));
    std::vector<std::string> keys;
    std::size_t start = 0;
    while (true) {
      std::size_t sep = path.find("__", start);
      std::string segment = path.substr(start, sep == std::string::npos ? std::string::npos : sep - start);
      // A "." in a name nests as "__" does.
      std::size_t dot_start = 0;
      while (true) {
        std::size_t dot = segment.find('.', dot_start);
        keys.push_back(segment.substr(dot_start, dot == std::string::npos ? std::string::npos : dot - dot_start));
        if (dot == std::string::npos) break;
        dot_start = dot + 1;
      }
      if (sep == std::string::npos) break;
      start = sep + 2;
    }
    if (std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.empty(); })) continue;
    if (!text::is_valid_utf8(name) || !text::is_valid_utf8(value)) {
      return Error(fmt::format("environment variable {} (key {}) does not hold valid Unicode: \"{}\"",
                               escape_bytes(name), escape_bytes(path), escape_bytes(value)));
    }

    Value* node = &root;
    for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
      Value* child = node->as_table().find(keys[i]);
      if (child == nullptr || !child->is_table()) {
        child = &node->as_table().set(keys[i], Value::table());
        child->set_origin(origin);
      }
      node = child;
    }
    Value leaf = type_by_content(value);
    leaf.set_origin(origin);
    node->as_table().set(keys.back(), std::move(leaf));
  }
  root.set_origin(origin);
  return root;
}

}  // namespace

std::filesystem::path system_config_path(std::string_view component) {
  return platform::program_data_dir() / "qorvane" / fmt::format("{}.toml", component);
}

Result<std::filesystem::path> user_config_dir(const platform::KnownFolders& folders) {
  std::optional<fs::path> home;
  if (auto profile = platform::env_var_nonempty("USERPROFILE")) {
    home = fs::path(*profile);
  } else if (folders.profile) {
    home = folders.profile();
  }
  if (!home) return Error("Failed to determine app strategy: could not locate home directory");

  std::optional<fs::path> roaming;
  if (auto appdata = platform::env_var_nonempty("APPDATA")) {
    roaming = fs::path(*appdata);
  } else if (folders.roaming_app_data) {
    roaming = folders.roaming_app_data();
  }
  if (!roaming) roaming = *home / "AppData" / "Roaming";
  return *roaming / "qorvane" / "qorvane" / "config";
}

Result<std::filesystem::path> user_config_path(std::string_view component, const platform::KnownFolders& folders) {
  Result<fs::path> dir = user_config_dir(folders);
  if (!dir) return dir;
  return dir.value() / fmt::format("{}.toml", component);
}

Result<Value> load_config_tree(std::string_view component, const ConfigArgs& args,
                               const platform::KnownFolders& folders) {
  std::vector<fs::path> files;
  if (!args.skip_system_config) {
    fs::path system = system_config_path(component);
    if (!entry_exists(system)) log::debug(kLog, "System configuration file {} not found", system.string());
    files.push_back(std::move(system));
  }
  if (args.config) {
    if (!entry_exists(fs::path(*args.config))) log::warn(kLog, "Configuration file {} not found", *args.config);
    files.emplace_back(*args.config);
  } else {
    Result<fs::path> user = user_config_path(component, folders);
    if (!user) return std::move(user).error();
    // No user file is the normal case, no reason to warn.
    if (entry_exists(user.value())) {
      log::log(once_then_debug("loading", user.value()), kLog, "Loading user configuration from {}",
               user.value().string());
    } else {
      log::log(once_then_debug("missing", user.value()), kLog, "User configuration file {} not found",
               user.value().string());
    }
    files.push_back(std::move(user).value());
  }

  Value root = Value::table();
  for (const fs::path& file : files) {
    Result<std::optional<Value>> layer = read_file_layer(file);
    if (!layer) return std::move(layer).error();
    if (layer.value()) root.merge_from(std::move(*layer.value()));
  }
  Result<Value> env = read_environment(component);
  if (!env) return env;
  root.merge_from(std::move(env).value());
  return root;
}

Result<Value> load_environment_layer(std::string_view component) { return read_environment(component); }

// ---------------------------------------------------------------------------
// Command-line group

void add_config_args(cli::Command& cmd) {
  cmd.option(std::string(kConfigArgId), "config", 'c', "CONFIG",
             "Path to config file (default: OS-specific config dir + <component>.toml)");
  cmd.flag(std::string(kSkipSystemConfigArgId), "skip-system-config", 0,
           "Skip loading system-wide configuration from /etc/qorvane");
  cmd.group(cli::ArgGroup{"ConfigArgs", {std::string(kConfigArgId), std::string(kSkipSystemConfigArgId)}});
  cmd.about("Common configuration arguments for all qorvane components");
}

ConfigArgs config_args_from_matches(const cli::Matches& matches) {
  ConfigArgs args;
  args.config = matches.value(kConfigArgId);
  args.skip_system_config = matches.flag(kSkipSystemConfigArgId);
  return args;
}

}  // namespace qorvane::common::config
