// The filtering-engine stand-in: sessions, transactions and the object store.

#include "qorvane/platform/wfp_engine.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

namespace qorvane::platform::wfp {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- texts ----------------------------------------------------------------

constexpr char kHex[] = "0123456789ABCDEF";

// Gives the value of one hex digit in either case, or -1, which makes Guid::parse refuse the key.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// ---- storage ----------------------------------------------------------------

fs::path env_dir(const char* name, const char* fallback) {
  // An unset or empty variable falls back to the given path.
  const char* v = std::getenv(name);
  return fs::path(v != nullptr && *v != '\0' ? v : fallback);
}
// The persistent state file and the engine lock file both live in this folder.
fs::path state_dir() { return env_dir("QORVANE_PLATFORM_DIR", "/var/lib/qorvane-platform") / "wfp"; }
// The volatile folder; with only QORVANE_PLATFORM_DIR set (tests, demos) it
// lies inside that folder, so that nothing reaches the real /run.
fs::path run_dir() {
  // QORVANE_PLATFORM_RUN_DIR wins over QORVANE_PLATFORM_DIR, and the wfp subfolder is appended in
  // every case.
  const char* run = std::getenv("QORVANE_PLATFORM_RUN_DIR");
  if (run != nullptr && *run != '\0') return fs::path(run) / "wfp";
  const char* state = std::getenv("QORVANE_PLATFORM_DIR");
  if (state != nullptr && *state != '\0') return fs::path(state) / "run" / "wfp";
  return fs::path("/run/qorvane-platform") / "wfp";
}
fs::path state_file() { return state_dir() / "state.json"; }
// Each generation has its own volatile file: generation 7 gives volatile-7.json.
// remove_volatile_files finds these files by the volatile- prefix.
fs::path volatile_file(std::uint64_t generation) {
  return run_dir() / ("volatile-" + std::to_string(generation) + ".json");
}

// The machine's boot: volatile objects recorded under another boot are gone.
std::string boot_id() {
  std::ifstream in("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(in, id);
  return id;
}

// Holds the whole object store as one snapshot. generation counts commits, next_filter_id hands
// out filter ids across commits, and the maps keyed by Guid hold one object per key, kept in key
// order.
struct State {
  std::uint64_t generation = 0;
  std::uint64_t next_filter_id = 1;
  std::map<Guid, Provider> providers;
  std::map<Guid, SubLayer> sublayers;
  std::map<Guid, Filter> filters;
};

// Persistence is read only from the object's flag, and it decides which of the two files the
// object is saved in.
bool is_persistent(const Provider& p) { return (p.flags & FWPM_PROVIDER_FLAG_PERSISTENT) != 0; }
bool is_persistent(const SubLayer& s) { return (s.flags & FWPM_SUBLAYER_FLAG_PERSISTENT) != 0; }
bool is_persistent(const Filter& f) { return (f.flags & FWPM_FILTER_FLAG_PERSISTENT) != 0; }

// kTypes is indexed by the variant's alternative index, so its order must match Value's
// alternatives, and value_from_json must map the same names back.
json value_to_json(const Value& v) {
  static constexpr const char* kTypes[] = {"uint8", "uint16", "uint32", "uint64", "v4_addr_mask", "v6_addr_mask"};
  json j;
  j["type"] = kTypes[v.index()];
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, V4AddrMask>) {
          j["addr"] = x.addr;
          j["mask"] = x.mask;
        } else if constexpr (std::is_same_v<T, V6AddrMask>) {
          j["addr"] = x.addr;
          j["prefix_length"] = x.prefix_length;
        } else {
          j["value"] = x;
        }
      },
      v);
  return j;
}

// Throws on an unknown type name or a missing field. load_persistent and load_volatile catch that
// exception and treat the file as damaged.
Value value_from_json(const json& j) {
  const std::string type = j.at("type").get<std::string>();
  if (type == "uint8") return j.at("value").get<std::uint8_t>();
  if (type == "uint16") return j.at("value").get<std::uint16_t>();
  if (type == "uint32") return j.at("value").get<std::uint32_t>();
  if (type == "uint64") return j.at("value").get<std::uint64_t>();
  if (type == "v4_addr_mask") return V4AddrMask{j.at("addr").get<std::uint32_t>(), j.at("mask").get<std::uint32_t>()};
  if (type == "v6_addr_mask") {
    return V6AddrMask{j.at("addr").get<std::array<std::uint8_t, 16>>(), j.at("prefix_length").get<std::uint8_t>()};
  }
  throw std::runtime_error("unknown value type " + type);
}

// Keys are stored in the brace form that Guid::to_string writes, and any other text throws.
Guid guid_from_json(const json& j) {
  auto g = Guid::parse(j.get<std::string>());
  if (!g) throw std::runtime_error("bad key");
  return *g;
}

