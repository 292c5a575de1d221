// The filtering-engine stand-in: transactions, object rules and statuses,
// persistence, and the interface-alias lookup.

#include "qorvane/platform/wfp_engine.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "qorvane/platform/ip_helper.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::platform::wfp {
namespace {

// Fixed keys let the provider, sublayer and filters name each other by value. The first field
// keeps the three kinds of key apart.
const Guid kProvider{0xAAAA0001, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
const Guid kSublayer{0xAAAA0002, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

// Keys differ only in the last byte. Keys 98 and 99 are used below as keys that no object has.
Guid filter_key(std::uint8_t n) { return Guid{0xAAAA0003, 3, 3, {3, 3, 3, 3, 3, 3, 3, n}}; }

// Persistent by default, so the base objects survive restart_engine. Passing 0 gives an object
// that lives only as long as the engine.
Provider provider(std::uint32_t flags = FWPM_PROVIDER_FLAG_PERSISTENT) {
  return Provider{kProvider, to_utf16("p"), to_utf16("p"), flags};
}
SubLayer sublayer(std::uint32_t flags = FWPM_SUBLAYER_FLAG_PERSISTENT) {
  // The sublayer names kProvider, which is why deleting the provider later reports FWP_E_IN_USE.
  return SubLayer{kSublayer, to_utf16("s"), to_utf16("s"), flags, kProvider, 0xFFFF};
}
// The filter is valid as built: a one-byte weight of 5 and a 16-bit port condition. Tests change a
// single field to make it fail.
Filter filter(std::uint8_t n, std::uint32_t flags = FWPM_FILTER_FLAG_PERSISTENT) {
  Filter f;
  f.key = filter_key(n);
  f.name = to_utf16("f" + std::to_string(n));
  f.flags = flags;
  f.provider_key = kProvider;
  f.sublayer_key = kSublayer;
  f.weight = std::uint8_t{5};
  f.conditions = {{ConditionField::IpRemotePort, MatchType::Equal, std::uint16_t{53}}};
  return f;
}

class WfpEngineTest : public ::testing::Test {
 protected:
  // Faults are held process-wide, so they are cleared before and after each test, and one test's
  // fault never reaches the next.
  WfpEngineTest() { reset_faults(); }
  ~WfpEngineTest() override {
    // Closing every opened session aborts any transaction still open and frees the engine for the
    // next test. The status is ignored because some tests close their handles themselves.
    for (EngineHandle h : handles) (void)engine_close(h);
    reset_faults();
  }

  EngineHandle open() {
    EngineHandle h = 0;
    EXPECT_EQ(engine_open(kAuthnWinNt, &h), kSuccess);
    // Kept here so the destructor closes the session even when an assertion ends the test early.
    handles.push_back(h);
    return h;
  }
  ObjectSet committed() {
    ObjectSet s;
    EXPECT_EQ(read_committed_objects(&s), kSuccess);
    return s;
  }
  // Provider and sublayer committed, as a base for filter cases.
  EngineHandle with_base(std::uint32_t sublayer_flags = FWPM_SUBLAYER_FLAG_PERSISTENT) {
    EngineHandle h = open();
    // Outside a transaction each add takes effect at once, as the committed() checks in later
    // tests show.
    EXPECT_EQ(provider_add(h, provider()), kSuccess);
    EXPECT_EQ(sublayer_add(h, sublayer(sublayer_flags)), kSuccess);
    return h;
  }

  testing::TempDir tmp;
  // Persistent state goes under tmp/state and volatile objects under tmp/run, so the two can be
  // inspected or removed separately.
  testing::ScopedEnv state_env{"QORVANE_PLATFORM_DIR", (tmp / "state").string()};
  testing::ScopedEnv run_env{"QORVANE_PLATFORM_RUN_DIR", (tmp / "run").string()};
  std::vector<EngineHandle> handles;
};

TEST_F(WfpEngineTest, TransactionsCommitOrAbortAsAWhole) {
  EngineHandle h = open();
  ASSERT_EQ(transaction_begin(h, 0), kSuccess);
  // A session holds one transaction at a time.
  EXPECT_EQ(transaction_begin(h, 0), FWP_E_TXN_IN_PROGRESS);
  ASSERT_EQ(provider_add(h, provider()), kSuccess);
  ASSERT_EQ(sublayer_add(h, sublayer()), kSuccess);
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  // committed() shows what is stored, so an open transaction's objects stay invisible until the
  // commit.
  EXPECT_TRUE(committed().filters.empty());  // not visible before the commit
  ASSERT_EQ(transaction_abort(h), kSuccess);
  EXPECT_TRUE(committed().providers.empty());
  // After an abort there is nothing left to abort or commit.
  EXPECT_EQ(transaction_abort(h), FWP_E_NO_TXN_IN_PROGRESS);
  EXPECT_EQ(transaction_commit(h), FWP_E_NO_TXN_IN_PROGRESS);

  ASSERT_EQ(transaction_begin(h, 0), kSuccess);
  ASSERT_EQ(provider_add(h, provider()), kSuccess);
  ASSERT_EQ(sublayer_add(h, sublayer()), kSuccess);
  std::uint64_t id = 0;
  ASSERT_EQ(filter_add(h, filter(1), &id), kSuccess);
  // The id is given at add time and is the one the committed filter carries.
  EXPECT_NE(id, 0u);
  ASSERT_EQ(transaction_commit(h), kSuccess);
  const auto s = committed();
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0].filter_id, id);
  EXPECT_EQ(s.filters[0].conditions, filter(1).conditions);
}

TEST_F(WfpEngineTest, FailedCommitAbortsAndReleasesTheEngine) {
  EngineHandle h = with_base();
  ASSERT_EQ(transaction_begin(h, 0), kSuccess);
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  // The injected fault makes this commit fail, and the failure still ends the transaction.
  inject_fault(Call::TransactionCommit, FWP_E_IN_USE);
  EXPECT_EQ(transaction_commit(h), FWP_E_IN_USE);
  EXPECT_TRUE(committed().filters.empty());
  // Another session can write: the engine lock went with the transaction.
  EngineHandle other = open();
  ASSERT_EQ(transaction_begin(other, 0), kSuccess);
  ASSERT_EQ(filter_add(other, filter(2), nullptr), kSuccess);
  ASSERT_EQ(transaction_commit(other), kSuccess);
  // One filter, because filter(1) was never stored and only filter(2) was.
  EXPECT_EQ(committed().filters.size(), 1u);
}

TEST_F(WfpEngineTest, ClosingASessionAbortsItsTransaction) {
  EngineHandle h = with_base();
  ASSERT_EQ(transaction_begin(h, 0), kSuccess);
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  ASSERT_EQ(engine_close(h), kSuccess);
  // A closed handle is forgotten, so a second close reports kInvalidHandle.
  EXPECT_EQ(engine_close(h), kInvalidHandle);
  EXPECT_TRUE(committed().filters.empty());
  EngineHandle other = open();
  // The other session can begin, so the abandoned transaction no longer holds the engine.
  EXPECT_EQ(transaction_begin(other, 0), kSuccess);
}

TEST_F(WfpEngineTest, ObjectStatuses) {
  EngineHandle h = with_base();
  // Stored at once, so "filter twice" and "sublayer holding a filter" have an object to collide
  // with.
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  Filter wrong_family = filter(2);
  wrong_family.conditions = {{ConditionField::IpRemoteAddress, MatchType::Equal, V4AddrMask{0x0A000000, 0xFF000000}}};
  wrong_family.layer = Layer::AleAuthConnectV6;
  Filter bad_mask = filter(2);
  // 0xFF00FF00 has a gap in its bits, so it is no prefix mask.
  bad_mask.conditions = {{ConditionField::IpRemoteAddress, MatchType::Equal, V4AddrMask{0x0A000000, 0xFF00FF00}}};
  Filter host_bits = filter(2);
  host_bits.conditions = {{ConditionField::IpRemoteAddress, MatchType::Equal, V4AddrMask{0x0A000001, 0xFF000000}}};
  Filter bad_v6 = filter(2);
  bad_v6.layer = Layer::AleAuthConnectV6;
  // A prefix of 10 covers only the first ten bits, and the 0x01 in the fourth byte lies past them.
  bad_v6.conditions = {{ConditionField::IpRemoteAddress, MatchType::Equal, V6AddrMask{{0xfe, 0x80, 0, 1}, 10}}};
  Filter heavy = filter(2);
  // 16 is one above the highest weight accepted, which is 15.
  heavy.weight = std::uint8_t{16};
  Filter wide_weight = filter(2);
  // The weight is 5, but it is given as a 16-bit value, and only a byte is accepted.
  wide_weight.weight = std::uint16_t{5};
  Filter flags_equal = filter(2);
  flags_equal.conditions = {{ConditionField::Flags, MatchType::Equal, std::uint32_t{1}}};
  Filter port_width = filter(2);
  // A port given as 32 bits is refused even though the value fits in 16.
  port_width.conditions = {{ConditionField::IpRemotePort, MatchType::Equal, std::uint32_t{53}}};
  Filter both_flags = filter(2, FWPM_FILTER_FLAG_PERSISTENT | FWPM_FILTER_FLAG_BOOTTIME);
  Filter no_sublayer = filter(2);
  no_sublayer.sublayer_key = filter_key(99);
  Filter no_provider = filter(2);
  no_provider.provider_key = filter_key(98);

  struct Case {
    const char* what;
    Status status;
    Status expected;
  };
  // Each status is taken while the vector is built, in list order, on one session. Every call
  // therefore sees the effects of the calls before it.
  const std::vector<Case> cases = {
      {"provider twice", provider_add(h, provider()), FWP_E_ALREADY_EXISTS},
      {"sublayer twice", sublayer_add(h, sublayer()), FWP_E_ALREADY_EXISTS},
      {"filter twice", filter_add(h, filter(1), nullptr), FWP_E_ALREADY_EXISTS},
      {"missing filter", filter_delete_by_key(h, filter_key(7)), FWP_E_FILTER_NOT_FOUND},
      {"missing sublayer", sublayer_delete_by_key(h, filter_key(7)), FWP_E_SUBLAYER_NOT_FOUND},
      {"missing provider", provider_delete_by_key(h, filter_key(7)), FWP_E_PROVIDER_NOT_FOUND},
      {"provider named by a sublayer", provider_delete_by_key(h, kProvider), FWP_E_IN_USE},
      {"sublayer holding a filter", sublayer_delete_by_key(h, kSublayer), FWP_E_IN_USE},
      {"filter in an unknown sublayer", filter_add(h, no_sublayer, nullptr), FWP_E_SUBLAYER_NOT_FOUND},
      {"filter of an unknown provider", filter_add(h, no_provider, nullptr), FWP_E_PROVIDER_NOT_FOUND},
      {"IPv4 address on an IPv6 layer", filter_add(h, wrong_family, nullptr), kInvalidParameter},
      {"mask that is no prefix", filter_add(h, bad_mask, nullptr), kInvalidParameter},
      {"host bits outside the mask", filter_add(h, host_bits, nullptr), kInvalidParameter},
      {"IPv6 bits past the prefix", filter_add(h, bad_v6, nullptr), kInvalidParameter},
      {"weight above 15", filter_add(h, heavy, nullptr), kInvalidParameter},
      {"weight not a byte", filter_add(h, wide_weight, nullptr), kInvalidParameter},
      {"flags matched for equality", filter_add(h, flags_equal, nullptr), kInvalidParameter},
      {"port of the wrong width", filter_add(h, port_width, nullptr), kInvalidParameter},
      {"persistent and boot-time at once", filter_add(h, both_flags, nullptr), kInvalidParameter},
      {"unknown handle", filter_add(0xDEAD, filter(3), nullptr), kInvalidHandle},
      {"transaction flags", transaction_begin(h, 1), kInvalidParameter},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // Only filter(1) remains, so none of the refused calls changed what is stored.
  EXPECT_EQ(committed().filters.size(), 1u);
}

TEST_F(WfpEngineTest, PersistentObjectsNameOnlyPersistentObjects) {
  EngineHandle h = with_base(0);  // a sublayer that dies with the engine
  // A persistent filter may not sit in a sublayer that dies with the engine. A volatile filter
  // may.
  EXPECT_EQ(filter_add(h, filter(1), nullptr), kInvalidParameter);
  EXPECT_EQ(filter_add(h, filter(1, 0), nullptr), kSuccess);
}

TEST_F(WfpEngineTest, PersistenceAcrossSessionsAndEngineRestarts) {
  {
    EngineHandle h = with_base();
    ASSERT_EQ(transaction_begin(h, 0), kSuccess);
    ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
    // filter 2 is volatile and filter 3 is boot-time, beside the persistent filter 1.
    ASSERT_EQ(filter_add(h, filter(2, 0), nullptr), kSuccess);
    ASSERT_EQ(filter_add(h, filter(3, FWPM_FILTER_FLAG_BOOTTIME), nullptr), kSuccess);
    ASSERT_EQ(transaction_commit(h), kSuccess);
    ASSERT_EQ(engine_close(h), kSuccess);
  }
  EXPECT_EQ(committed().filters.size(), 3u);  // closing a session keeps everything
  // Only persistent objects come back after a restart. The volatile and boot-time filters are
  // gone, and the provider and sublayer remain.
  ASSERT_EQ(restart_engine(), kSuccess);
  auto s = committed();
  ASSERT_EQ(s.filters.size(), 1u);
  EXPECT_EQ(s.filters[0].key, filter_key(1));
  EXPECT_EQ(s.providers.size(), 1u);
  EXPECT_EQ(s.sublayers.size(), 1u);

  // Volatile objects recorded under another boot of the machine are gone too.
  EngineHandle h = open();
  ASSERT_EQ(filter_add(h, filter(2, 0), nullptr), kSuccess);
  ASSERT_EQ(committed().filters.size(), 2u);
  // Every file under run/wfp must carry a boot_id. Rewriting it makes the engine treat those
  // objects as recorded under another boot.
  for (const auto& e : std::filesystem::directory_iterator(tmp / "run" / "wfp")) {
    std::string text = testing::read_file(e.path());
    const auto at = text.find("\"boot_id\": \"");
    ASSERT_NE(at, std::string::npos);
    const auto end = text.find('"', at + 12);
    // 12 is the length of the text being searched for, so only the value between its quotes is
    // replaced.
    text.replace(at + 12, end - (at + 12), "another-boot");
    testing::write_file(e.path(), text);
  }
  // Back to 1: the volatile filter(2) added after the restart is dropped, and the persistent
  // filter(1) stays.
  EXPECT_EQ(committed().filters.size(), 1u);
}

TEST_F(WfpEngineTest, VolatileObjectsStayInsideThePlatformFolder) {
  // With no run folder set, volatile objects go under the state folder's run/wfp instead.
  testing::ScopedEnv no_run{"QORVANE_PLATFORM_RUN_DIR", std::nullopt};
  EngineHandle h = with_base();
  ASSERT_EQ(filter_add(h, filter(1, 0), nullptr), kSuccess);
  EXPECT_FALSE(std::filesystem::is_empty(tmp / "state" / "run" / "wfp"));
  EXPECT_EQ(committed().filters.size(), 1u);
}

TEST_F(WfpEngineTest, DamagedStateFileFailsOpenAndReads) {
  tmp.write("state/wfp/state.json", "{ not json");
  EngineHandle h = 0;
  // Both opening and reading report kStorageFailure; neither starts from an empty state.
  EXPECT_EQ(engine_open(kAuthnWinNt, &h), kStorageFailure);
  ObjectSet s;
  EXPECT_EQ(read_committed_objects(&s), kStorageFailure);
}

// The way out of a damaged state: the file is set aside and the engine
// starts from no objects. A state that reads is left alone.
TEST_F(WfpEngineTest, DamagedStateIsSetAsideOnRequest) {
  // The damaged forms are non-JSON text, a cut-off object and an empty file.
  for (const std::string damaged : {"{ not json", "{\"generation\": 3, \"next_filter_id\"", ""}) {
    // The whole state folder is removed first, so each round starts with only the damaged file.
    std::filesystem::remove_all(tmp / "state");
    tmp.write("state/wfp/state.json", damaged);
    EngineHandle h = 0;
    ASSERT_EQ(engine_open(kAuthnWinNt, &h), kStorageFailure) << damaged;
    std::string aside;
    ASSERT_EQ(set_aside_damaged_state(&aside), kSuccess) << damaged;
    ASSERT_FALSE(aside.empty());
    // The set-aside file keeps the damaged bytes unchanged. After it is moved, reading gives no
    // objects and a session can open.
    EXPECT_EQ(testing::read_file(aside), damaged);
    EXPECT_FALSE(std::filesystem::exists(tmp / "state" / "wfp" / "state.json"));
    EXPECT_TRUE(committed().filters.empty());
    (void)open();
  }
  EngineHandle h = with_base();
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  std::string aside = "unchanged";
  EXPECT_EQ(set_aside_damaged_state(&aside), kSuccess);
  // With a readable state, aside is emptied and nothing is moved.
  EXPECT_TRUE(aside.empty());
  EXPECT_EQ(committed().filters.size(), 1u);
}

// A commit that cannot be written (the disk is full) fails and leaves no
// temporary file; the state before it stays.
TEST_F(WfpEngineTest, FailedWriteLeavesNoTemporaryFile) {
  EngineHandle h = with_base();
  ASSERT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  // fork confines the file-size limit to the child. The parent checks the outcome and the files
  // left behind.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A file size limit stands in for a full disk: writes past it fail.
    ::signal(SIGXFSZ, SIG_IGN);
    // 200 bytes is far smaller than a state holding 38 more filters (keys 2 to 39). The child
    // exits with 0 only when the commit reports kStorageFailure, and other codes name the step
    // that failed.
    const rlimit small{200, 200};
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    EngineHandle c = 0;
    if (engine_open(kAuthnWinNt, &c) != kSuccess) ::_exit(3);
    if (transaction_begin(c, 0) != kSuccess) ::_exit(4);
    for (std::uint8_t n = 2; n < 40; ++n) {
      if (filter_add(c, filter(n), nullptr) != kSuccess) ::_exit(5);
    }
    ::_exit(transaction_commit(c) == kStorageFailure ? 0 : 6);
  }
  int st = 0;
  ASSERT_EQ(::waitpid(child, &st, 0), child);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0);
  // The temporary file of the failed commit must not remain.
  EXPECT_FALSE(std::filesystem::exists(tmp / "state" / "wfp" / "state.json.tmp"));
  // One filter, the parent's filter(1); nothing from the child's commit was stored.
  EXPECT_EQ(committed().filters.size(), 1u);
}

