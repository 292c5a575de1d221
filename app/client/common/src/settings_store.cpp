/*
 * Keeps the kill switch settings in one JSON file using the same approach as the token store:
 * strict parsing and a fixed layout, atomic replacement with ordinary access, and saves ordered by
 * the path's PathSequence. update reads, changes and writes within one turn, so concurrent updates
 * on the same path do not lose each other's changes. load_blocking is a static read that needs no
 * store.
 */
#include "qorvane/client_common/settings_store.hpp"

#include <cassert>

#include "json_record.hpp"
#include "qorvane/common/blocking.hpp"
#include "qorvane/client_common/atomic_file.hpp"
#include "store_support.hpp"

namespace qorvane::client_common {

namespace {

namespace jr = json_record;
using store_support::system_error;

constexpr store_support::Messages kSettingsMessages{
    "Failed to read settings file",
    "Failed to parse settings file",
    "Failed to write settings file",
    "Failed to replace settings file",
};

// Shared by the store and load_blocking so both add the parse context.
common::Result<std::optional<DaemonSettings>> parse_text(const std::string& text) {
  auto settings = daemon_settings_from_json(text);
  if (!settings) return std::move(settings).error().context(kSettingsMessages.parse);
  return std::optional<DaemonSettings>(*settings);
}

common::Result<std::optional<DaemonSettings>> load_settings_now(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return system_error(text.error()).context(kSettingsMessages.read);
  if (!text->has_value()) return std::optional<DaemonSettings>();
  return parse_text(**text);
}

// Ordinary access, unlike the token file's system-and-administrators list.
common::Status save_now(const std::filesystem::path& path, const DaemonSettings& settings) {
  if (auto f = replace_file_atomically(path, to_json(settings), platform::FileAccess::Ordinary)) {
    return store_support::write_failure(*f, kSettingsMessages);
  }
  return {};
}

common::Status update_now(const std::filesystem::path& path, const std::function<void(DaemonSettings&)>& change) {
  auto loaded = load_settings_now(path);
  if (!loaded) return std::move(loaded).error();  // a damaged file is never overwritten
  // A missing file starts from DaemonSettings{}; a null change rewrites the loaded values in the
  // current layout.
  DaemonSettings settings = loaded->value_or(DaemonSettings{});
  if (change) change(settings);
  return save_now(path, settings);
}


const char* bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

// Only booleans are written, so no escaping is needed.
std::string to_json(const DaemonSettings& settings) {
  std::string out = "{\n  \"killswitch\": {\n    \"enabled\": ";
  out += bool_text(settings.killswitch.enabled);
  out += ",\n    \"allow_lan\": ";
  out += bool_text(settings.killswitch.allow_lan);
  out += "\n  }\n}";
  return out;
}

common::Result<DaemonSettings> daemon_settings_from_json(std::string_view text) {
  auto doc = jr::parse(text, {"killswitch"});
  if (!doc) return std::move(doc).error();
  if (auto s = jr::expect_record(*doc, "DaemonSettings"); !s) return std::move(s).error();
  DaemonSettings settings;
  auto it = doc->find("killswitch");
  // Without "killswitch" the defaults stand; with it, both fields are required, so a partial
  // object fails instead of mixing in defaults.
  if (it == doc->end()) return settings;
  if (auto s = jr::expect_record(*it, "KillSwitchSettings"); !s) return std::move(s).error();
  auto enabled = jr::bool_field(*it, "enabled");
  if (!enabled) return std::move(enabled).error();
  auto allow_lan = jr::bool_field(*it, "allow_lan");
  if (!allow_lan) return std::move(allow_lan).error();
  settings.killswitch = KillSwitchSettings{*enabled, *allow_lan};
  return settings;
}

SettingsStore::SettingsStore(std::filesystem::path path)
    : path_(std::move(path)), sequence_(PathSequence::for_path(path_)) {}

SettingsStore::SettingsStore(std::filesystem::path path, boost::asio::thread_pool& pool)
    : path_(std::move(path)), pool_(&pool), sequence_(PathSequence::for_path(path_)) {}

// Reads take no turn and may overlap a save, finding either the old or the new file whole.
boost::asio::awaitable<common::Result<std::optional<DaemonSettings>>> SettingsStore::load() const {
  assert(pool_ != nullptr && "this store was made without a blocking pool");
  // Named, not a temporary inside the co_await expression (GCC 12 destroys
  // such temporaries twice).
  auto read = [path = path_] { return load_settings_now(path); };
  co_return co_await common::run_blocking(*pool_, std::move(read));
}

boost::asio::awaitable<common::Status> SettingsStore::save(DaemonSettings settings) const {
  // The job keeps its own copy, since save returns before the turn comes and its parameter is gone
  // by then.
  return store_support::start_in_line(*sequence_, pool_, [path = path_, settings] { return save_now(path, settings); });
}

// The change runs inside the turn, after earlier writes, against the values just read from disk,
// not any the caller holds.
boost::asio::awaitable<common::Status> SettingsStore::update(std::function<void(DaemonSettings&)> change) const {
  return store_support::start_in_line(*sequence_, pool_,
                                      [path = path_, change = std::move(change)] { return update_now(path, change); });
}

common::Result<std::optional<DaemonSettings>> SettingsStore::load_sync() const { return load_settings_now(path_); }

common::Status SettingsStore::save_sync(const DaemonSettings& settings) const {
  PathSequence::Turn turn = sequence_->take();
  turn.wait();
  return save_now(path_, settings);
}

// The read is inside the turn too, which keeps the read-change-write from interleaving with other
// writers.
common::Status SettingsStore::update_sync(const std::function<void(DaemonSettings&)>& change) const {
  PathSequence::Turn turn = sequence_->take();
  turn.wait();
  return update_now(path_, change);
}

// Unlike load_sync, read errors come back without the read context; parse errors still carry
// theirs.
common::Result<std::optional<DaemonSettings>> SettingsStore::load_blocking(const std::filesystem::path& path) {
  auto text = read_utf8_file(path);
  if (!text) return system_error(text.error());
  if (!text->has_value()) return std::optional<DaemonSettings>();
  return parse_text(**text);
}

}  // namespace qorvane::client_common