// Names and descriptions are stored as UTF-8 and turned back into UTF-16 on load.
json provider_to_json(const Provider& p) {
  return json{{"key", p.key.to_string()}, {"name", to_utf8(p.name)}, {"description", to_utf8(p.description)},
              {"flags", p.flags}};
}
Provider provider_from_json(const json& j) {
  return Provider{guid_from_json(j.at("key")), to_utf16(j.at("name").get<std::string>()),
                  to_utf16(j.at("description").get<std::string>()), j.at("flags").get<std::uint32_t>()};
}
json sublayer_to_json(const SubLayer& s) {
  return json{{"key", s.key.to_string()},          {"name", to_utf8(s.name)},
              {"description", to_utf8(s.description)}, {"flags", s.flags},
              {"provider_key", s.provider_key.to_string()}, {"weight", s.weight}};
}
SubLayer sublayer_from_json(const json& j) {
  return SubLayer{guid_from_json(j.at("key")),
                  to_utf16(j.at("name").get<std::string>()),
                  to_utf16(j.at("description").get<std::string>()),
                  j.at("flags").get<std::uint32_t>(),
                  guid_from_json(j.at("provider_key")),
                  j.at("weight").get<std::uint16_t>()};
}
// Layer, field, match and action are stored as plain integers, so their numeric values must stay
// the same for existing state files to load.
json filter_to_json(const Filter& f) {
  json conditions = json::array();
  for (const auto& c : f.conditions) {
    conditions.push_back(json{{"field", static_cast<int>(c.field)},
                              {"match", static_cast<int>(c.match)},
                              {"value", value_to_json(c.value)}});
  }
  return json{{"key", f.key.to_string()},
              {"name", to_utf8(f.name)},
              {"description", to_utf8(f.description)},
              {"flags", f.flags},
              {"provider_key", f.provider_key.to_string()},
              {"layer", static_cast<int>(f.layer)},
              {"sublayer_key", f.sublayer_key.to_string()},
              {"weight", value_to_json(f.weight)},
              {"conditions", std::move(conditions)},
              {"action", static_cast<std::uint32_t>(f.action)},
              {"filter_id", f.filter_id}};
}
// Reads back every field that filter_to_json writes, including the filter_id assigned when the
// filter was added.
Filter filter_from_json(const json& j) {
  Filter f;
  f.key = guid_from_json(j.at("key"));
  f.name = to_utf16(j.at("name").get<std::string>());
  f.description = to_utf16(j.at("description").get<std::string>());
  f.flags = j.at("flags").get<std::uint32_t>();
  f.provider_key = guid_from_json(j.at("provider_key"));
  f.layer = static_cast<Layer>(j.at("layer").get<int>());
  f.sublayer_key = guid_from_json(j.at("sublayer_key"));
  f.weight = value_from_json(j.at("weight"));
  for (const auto& c : j.at("conditions")) {
    f.conditions.push_back(Condition{static_cast<ConditionField>(c.at("field").get<int>()),
                                     static_cast<MatchType>(c.at("match").get<int>()), value_from_json(c.at("value"))});
  }
  f.action = static_cast<Action>(j.at("action").get<std::uint32_t>());
  f.filter_id = j.at("filter_id").get<std::uint64_t>();
  return f;
}

// Adds the objects of one stored file to `state`.
void merge_objects(const json& j, State& state) {
  // A key that appears again replaces the earlier object in the map, so the last file merged wins
  // for that key.
  for (const auto& p : j.at("providers")) {
    auto v = provider_from_json(p);
    state.providers[v.key] = std::move(v);
  }
  for (const auto& s : j.at("sublayers")) {
    auto v = sublayer_from_json(s);
    state.sublayers[v.key] = std::move(v);
  }
  for (const auto& f : j.at("filters")) {
    auto v = filter_from_json(f);
    state.filters[v.key] = std::move(v);
  }
}

// Selects only the objects whose persistent flag equals persistent, so store_state writes each
// object into exactly one of its two files.
json objects_to_json(const State& state, bool persistent) {
  json j{{"providers", json::array()}, {"sublayers", json::array()}, {"filters", json::array()}};
  for (const auto& [k, p] : state.providers)
    if (is_persistent(p) == persistent) j["providers"].push_back(provider_to_json(p));
  for (const auto& [k, s] : state.sublayers)
    if (is_persistent(s) == persistent) j["sublayers"].push_back(sublayer_to_json(s));
  for (const auto& [k, f] : state.filters)
    if (is_persistent(f) == persistent) j["filters"].push_back(filter_to_json(f));
  return j;
}

