#pragma once
// Configuration records and the layered configuration loader.
//
//   auto cfg = config::load_config<config::ClientdConfig>("clientd", args);
//
// A load reads, lowest precedence first: the component's system-wide file
// (<program data>/qorvane/<component>.toml, left out with --skip-system-config),
// then the file given with --config or else the user's own file, then the
// environment variables QORVANE_<COMPONENT>__<key>__<key>. Tables merge key by
// key; the requested record is then filled from the merged tree.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvane/common/config_value.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/platform/known_folders.hpp"

namespace qorvane::common {

// The daemon's named pipe, the default of every `socket_path` key.
inline constexpr std::string_view kDefaultSocketPath = R"(\\.\pipe\qorvane\clientd)";

namespace cli {
class Command;
class Matches;
}  // namespace cli

}  // namespace qorvane::common

namespace qorvane::common::config {

// ---------------------------------------------------------------------------
// Records

// Configured kill-switch defaults.
struct KillSwitchConfig {
  bool enabled = true;
  bool allow_lan = false;
  friend bool operator==(const KillSwitchConfig&, const KillSwitchConfig&) = default;
};

// The front ends' record (component "client"); the daemon reads it from its own
// clientd.toml for the kill-switch defaults.
struct ClientConfig {
  std::string socket_path = std::string(kDefaultSocketPath);
  KillSwitchConfig killswitch;
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

// The provider's gateway API addresses.
struct GatewayConfig {
  std::string address;                           // required
  std::vector<std::string> bootstrap_addresses;  // further addresses, in the order given
  friend bool operator==(const GatewayConfig&, const GatewayConfig&) = default;
};

// Settings of the remote gRPC channels; every number is whole seconds.
struct GrpcClientConfig {
  std::uint64_t connect_timeout_secs = 5;
  std::uint64_t request_timeout_secs = 10;
  // How long a token refresh may take to answer (longer than a caller waits).
  std::uint64_t refresh_timeout_secs = 30;
  std::optional<std::uint64_t> tcp_keepalive_secs = 30;
  std::optional<std::uint64_t> http2_keep_alive_interval_secs = 30;
  std::optional<std::uint64_t> keep_alive_timeout_secs = 10;
  bool keep_alive_while_idle = true;
  bool tcp_nodelay = true;
  friend bool operator==(const GrpcClientConfig&, const GrpcClientConfig&) = default;
};

// The daemon's record (component "clientd").
struct ClientdConfig {
  std::string socket_path = std::string(kDefaultSocketPath);
  std::string server_verification_ca_path;  // required; a file path held as text
  GatewayConfig gateway;                    // required
  GrpcClientConfig grpc;
  friend bool operator==(const ClientdConfig&, const ClientdConfig&) = default;
};

// Fills a record from a node of the value tree. Keys the record does not know are
// ignored; absent keys take their defaults; a failure names the key by its path.
template <class R>
Result<R> from_value(const Value& node);

template <> Result<KillSwitchConfig> from_value<KillSwitchConfig>(const Value& node);
template <> Result<ClientConfig> from_value<ClientConfig>(const Value& node);
template <> Result<GatewayConfig> from_value<GatewayConfig>(const Value& node);
template <> Result<GrpcClientConfig> from_value<GrpcClientConfig>(const Value& node);
template <> Result<ClientdConfig> from_value<ClientdConfig>(const Value& node);

// ---------------------------------------------------------------------------
// Command-line group

struct ConfigArgs {
  std::optional<std::string> config;  // file read in place of the user's own file
  bool skip_system_config = false;    // leave the system-wide file out
  friend bool operator==(const ConfigArgs&, const ConfigArgs&) = default;
};

// Argument ids of the group's two options in a parsed command line.
inline constexpr std::string_view kConfigArgId = "config";
inline constexpr std::string_view kSkipSystemConfigArgId = "skip_system_config";

// Adds the group "ConfigArgs" with `-c/--config <CONFIG>` and `--skip-system-config`
// to `cmd`, then sets the group's about text (a program sets its own afterwards).
void add_config_args(cli::Command& cmd);

// Reads the group back from a parsed command line.
ConfigArgs config_args_from_matches(const cli::Matches& matches);

// ---------------------------------------------------------------------------
// Paths

// <program data>/qorvane/<component>.toml. Always yields a path.
std::filesystem::path system_config_path(std::string_view component);

// <roaming app data>/qorvane/qorvane/config; fails when no home folder is found.
Result<std::filesystem::path> user_config_dir(
    const platform::KnownFolders& folders = platform::KnownFolders::system());

// user_config_dir() joined with <component>.toml.
Result<std::filesystem::path> user_config_path(
    std::string_view component, const platform::KnownFolders& folders = platform::KnownFolders::system());

// ---------------------------------------------------------------------------
// Loader

// Reads and merges the layers of one load into one tree whose root is a table.
Result<Value> load_config_tree(std::string_view component, const ConfigArgs& args,
                               const platform::KnownFolders& folders = platform::KnownFolders::system());

// The environment's layer of `component` alone (QORVANE_<COMPONENT>__...),
// the one a load merges last.
Result<Value> load_environment_layer(std::string_view component);

// Loads record `R` ("client" -> ClientConfig, "clientd" -> ClientdConfig or ClientConfig).
template <class R>
Result<R> load_config(std::string_view component, const ConfigArgs& args,
                      const platform::KnownFolders& folders = platform::KnownFolders::system()) {
  Result<Value> tree = load_config_tree(component, args, folders);
  if (!tree) return std::move(tree).error();
  return from_value<R>(tree.value());
}

}  // namespace qorvane::common::config