TEST_F(WfpEngineTest, FaultsHitTheChosenCallOnce) {
  EngineHandle h = with_base();
  // The trailing 2 lets two calls pass. The third call gets the status, and later calls pass
  // again.
  inject_fault(Call::FilterAdd, 0x80320010, 2);
  EXPECT_EQ(filter_add(h, filter(1), nullptr), kSuccess);
  EXPECT_EQ(filter_add(h, filter(2), nullptr), kSuccess);
  EXPECT_EQ(filter_add(h, filter(3), nullptr), 0x80320010u);
  EXPECT_EQ(filter_add(h, filter(3), nullptr), kSuccess);
  // The count includes the failed call: two passes, one failure and one retry make 4.
  EXPECT_EQ(call_count(Call::FilterAdd), 4u);
  // Filters 1, 2 and 3 (the retry) are stored.
  EXPECT_EQ(committed().filters.size(), 3u);
}

TEST(WfpGuid, TextRoundTrip) {
  const Guid g{0x0F2E4CE0, 0x4D31, 0x4A4D, {0x95, 0xAF, 0x8B, 0x3B, 0x03, 0x57, 0xB2, 0xD5}};
  // Formatting gives upper-case hex in braces, and parsing also accepts lower case.
  EXPECT_EQ(g.to_string(), "{0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2D5}");
  EXPECT_EQ(Guid::parse("{0f2e4ce0-4d31-4a4d-95af-8b3b0357b2d5}"), g);
  // The rejected forms are empty text, no braces, a non-hex digit and a dash out of place.
  for (const char* bad : {"", "0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2D5", "{0F2E4CE0-4D31-4A4D-95AF-8B3B0357B2DZ}",
                          "{0F2E4CE04-D31-4A4D-95AF-8B3B0357B2D5}"}) {
    EXPECT_FALSE(Guid::parse(bad).has_value()) << bad;
  }
  // Multi-byte UTF-8 sequences survive the trip through UTF-16 unchanged.
  EXPECT_EQ(to_utf8(to_utf16("allow dns \xC3\xA9 \xF0\x9F\x98\x80")), "allow dns \xC3\xA9 \xF0\x9F\x98\x80");
}

class IpHelperTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  // Aliases with a record are looked up in wireguard/adapters under this folder.
  testing::ScopedEnv state_env{"QORVANE_PLATFORM_DIR", tmp.path().string()};
};

TEST_F(IpHelperTest, AliasToLuid) {
  tmp.write("wireguard/adapters/qorvane0.json", R"({"name": "qorvane0", "luid": 14918173765664768})");
  tmp.write("wireguard/adapters/broken0.json", R"({"name": "broken0"})");
  tmp.write("wireguard/adapters/hex0.json", R"({"luid": "0x0035000007000000"})");
  tmp.write("wireguard/adapters/negative0.json", R"({"luid": -5})");
  tmp.write("wireguard/adapters/junk0.json", R"({"luid": "12abc"})");
  // This file lies outside the adapters folder. The "../../secret" alias must not reach it.
  tmp.write("secret.json", R"({"luid": 7})");
  // lo has no record, so its LUID comes from the system interface index combined with
  // kIfTypeLoopback.
  const unsigned lo = if_nametoindex("lo");
  ASSERT_NE(lo, 0u);
  struct Case {
    std::string alias;
    std::uint32_t status;
    std::uint64_t luid;
  };
  // A record without a luid and a negative or non-numeric luid are refused, while a hex string is
  // accepted. Empty names, names with path parts and 300-character names are refused.
  const std::vector<Case> cases = {
      {"qorvane0", kErrorSuccess, 14918173765664768u},
      {"lo", kErrorSuccess, make_luid(kIfTypeLoopback, lo)},
      {"nope0", kErrorInvalidParameter, 0},
      {"broken0", kErrorInvalidParameter, 0},
      {"hex0", kErrorSuccess, 0x0035000007000000u},
      {"negative0", kErrorInvalidParameter, 0},
      {"junk0", kErrorInvalidParameter, 0},
      {"", kErrorInvalidParameter, 0},
      {"../../secret", kErrorInvalidParameter, 0},
      {"..", kErrorInvalidParameter, 0},
      {std::string(300, 'a'), kErrorInvalidParameter, 0},
  };
  for (const auto& c : cases) {
    // luid starts at 0 and must still be 0 after every refusal.
    std::uint64_t luid = 0;
    EXPECT_EQ(convert_interface_alias_to_luid(wfp::to_utf16(c.alias), &luid), c.status) << c.alias;
    EXPECT_EQ(luid, c.luid) << c.alias;
  }
}

}  // namespace
}  // namespace qorvane::platform::wfp