// Returns true with the whole contents. On failure, missing is true only when the file surely does
// not exist, and stays false when its existence cannot be checked.
bool read_text(const fs::path& path, std::string& out, bool& missing) {
  missing = false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    missing = !fs::exists(path, ec) && !ec;
    return false;
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return !in.bad();
}

// The persistent part of the committed state.
bool load_persistent(State& state) {
  // state is reset first so no objects from an earlier load survive. A missing state file counts
  // as an empty engine at generation 0 and returns true, while an unreadable or unparsable one
  // returns false.
  state = State{};
  std::string text;
  bool missing = false;
  if (!read_text(state_file(), text, missing)) return missing;
  try {
    json j = json::parse(text);
    state.generation = j.at("generation").get<std::uint64_t>();
    state.next_filter_id = j.at("next_filter_id").get<std::uint64_t>();
    merge_objects(j.at("objects"), state);
  } catch (const std::exception&) {
    state = State{};
    return false;
  }
  return true;
}

// Adds the volatile part of the state's generation, when this boot wrote it.
void load_volatile(State& state) {
  std::string text;
  bool missing = false;
  // A missing or unreadable volatile file leaves only the persistent objects.
  if (!read_text(volatile_file(state.generation), text, missing)) return;
  try {
    json v = json::parse(text);
    // Both checks must pass. A file from an earlier boot is dropped as after a reboot, and a
    // different generation means the file belongs to another commit.
    if (v.at("boot_id").get<std::string>() == boot_id() && v.at("generation").get<std::uint64_t>() == state.generation) {
      merge_objects(v.at("objects"), state);
    }
  } catch (const std::exception&) {
    // A damaged volatile part counts as gone, as after an engine restart.
  }
}

// Loads the committed state; false when the state file cannot be read or parsed.
// Readers take no lock: a commit between reading the two parts is seen by the
// generation changing, and the read starts again.
bool load_state(State& state) {
  // Each pass reads the persistent part, then the volatile part, then rereads the persistent file,
  // and equal generations mean no commit slipped in between. The loop ends at the latest after
  // attempt 16, the seventeenth pass.
  for (int attempt = 0;; ++attempt) {
    if (!load_persistent(state)) return false;
    load_volatile(state);
    State again;
    if (!load_persistent(again)) return false;
    if (again.generation == state.generation || attempt == 16) return true;
  }
}

