#pragma once
// The filtering engine of this platform: a stand-in with the shape of the
// Windows filtering-engine management calls the kill switch makes.
//
// Objects (providers, sublayers, filters) are identified by keys (GUIDs).
// Changes are made inside a transaction of an engine session and become
// visible to other sessions and processes only when it commits; an abort
// throws the whole transaction away. Only one session writes at a time
// (begin waits for the engine's lock, held until commit or abort). A call
// made outside a transaction runs as a transaction of its own.
//
// Storage: objects flagged persistent live in a state file under
// $QORVANE_PLATFORM_DIR/wfp (default /var/lib/qorvane-platform/wfp) and
// outlive the engine and the machine; the others live under
// $QORVANE_PLATFORM_RUN_DIR/wfp (default /run/qorvane-platform/wfp, or
// $QORVANE_PLATFORM_DIR/run/wfp when only that is set) and die with an engine
// restart or the machine (they are recorded with the machine's boot id). A commit is one atomic rename of the
// state file; the volatile part is written first under the new generation and
// is used only when the state file names that generation.
//
// Every call returns a status: 0 for success, else an FWP_E_* value or one
// of the stand-in's own codes below.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qorvane::platform::wfp {

using Status = std::uint32_t;

inline constexpr Status kSuccess = 0;
inline constexpr Status FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr Status FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr Status FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr Status FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr Status FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr Status FWP_E_IN_USE = 0x8032000A;
inline constexpr Status FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr Status FWP_E_TXN_IN_PROGRESS = 0x8032000E;
// The stand-in's own codes (generic system errors).
inline constexpr Status kInvalidParameter = 0x80070057;  // a malformed argument
inline constexpr Status kInvalidHandle = 0x80070006;     // no open session with this handle
inline constexpr Status kStorageFailure = 0x8007001F;    // the state file could not be read or written

// RPC_C_AUTHN_WINNT: the authentication service the daemon opens the engine with.
inline constexpr std::uint32_t kAuthnWinNt = 10;

// Object flags.
inline constexpr std::uint32_t FWPM_PROVIDER_FLAG_PERSISTENT = 0x00000001;
inline constexpr std::uint32_t FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;
inline constexpr std::uint32_t FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr std::uint32_t FWPM_FILTER_FLAG_BOOTTIME = 0x00000002;
// The condition flag of loopback traffic.
inline constexpr std::uint32_t FWP_CONDITION_FLAG_IS_LOOPBACK = 0x00000001;

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  bool is_nil() const { return *this == Guid{}; }
  // "{0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2D5}"
  std::string to_string() const;
  static std::optional<Guid> parse(std::string_view text);
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// The layers the kill switch uses: outbound connects and inbound accepts.
enum class Layer : std::uint8_t {
  AleAuthConnectV4,
  AleAuthConnectV6,
  AleAuthRecvAcceptV4,
  AleAuthRecvAcceptV6,
};

enum class ConditionField : std::uint8_t {
  Flags,
  IpProtocol,
  IpLocalPort,
  IpRemotePort,
  IpLocalAddress,
  IpRemoteAddress,
  IpLocalInterface,
  OriginalIcmpType,
};

enum class MatchType : std::uint8_t {
  Equal,
  FlagsAllSet,
};

// An IPv4 network as a host-order address and mask.
struct V4AddrMask {
  std::uint32_t addr = 0;
  std::uint32_t mask = 0;
  friend bool operator==(const V4AddrMask&, const V4AddrMask&) = default;
};

// An IPv6 network as an address (network order) and prefix length.
struct V6AddrMask {
  std::array<std::uint8_t, 16> addr{};
  std::uint8_t prefix_length = 0;
  friend bool operator==(const V6AddrMask&, const V6AddrMask&) = default;
};

// A typed value: FWP_UINT8, FWP_UINT16, FWP_UINT32, FWP_UINT64,
// FWP_V4_ADDR_MASK, FWP_V6_ADDR_MASK, in this order.
using Value = std::variant<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t, V4AddrMask, V6AddrMask>;

struct Condition {
  ConditionField field = ConditionField::Flags;
  MatchType match = MatchType::Equal;
  Value value;
  friend bool operator==(const Condition&, const Condition&) = default;
};

enum class Action : std::uint32_t {
  Block = 0x1001,   // FWP_ACTION_BLOCK
  Permit = 0x1002,  // FWP_ACTION_PERMIT
};