#include <future>
#include <thread>

namespace qorvane::platform::wfp {
namespace {

// A second writer waits for the first: its transaction starts from the first one's commit.
TEST_F(WfpEngineTest, WritersTakeTurns) {
  EngineHandle a = with_base();
  // A second session on the same engine, with no transaction yet.
  EngineHandle b = open();
  ASSERT_EQ(transaction_begin(a, 0), kSuccess);
  ASSERT_EQ(filter_add(a, filter(1), nullptr), kSuccess);
  std::promise<void> started;
  auto second = std::async(std::launch::async, [&] {
    // Signalled before begin, so the main thread knows the second writer is starting. That begin
    // waits until a commits.
    started.set_value();
    Status st = transaction_begin(b, 0);
    if (st != kSuccess) return st;
    // Adding the same key again must collide with the first writer's filter.
    st = filter_add(b, filter(1), nullptr);
    (void)transaction_abort(b);
    return st;
  });
  started.get_future().wait();
  // The commit ends a's transaction, and only then can b's transaction start, from a state that
  // already holds filter(1).
  ASSERT_EQ(transaction_commit(a), kSuccess);
  EXPECT_EQ(second.get(), FWP_E_ALREADY_EXISTS);
}

}  // namespace
}  // namespace qorvane::platform::wfp