// Writes a sibling .tmp file, syncs it, renames it over path and syncs the folder, so readers see
// either the old file or the whole new one. Any failure before the rename removes the .tmp file
// and returns false.
bool write_atomically(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  fs::path tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // A write that fails (a full disk) leaves nothing behind.
  auto fail = [&tmp] {
    ::unlink(tmp.c_str());
    return false;
  };
  std::size_t done = 0;
  while (done < text.size()) {
    // write may write fewer bytes than asked, so the loop resumes at done, and an interrupted
    // write is retried.
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return fail();
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is synced before the rename makes the file visible under its real name.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) return fail();
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail();
  // Syncing the folder makes the rename itself durable.
  int dfd = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// Deletes every volatile-* file in the run folder except the file for keep, and ignores errors.
// Example: keep 8 leaves volatile-8.json and deletes volatile-7.json.
void remove_volatile_files(std::optional<std::uint64_t> keep) {
  std::error_code ec;
  for (fs::directory_iterator it(run_dir(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("volatile-", 0) != 0) continue;
    if (keep && it->path() == volatile_file(*keep)) continue;
    std::error_code rm;
    fs::remove(it->path(), rm);
  }
}

// Writes `state` as the next generation; the rename of the state file is the commit point.
bool store_state(State& state) {
  // Both files are written under the next generation. state.generation is raised only after the
  // state file is in place, so on failure the caller's state keeps its old generation.
  const std::uint64_t generation = state.generation + 1;
  json vol = objects_to_json(state, false);
  const bool has_volatile = !vol["providers"].empty() || !vol["sublayers"].empty() || !vol["filters"].empty();
  // The volatile file is written first, so a reader that sees the new state file also finds its
  // volatile part. With no volatile objects no volatile file is written, and load_volatile then
  // finds nothing.
  if (has_volatile) {
    json v{{"generation", generation}, {"boot_id", boot_id()}, {"objects", std::move(vol)}};
    if (!write_atomically(volatile_file(generation), v.dump(2))) return false;
  }
  json j{{"generation", generation}, {"next_filter_id", state.next_filter_id}, {"objects", objects_to_json(state, true)}};
  // On failure the volatile file just written is deleted, and the old state file, which still
  // names the old generation, stays in force.
  if (!write_atomically(state_file(), j.dump(2))) {
    if (has_volatile) {
      std::error_code ec;
      fs::remove(volatile_file(generation), ec);
    }
    return false;
  }
  state.generation = generation;
  // Volatile files of other generations are deleted, and when there are no volatile objects all of
  // them go.
  remove_volatile_files(has_volatile ? std::optional<std::uint64_t>(generation) : std::nullopt);
  return true;
}

// The maps iterate in key order, so each list comes out sorted by key.
ObjectSet to_object_set(const State& s) {
  ObjectSet out;
  for (const auto& [k, p] : s.providers) out.providers.push_back(p);
  for (const auto& [k, sub] : s.sublayers) out.sublayers.push_back(sub);
  for (const auto& [k, f] : s.filters) out.filters.push_back(f);
  return out;
}

// Has its own mutex apart from g_mutex, and current_enforcer returns a copy so the callback runs
// without either lock held.
std::mutex g_enforcer_mutex;
CommitEnforcer g_enforcer;

CommitEnforcer current_enforcer() {
  std::lock_guard lk(g_enforcer_mutex);
  return g_enforcer;
}

// Puts `state` into force, then saves it; a refused enforcement saves nothing.
// Runs under the engine lock. When the save fails after the machine took the
// rules, the previous committed set is put back in force.
Status enforce_and_store(State& state) {
  // With no enforcer set, nothing is put in force and the state is only saved.
  const CommitEnforcer enforce = current_enforcer();
  if (enforce) {
    if (Status st = enforce(to_object_set(state)); st != kSuccess) return st;
  }
  if (store_state(state)) return kSuccess;
  State previous;
  // The rollback reloads the last committed state from disk, which store_state left unchanged. The
  // rollback's own status is dropped and kStorageFailure is returned.
  if (enforce && load_state(previous)) (void)enforce(to_object_set(previous));
  return kStorageFailure;
}

// The engine lock: one writing transaction at a time, across processes.
class EngineLock {
 public:
  EngineLock() = default;
  // A move hands over the descriptor and sets the source to -1, so only one object unlocks and
  // closes it.
  EngineLock(EngineLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  EngineLock& operator=(EngineLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~EngineLock() { release(); }
  // Creates the lock file if needed and blocks until flock grants an exclusive lock, retrying
  // after interrupting signals. The lock ends with release, or when the descriptor is closed.
  bool acquire() {
    std::error_code ec;
    fs::create_directories(state_dir(), ec);
    fd_ = ::open((state_dir() / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ < 0) return false;
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        release();
        return false;
      }
    }
    return true;
  }
  void release() {
    if (fd_ >= 0) {
      ::flock(fd_, LOCK_UN);
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  // Holds -1 while no lock is held.
  int fd_ = -1;
};

// ---- sessions and faults ----------------------------------------------------

struct Transaction {
  // Held from transaction_begin until the Transaction is destroyed, so other writers in any
  // process wait for the whole transaction.
  EngineLock lock;
  std::mutex mutex;  // one call at a time on the transaction's objects
  // A private copy loaded at begin. Changes reach disk only through transaction_commit.
  State state;
};

struct Session {
  // Null when no transaction is open. Each object call on the session then runs as a transaction
  // of its own.
  std::shared_ptr<Transaction> txn;
};

// One injected failure: the first skip calls pass, and the next call returns status once and
// disarms the fault.
struct Fault {
  bool armed = false;
  std::uint32_t skip = 0;
  Status status = 0;
};

std::mutex g_mutex;
std::map<EngineHandle, Session> g_sessions;
// Each engine_open takes the next value.
EngineHandle g_next_handle = 0x1000;
// Indexed by Call, with kCount giving the size of both arrays.
std::array<Fault, static_cast<std::size_t>(Call::kCount)> g_faults;
std::array<std::uint64_t, static_cast<std::size_t>(Call::kCount)> g_counts{};

// Counts the call and returns an injected status, or 0.
Status take_fault(Call call) {
  // Every call is counted, even one that gets a fault. Example: with skip 2, the first two calls
  // pass and the third returns the injected status.
  std::lock_guard lk(g_mutex);
  const auto i = static_cast<std::size_t>(call);
  ++g_counts[i];
  Fault& f = g_faults[i];
  if (!f.armed) return kSuccess;
  if (f.skip > 0) {
    --f.skip;
    return kSuccess;
  }
  f.armed = false;
  return f.status;
}

// Runs `op` on the session's transaction, or on a transaction of its own.
template <class Op>
Status with_state(EngineHandle handle, Op&& op) {
  // The shared_ptr copy keeps the transaction alive if engine_close or a commit detaches it
  // meanwhile. g_mutex is released before op runs.
  std::shared_ptr<Transaction> txn;
  {
    std::lock_guard lk(g_mutex);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end()) return kInvalidHandle;
    txn = it->second.txn;
  }
  if (txn) {
    // Inside a transaction the change stays in memory until commit, and the transaction's mutex
    // keeps calls on it one at a time.
    std::lock_guard tl(txn->mutex);
    return op(txn->state);
  }
  // Without a transaction the call takes the engine lock, loads the state, applies op and commits
  // at once. An op that fails saves nothing.
  Transaction own;
  if (!own.lock.acquire()) return kStorageFailure;
  if (!load_state(own.state)) return kStorageFailure;
  Status st = op(own.state);
  if (st != kSuccess) return st;
  return enforce_and_store(own.state);
}

// Accepts every Layer whose numeric value is at most that of AleAuthRecvAcceptV6.
bool valid_layer(Layer l) { return static_cast<std::uint8_t>(l) <= static_cast<std::uint8_t>(Layer::AleAuthRecvAcceptV6); }
bool is_v6_layer(Layer l) { return l == Layer::AleAuthConnectV6 || l == Layer::AleAuthRecvAcceptV6; }

bool valid_v4(const V4AddrMask& m) {
  // The mask is a prefix and the address holds no bits outside it.
  const std::uint32_t inv = ~m.mask;
  // inv holds ones in the bits outside the prefix, and inv & (inv + 1) is zero only when those
  // ones run unbroken up from bit 0. Example: mask 0xFFFFFF00 gives inv 0xFF and 0xFF & 0x100 = 0,
  // so it is accepted. Mask 0xFF00FF00 is refused, and mask 0 is accepted only with address 0.
  return (inv & (inv + 1)) == 0 && (m.addr & inv) == 0;
}
bool valid_v6(const V6AddrMask& m) {
  if (m.prefix_length > 128) return false;
  // Bits are numbered from the top bit of byte 0. Prefix 120 checks bits 120 to 127, which are all
  // of addr[15].
  for (unsigned bit = m.prefix_length; bit < 128; ++bit) {
    if ((m.addr[bit / 8] >> (7 - bit % 8)) & 1) return false;
  }
  return true;
}

// Each field allows one match type and one Value alternative. Address fields take a V6 mask on the
// two V6 layers and a V4 mask on any other layer, and a field not listed gives false.
bool valid_condition(const Condition& c, Layer layer) {
  const Value& v = c.value;
  switch (c.field) {
    case ConditionField::Flags:
      return c.match == MatchType::FlagsAllSet && std::holds_alternative<std::uint32_t>(v);
    case ConditionField::IpProtocol:
      return c.match == MatchType::Equal && std::holds_alternative<std::uint8_t>(v);
    case ConditionField::IpLocalPort:
    case ConditionField::IpRemotePort:
    case ConditionField::OriginalIcmpType:
      return c.match == MatchType::Equal && std::holds_alternative<std::uint16_t>(v);
    case ConditionField::IpLocalAddress:
    case ConditionField::IpRemoteAddress:
      if (c.match != MatchType::Equal) return false;
      if (is_v6_layer(layer)) return std::holds_alternative<V6AddrMask>(v) && valid_v6(std::get<V6AddrMask>(v));
      return std::holds_alternative<V4AddrMask>(v) && valid_v4(std::get<V4AddrMask>(v));
    case ConditionField::IpLocalInterface:
      return c.match == MatchType::Equal && std::holds_alternative<std::uint64_t>(v);
  }
  return false;
}

}  // namespace

// ---- Guid ------------------------------------------------------------------

std::string Guid::to_string() const {
  // Writes the brace form in upper-case hex, for example {00112233-4455-6677-8899-AABBCCDDEEFF}.
  // data4 is split into 2 bytes before the last dash and 6 bytes after it.
  std::string out = "{";
  auto put = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
  };
  put(data1, 8);
  out += '-';
  put(data2, 4);
  out += '-';
  put(data3, 4);
  out += '-';
  put(data4[0], 2);
  put(data4[1], 2);
  out += '-';
  for (int i = 2; i < 8; ++i) put(data4[i], 2);
  out += '}';
  return out;
}

std::optional<Guid> Guid::parse(std::string_view t) {
  // Accepts only the 38-character brace form with dashes at the four fixed places, and hex in
  // either case. The fields are read big-endian from the text, so parse reverses to_string.
  if (t.size() != 38 || t.front() != '{' || t.back() != '}') return std::nullopt;
  t = t.substr(1, 36);
  if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  std::string hex;
  for (char c : t)
    if (c != '-') hex += c;
  // A dash at any other place leaves fewer than 32 digits, so the key is refused.
  if (hex.size() != 32) return std::nullopt;
  std::array<std::uint8_t, 16> b{};
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    b[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  Guid g;
  g.data1 = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
  g.data2 = static_cast<std::uint16_t>((b[4] << 8) | b[5]);
  g.data3 = static_cast<std::uint16_t>((b[6] << 8) | b[7]);
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
  return g;
}

// ---- sessions ----------------------------------------------------------------

Status engine_open(std::uint32_t authn_service, EngineHandle* handle) {
  // The fault check runs before the argument checks, here and in the other checked calls, so an
  // armed fault fires even on bad arguments.
  if (Status st = take_fault(Call::EngineOpen)) return st;
  if (handle == nullptr || authn_service != kAuthnWinNt) return kInvalidParameter;
  // The engine must be readable: a damaged state file fails the open.
  State probe;
  // The open fails when the stored state cannot be loaded. A new session holds no transaction
  // until transaction_begin.
  if (!load_state(probe)) return kStorageFailure;
  std::lock_guard lk(g_mutex);
  *handle = g_next_handle++;
  g_sessions.emplace(*handle, Session{});
  return kSuccess;
}

// Runs under the engine lock. When the state loads, it returns kSuccess with an empty name.
// Otherwise it renames the damaged file to state.json.damaged- followed by the seconds since the
// epoch, and drops all volatile files that belonged to that state.
Status set_aside_damaged_state(std::string* set_aside_as) {
  if (set_aside_as != nullptr) set_aside_as->clear();
  EngineLock lock;
  if (!lock.acquire()) return kStorageFailure;
  State probe;
  if (load_state(probe)) return kSuccess;
  std::error_code ec;
  if (!fs::exists(state_file(), ec)) return kStorageFailure;  // unreadable, not damaged: nothing to set aside
  const auto stamp = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
  fs::path aside = state_file();
  aside += ".damaged-" + std::to_string(stamp);
  if (::rename(state_file().c_str(), aside.c_str()) != 0) return kStorageFailure;
  remove_volatile_files(std::nullopt);
  if (set_aside_as != nullptr) *set_aside_as = aside.string();
  return kSuccess;
}

Status engine_close(EngineHandle handle) {
  // txn is declared before the lock guard, so the aborted transaction and its engine lock are
  // released only after g_mutex is unlocked.
  std::shared_ptr<Transaction> txn;
  std::lock_guard lk(g_mutex);
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end()) return kInvalidHandle;
  txn = std::move(it->second.txn);  // an open transaction is aborted
  g_sessions.erase(it);
  return kSuccess;
}

// The session is checked twice under g_mutex. Taking the engine lock and loading happen outside
// g_mutex because flock may block, and meanwhile the handle may be closed or another begin may
// win. A losing Transaction is dropped along with its lock.
Status transaction_begin(EngineHandle handle, std::uint32_t flags) {
  if (Status st = take_fault(Call::TransactionBegin)) return st;
  if (flags != 0) return kInvalidParameter;
  {
    std::lock_guard lk(g_mutex);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end()) return kInvalidHandle;
    if (it->second.txn) return FWP_E_TXN_IN_PROGRESS;
  }
  auto txn = std::make_shared<Transaction>();
  if (!txn->lock.acquire()) return kStorageFailure;
  if (!load_state(txn->state)) return kStorageFailure;
  std::lock_guard lk(g_mutex);
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end()) return kInvalidHandle;
  if (it->second.txn) return FWP_E_TXN_IN_PROGRESS;
  it->second.txn = std::move(txn);
  return kSuccess;
}