struct Provider {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  friend bool operator==(const Provider&, const Provider&) = default;
};

struct SubLayer {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  Guid provider_key;  // nil: none
  std::uint16_t weight = 0;
  friend bool operator==(const SubLayer&, const SubLayer&) = default;
};

struct Filter {
  Guid key;
  std::u16string name;
  std::u16string description;
  std::uint32_t flags = 0;
  Guid provider_key;  // nil: none
  Layer layer = Layer::AleAuthConnectV4;
  Guid sublayer_key;
  Value weight = std::uint8_t{0};  // FWP_UINT8 0..15 is the only weight form accepted
  std::vector<Condition> conditions;
  Action action = Action::Block;
  std::uint64_t filter_id = 0;  // assigned by the engine; ignored on add
  friend bool operator==(const Filter&, const Filter&) = default;
};

// An open engine session; 0 is never a valid handle.
using EngineHandle = std::uint64_t;

// Session and transactions.
Status engine_open(std::uint32_t authn_service, EngineHandle* handle);
Status engine_close(EngineHandle handle);
Status transaction_begin(EngineHandle handle, std::uint32_t flags);
Status transaction_commit(EngineHandle handle);
Status transaction_abort(EngineHandle handle);

// A way out of a damaged engine state (a state file that cannot be parsed,
// which fails every open): the file is moved aside, beside itself, and the
// engine starts again from no objects. Nothing is done to a state that
// reads. `set_aside_as` receives the new name of a file moved aside (empty
// when none was).
Status set_aside_damaged_state(std::string* set_aside_as);

// Objects. Adds fail with FWP_E_ALREADY_EXISTS for a key in use, deletes
// with the matching *_NOT_FOUND for a key not in use, and a delete of a
// provider or sublayer that other objects still name fails with FWP_E_IN_USE.
Status provider_add(EngineHandle handle, const Provider& provider);
Status provider_delete_by_key(EngineHandle handle, const Guid& key);
Status sublayer_add(EngineHandle handle, const SubLayer& sublayer);
Status sublayer_delete_by_key(EngineHandle handle, const Guid& key);
Status filter_add(EngineHandle handle, const Filter& filter, std::uint64_t* filter_id);
Status filter_delete_by_key(EngineHandle handle, const Guid& key);

// The committed object set, the one read interface over the engine's state
// (what a session outside any transaction sees). Objects come in key order.
struct ObjectSet {
  std::vector<Provider> providers;
  std::vector<SubLayer> sublayers;
  std::vector<Filter> filters;

  const Provider* find_provider(const Guid& key) const;
  const SubLayer* find_sublayer(const Guid& key) const;
  const Filter* find_filter(const Guid& key) const;
};
// Reads the committed set; fails (kStorageFailure) only when the state file is unreadable.
Status read_committed_objects(ObjectSet* out);

// What puts a commit into force on the machine (the nftables table on Linux).
// Called with the object set a commit is about to make the committed one,
// before the state is saved; a status other than 0 aborts the commit, which
// then fails with that status and leaves what was in force as it was. None
// by default: the stand-in alone records and enforces nothing.
using CommitEnforcer = std::function<Status(const ObjectSet& next)>;
inline constexpr Status kEnforcementFailure = 0x8007139F;  // the machine refused the rules
void set_commit_enforcer(CommitEnforcer enforcer);
// Puts the committed set into force again through the enforcer (at start-up).
Status enforce_committed();

// What the engine is told by the machine: an engine restart drops every
// object that is not persistent (as does a reboot of the machine).
Status restart_engine();

// Fault injection for tests. A fault makes the `skip`+1-th call of `call`
// (counted from the moment it is set) return `status` without effect; the
// fault then disarms. Counters count every call since the last reset.
enum class Call : std::uint8_t {
  EngineOpen,
  TransactionBegin,
  TransactionCommit,
  TransactionAbort,
  ProviderAdd,
  ProviderDelete,
  SubLayerAdd,
  SubLayerDelete,
  FilterAdd,
  FilterDelete,
  kCount,
};
void inject_fault(Call call, Status status, std::uint32_t skip = 0);
void reset_faults();
std::uint64_t call_count(Call call);

// UTF-8 and UTF-16 conversions of the display texts and aliases.
std::u16string to_utf16(std::string_view utf8);
std::string to_utf8(std::u16string_view utf16);

}  // namespace qorvane::platform::wfp