Status transaction_commit(EngineHandle handle) {
  if (Status st = take_fault(Call::TransactionCommit)) {
    // A failed commit aborts the transaction.
    std::shared_ptr<Transaction> txn;
    std::lock_guard lk(g_mutex);
    auto it = g_sessions.find(handle);
    if (it != g_sessions.end()) txn = std::move(it->second.txn);
    return st;
  }
  // The transaction is detached from the session before enforcing, so the session has none
  // afterwards whatever the result. The engine lock is held until txn goes out of scope after the
  // save.
  std::shared_ptr<Transaction> txn;
  {
    std::lock_guard lk(g_mutex);
    auto it = g_sessions.find(handle);
    if (it == g_sessions.end()) return kInvalidHandle;
    if (!it->second.txn) return FWP_E_NO_TXN_IN_PROGRESS;
    txn = std::move(it->second.txn);
  }
  return enforce_and_store(txn->state);
}

Status transaction_abort(EngineHandle handle) {
  if (Status st = take_fault(Call::TransactionAbort)) return st;
  // Declared before the guard, so dropping the transaction and its engine lock happens after
  // g_mutex is unlocked.
  std::shared_ptr<Transaction> txn;
  std::lock_guard lk(g_mutex);
  auto it = g_sessions.find(handle);
  if (it == g_sessions.end()) return kInvalidHandle;
  if (!it->second.txn) return FWP_E_NO_TXN_IN_PROGRESS;
  txn = std::move(it->second.txn);
  return kSuccess;
}

// ---- objects -----------------------------------------------------------------

Status provider_add(EngineHandle handle, const Provider& provider) {
  if (Status st = take_fault(Call::ProviderAdd)) return st;
  // Only the persistent flag is allowed, and a nil key is refused.
  if (provider.key.is_nil() || (provider.flags & ~FWPM_PROVIDER_FLAG_PERSISTENT) != 0) return kInvalidParameter;
  return with_state(handle, [&](State& s) -> Status {
    if (s.providers.contains(provider.key)) return FWP_E_ALREADY_EXISTS;
    s.providers[provider.key] = provider;
    return kSuccess;
  });
}

Status provider_delete_by_key(EngineHandle handle, const Guid& key) {
  if (Status st = take_fault(Call::ProviderDelete)) return st;
  return with_state(handle, [&](State& s) -> Status {
    // A provider still named by any sublayer or filter cannot be deleted.
    if (!s.providers.contains(key)) return FWP_E_PROVIDER_NOT_FOUND;
    for (const auto& [k, sub] : s.sublayers)
      if (sub.provider_key == key) return FWP_E_IN_USE;
    for (const auto& [k, f] : s.filters)
      if (f.provider_key == key) return FWP_E_IN_USE;
    s.providers.erase(key);
    return kSuccess;
  });
}

Status sublayer_add(EngineHandle handle, const SubLayer& sublayer) {
  if (Status st = take_fault(Call::SubLayerAdd)) return st;
  if (sublayer.key.is_nil() || (sublayer.flags & ~FWPM_SUBLAYER_FLAG_PERSISTENT) != 0) return kInvalidParameter;
  return with_state(handle, [&](State& s) -> Status {
    if (s.sublayers.contains(sublayer.key)) return FWP_E_ALREADY_EXISTS;
    // A nil provider key means the sublayer belongs to no provider, so no check is made.
    if (!sublayer.provider_key.is_nil()) {
      auto p = s.providers.find(sublayer.provider_key);
      if (p == s.providers.end()) return FWP_E_PROVIDER_NOT_FOUND;
      // A persistent object may only name persistent objects.
      if (is_persistent(sublayer) && !is_persistent(p->second)) return kInvalidParameter;
    }
    s.sublayers[sublayer.key] = sublayer;
    return kSuccess;
  });
}

Status sublayer_delete_by_key(EngineHandle handle, const Guid& key) {
  if (Status st = take_fault(Call::SubLayerDelete)) return st;
  return with_state(handle, [&](State& s) -> Status {
    if (!s.sublayers.contains(key)) return FWP_E_SUBLAYER_NOT_FOUND;
    // A sublayer still used by any filter cannot be deleted.
    for (const auto& [k, f] : s.filters)
      if (f.sublayer_key == key) return FWP_E_IN_USE;
    s.sublayers.erase(key);
    return kSuccess;
  });
}

Status filter_add(EngineHandle handle, const Filter& filter, std::uint64_t* filter_id) {
  if (Status st = take_fault(Call::FilterAdd)) return st;
  constexpr std::uint32_t kKnownFlags = FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME;
  // The persistent and boot-time flags may each be set, but not both together. Only the Block and
  // Permit actions pass.
  if (filter.key.is_nil() || (filter.flags & ~kKnownFlags) != 0 || filter.flags == kKnownFlags ||
      !valid_layer(filter.layer) || (filter.action != Action::Block && filter.action != Action::Permit)) {
    return kInvalidParameter;
  }
  // The weight must be the uint8 alternative, with a value from 0 to 15.
  if (!std::holds_alternative<std::uint8_t>(filter.weight) || std::get<std::uint8_t>(filter.weight) > 15) {
    return kInvalidParameter;
  }
  for (const auto& c : filter.conditions) {
    if (!valid_condition(c, filter.layer)) return kInvalidParameter;
  }
  return with_state(handle, [&](State& s) -> Status {
    if (s.filters.contains(filter.key)) return FWP_E_ALREADY_EXISTS;
    if (!filter.provider_key.is_nil()) {
      auto p = s.providers.find(filter.provider_key);
      if (p == s.providers.end()) return FWP_E_PROVIDER_NOT_FOUND;
      if (is_persistent(filter) && !is_persistent(p->second)) return kInvalidParameter;
    }
    // Unlike the provider, the sublayer must always exist, and a nil sublayer key is looked up
    // like any other key.
    auto sub = s.sublayers.find(filter.sublayer_key);
    if (sub == s.sublayers.end()) return FWP_E_SUBLAYER_NOT_FOUND;
    if (is_persistent(filter) && !is_persistent(sub->second)) return kInvalidParameter;
    Filter stored = filter;
    // Ids come from the state's counter. An aborted transaction discards its ids, so the next
    // transaction hands out the same numbers, while committed ids persist through next_filter_id.
    stored.filter_id = s.next_filter_id++;
    if (filter_id != nullptr) *filter_id = stored.filter_id;
    s.filters[stored.key] = std::move(stored);
    return kSuccess;
  });
}

Status filter_delete_by_key(EngineHandle handle, const Guid& key) {
  if (Status st = take_fault(Call::FilterDelete)) return st;
  return with_state(handle, [&](State& s) -> Status {
    // erase returns how many elements it removed, so 0 means the key was absent.
    return s.filters.erase(key) == 1 ? kSuccess : FWP_E_FILTER_NOT_FOUND;
  });
}

// ---- reading and machine events -------------------------------------------------

const Provider* ObjectSet::find_provider(const Guid& key) const {
  // A linear search. The returned pointer stays valid only while the providers vector is
  // unchanged.
  auto it = std::find_if(providers.begin(), providers.end(), [&](const Provider& p) { return p.key == key; });
  return it == providers.end() ? nullptr : &*it;
}
const SubLayer* ObjectSet::find_sublayer(const Guid& key) const {
  auto it = std::find_if(sublayers.begin(), sublayers.end(), [&](const SubLayer& s) { return s.key == key; });
  return it == sublayers.end() ? nullptr : &*it;
}
const Filter* ObjectSet::find_filter(const Guid& key) const {
  auto it = std::find_if(filters.begin(), filters.end(), [&](const Filter& f) { return f.key == key; });
  return it == filters.end() ? nullptr : &*it;
}

// Reads without the engine lock, and load_state's generation check catches a commit made in
// between.
Status read_committed_objects(ObjectSet* out) {
  if (out == nullptr) return kInvalidParameter;
  State s;
  if (!load_state(s)) return kStorageFailure;
  *out = to_object_set(s);
  return kSuccess;
}

void set_commit_enforcer(CommitEnforcer enforcer) {
  std::lock_guard lk(g_enforcer_mutex);
  g_enforcer = std::move(enforcer);
}

Status enforce_committed() {
  // Holding the engine lock keeps any commit from changing the state while it is put in force.
  const CommitEnforcer enforce = current_enforcer();
  if (!enforce) return kSuccess;
  EngineLock lock;
  if (!lock.acquire()) return kStorageFailure;
  State s;
  if (!load_state(s)) return kStorageFailure;
  return enforce(to_object_set(s));
}

Status restart_engine() {
  // Drops every volatile object, as a machine restart would, and keeps the persistent ones.
  EngineLock lock;
  if (!lock.acquire()) return kStorageFailure;
  remove_volatile_files(std::nullopt);
  return kSuccess;
}

// ---- faults --------------------------------------------------------------------

void inject_fault(Call call, Status status, std::uint32_t skip) {
  std::lock_guard lk(g_mutex);
  // Replaces any earlier fault for the same call.
  g_faults[static_cast<std::size_t>(call)] = Fault{true, skip, status};
}

void reset_faults() {
  std::lock_guard lk(g_mutex);
  // Clears the call counters as well as the faults.
  g_faults = {};
  g_counts = {};
}

std::uint64_t call_count(Call call) {
  std::lock_guard lk(g_mutex);
  return g_counts[static_cast<std::size_t>(call)];
}

// ---- UTF-16 ----------------------------------------------------------------------

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  // The lead byte picks the sequence length, and the low 6 bits of each following byte fill in the
  // code point. A stray continuation byte, or a lead byte with too few bytes after it, gives
  // U+FFFD and advances one byte.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else if ((c >> 5) == 0x6 && i + 1 < s.size()) {
      cp = ((c & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((c >> 4) == 0xE && i + 2 < s.size()) {
      cp = ((c & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
           (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((c >> 3) == 0x1E && i + 3 < s.size()) {
      cp = ((c & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
           ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    i += len;
    // Code points above 0xFFFF become a surrogate pair: U+1F600 gives 0xD83D then 0xDE00.
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
      cp -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (cp >> 10));
      out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
    } else {
      // A four-byte form decoding above 0x10FFFF also becomes U+FFFD.
      out += static_cast<char16_t>(cp > 0xFFFF ? 0xFFFD : cp);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    // A high surrogate followed by a low one is joined into one code point. An unpaired surrogate
    // becomes U+FFFD, which is written as three bytes.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    // The byte count follows the code point's range: below 0x80 one byte, below 0x800 two, below
    // 0x10000 three, and four otherwise.
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  return out;
}

}  // namespace qorvane::platform::wfp
