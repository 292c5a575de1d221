/*
 * Exercises AuthStore and SettingsStore against real files in a temporary folder. The tests cover
 * the exact text each store writes, what each accepts or refuses on load and with which error
 * chain, file access bits, the failure steps of a save, and the async operations that run on a
 * thread pool in call order per file. Sync calls are checked directly. Async ones go through run,
 * which drives one awaitable on its own io_context. The token values carry a fixed marker so that
 * any error text can be searched for leaked secrets.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/detached.hpp>

#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/client_common/paths.hpp"
#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::client_common {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// The sample state. Both tokens hold the SECRET marker that expect_no_secret looks for, and
// kStateText is exactly what save_sync must write for this state.
const AuthState kState{"alice", {"SECRET-ACCESS", "SECRET-REFRESH", 1700000000, 1800000000}};

// Two-space indent, keys in this order and no trailing newline; tests compare the file to this
// byte for byte.
const char* kStateText = R"({
  "username": "alice",
  "tokens": {
    "access_token": "SECRET-ACCESS",
    "refresh_token": "SECRET-REFRESH",
    "access_expires_at": 1700000000,
    "refresh_expires_at": 1800000000
  }
})";

// Keeps only the permission bits (07777), so file-type bits don't affect the comparison.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs one awaitable to completion on a fresh io_context.
template <class T>
T run(boost::asio::awaitable<T> op) {
  // io.run returns once the context has no work left. The value is then read without a check, so
  // the awaitable must have completed by that point.
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(
      io, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await std::move(op)); }, boost::asio::detached);
  io.run();
  return std::move(*out);
}

// Checks that no secret of kState shows anywhere in an error.
void expect_no_secret(const common::Error& e) {
  // Searches the whole chain of messages, not just the top one, because the parser's nested
  // message is where a token could appear.
  const std::string text = e.chain_text();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
}

// The qorvane folder does not exist until a save creates it. This store has no blocking pool, so
// only the sync calls may be used on it.
class AuthStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path file = dir / "qorvane" / "tokens.json";
  AuthStore store{file};
};

TEST_F(AuthStoreTest, WritesTheExactFormAndReadsItBack) {
  ASSERT_TRUE(store.save_sync(kState));
  EXPECT_EQ(read_file(file), kStateText);
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded);
  ASSERT_TRUE(loaded->has_value());
  EXPECT_EQ(**loaded, kState);
}

TEST_F(AuthStoreTest, EscapesByteForByte) {
  AuthState s = kState;
  s.username = "a\"b\\c/\xC3\xA9\xE2\x82\xAC\b\t\n\f\r\x01\x1F\x7F";
  s.tokens.access_expires_at = -9223372036854775807LL - 1;
  s.tokens.refresh_expires_at = 9223372036854775807LL;
  ASSERT_TRUE(store.save_sync(s));
  const std::string text = read_file(file);
  EXPECT_NE(text.find(R"("username": "a\"b\\c/)"
                      "\xC3\xA9\xE2\x82\xAC"
                      R"(\b\t\n\f\r\u0001\u001f)"
                      "\x7F\",\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"access_expires_at\": -9223372036854775808,\n"), std::string::npos);
  EXPECT_NE(text.find("\"refresh_expires_at\": 9223372036854775807\n"), std::string::npos);
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, s);
}

// Invalid bytes don't make the save fail. Each becomes EF BF BD, so the loaded name differs from
// the one saved.
TEST_F(AuthStoreTest, InvalidUtf8InANameIsWrittenAsReplacementCharacter) {
  AuthState s = kState;
  s.username = "x\xFFy";
  ASSERT_TRUE(store.save_sync(s));
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->username, "x\xEF\xBF\xBDy");
}

// A missing file, even with its folder missing, is a success holding an empty optional, not an
// error.
TEST_F(AuthStoreTest, NoFolderReadsAsSignedOutAndSaveCreatesIt) {
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(loaded->has_value());
  ASSERT_TRUE(store.save_sync(kState));
  EXPECT_TRUE(std::filesystem::is_regular_file(file));
}

// Unknown keys are skipped, even when their own nested values repeat a key, and key order does not
// matter. The save then writes the canonical form without them. A repeated unknown key at the top
// level does fail, as the DuplicateUnknownKey row shows.
TEST_F(AuthStoreTest, ExtraKeysLoadAndAreDroppedOnSave) {
  dir.write("qorvane/tokens.json", R"( {"x": [1, {"a": 1, "a": 2}], "username": "alice", "tokens": {
      "refresh_expires_at": 1800000000, "extra": null, "access_token": "SECRET-ACCESS",
      "refresh_token": "SECRET-REFRESH", "access_expires_at": 1700000000}}
)");
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value()) << (loaded ? "" : loaded.error().chain_text());
  EXPECT_EQ(**loaded, kState);
  ASSERT_TRUE(store.save_sync(**loaded));
  EXPECT_EQ(read_file(file), kStateText);
}

// cause is matched as a substring of the second chain entry.
struct BadFile {
  const char* name;
  std::string text;
  std::string cause;  // a part of the parser's message
};
void PrintTo(const BadFile& b, std::ostream* os) { *os << b.name; }

class AuthStoreParseFailure : public AuthStoreTest, public ::testing::WithParamInterface<BadFile> {};

// Every parse failure is exactly two messages: the store's fixed line and the parser's message.
// Neither may echo a token.
TEST_P(AuthStoreParseFailure, FailsWithParseContext) {
  dir.write("qorvane/tokens.json", GetParam().text);
  auto loaded = store.load_sync();
  ASSERT_FALSE(loaded);
  const auto chain = loaded.error().chain();
  ASSERT_EQ(chain.size(), 2U) << loaded.error().chain_text();
  EXPECT_EQ(chain[0], "Failed to parse token file");
  EXPECT_NE(chain[1].find(GetParam().cause), std::string::npos) << chain[1];
  expect_no_secret(loaded.error());
}

std::string with_tokens(const std::string& tokens_body) {
  return R"({"username": "alice", "tokens": {)" + tokens_body + "}}";
}
// Ends with a comma and a space, so rows append the last field after it. Cutting its last two
// characters leaves a record that lacks refresh_expires_at.
const std::string kGoodTokens =
    R"("access_token": "SECRET-ACCESS", "refresh_token": "SECRET-REFRESH", "access_expires_at": 1, )";

// Rows pin the parser's rules. Integers must fit int64: one above the maximum is an invalid value,
// and one below the minimum reads as floating point. Fractions, exponents, a byte-order mark,
// trailing values and comments are refused. Duplicate keys fail at any level, known or unknown.
// Several rows place a token where parsing fails, to check the message never echoes it. The last
// argument names each test after its row.
INSTANTIATE_TEST_SUITE_P(
    Stores, AuthStoreParseFailure,
    ::testing::Values(
        BadFile{"MissingKey", with_tokens(kGoodTokens.substr(0, kGoodTokens.size() - 2)),
                "missing field `refresh_expires_at`"},
        BadFile{"MissingRecord", R"({"username": "alice"})", "missing field `tokens`"},
        BadFile{"QuotedNumber", with_tokens(kGoodTokens + R"("refresh_expires_at": "2")"), "expected i64"},
        BadFile{"TokenWhereNumberExpected", with_tokens(kGoodTokens + R"("refresh_expires_at": "SECRET-X")"),
                "invalid type: string, expected i64"},
        BadFile{"Fraction", with_tokens(kGoodTokens + R"("refresh_expires_at": 2.0)"), "floating point"},
        BadFile{"Exponent", with_tokens(kGoodTokens + R"("refresh_expires_at": 2e3)"), "floating point"},
        BadFile{"TooLarge", with_tokens(kGoodTokens + R"("refresh_expires_at": 9223372036854775808)"),
                "invalid value"},
        BadFile{"TooSmall", with_tokens(kGoodTokens + R"("refresh_expires_at": -9223372036854775809)"),
                "floating point"},
        BadFile{"Bom", "\xEF\xBB\xBF" + std::string(kStateText), "byte-order mark"},
        BadFile{"DuplicateTopKey", R"({"username": "a", "username": "b", "tokens": {}})", "duplicate field `username`"},
        BadFile{"DuplicateUnknownKey", R"({"x": 1, "x": 1, "username": "a"})", "duplicate field `x`"},
        BadFile{"DuplicateNestedKey", with_tokens(kGoodTokens + R"("refresh_expires_at": 2, "access_token": "SECRET")"),
                "duplicate field `access_token`"},
        BadFile{"TokensNotAnObject", R"({"username": "alice", "tokens": "SECRET-X"})",
                "invalid type: string, expected struct StoredTokens"},
        BadFile{"TokensNull", R"({"username": "alice", "tokens": null})", "expected struct StoredTokens"},
        BadFile{"RootNotAnObject", R"([1, 2])", "invalid type: sequence, expected struct AuthState"},
        BadFile{"UsernameNotAString", R"({"username": 5, "tokens": {}})", "invalid type: integer `5`"},
        BadFile{"TrailingValue", std::string(kStateText) + " {}", "parse error"},
        BadFile{"Comment", std::string(kStateText) + " // note", "parse error"},
        BadFile{"CutInsideAToken", std::string(kStateText).substr(0, 70), "missing closing quote"},
        BadFile{"BadEscapeInAToken", with_tokens(R"("access_token": "SECRET\q")"), "parse error"},
        BadFile{"BareWordAfterAToken", with_tokens(R"("access_token": "SECRET" SECRET)"), "expected '}'"},
        BadFile{"Empty", "", "parse error"}, BadFile{"Truncated", std::string(kStateText).substr(0, 40), "parse error"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Leading and trailing space, tab, CR and LF are all accepted.
TEST_F(AuthStoreTest, WhiteSpaceAroundTheValueIsFine) {
  dir.write("qorvane/tokens.json", std::string("\r\n\t ") + kStateText + " \n\r\t");
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, kState);
}

TEST_F(AuthStoreTest, NonUtf8FailsToRead) {
  // Replaces the first letter of "alice" (offset 17) with an invalid UTF-8 pair. This counts as a
  // read failure, not a parse failure, and illegal_byte_sequence can be found in the chain.
  dir.write("qorvane/tokens.json", std::string(kStateText).replace(17, 1, "\xC3\x28"));
  auto loaded = store.load_sync();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "Failed to read token file");
  ASSERT_NE(loaded.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*loaded.error().find<std::error_code>(), std::errc::illegal_byte_sequence);
}

// A folder at the file's path is a two-message read error, unlike a missing file, which loads as
// empty.
TEST_F(AuthStoreTest, FolderInPlaceOfTheFileFailsToRead) {
  std::filesystem::create_directories(file);
  auto loaded = store.load_sync();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().chain().size(), 2U);
  EXPECT_EQ(loaded.error().message(), "Failed to read token file");
}

// Each failing step of a save has its own shape. Failing to create the folder gives the bare
// system error with one message. The write and replace steps add the store's line, giving two.
TEST_F(AuthStoreTest, SaveFailures) {
  {  // the folder cannot be created: the bare system error
    // dir.write returns the path of the plain file it made, so the folder that tokens.json needs
    // is a regular file.
    AuthStore blocked(dir.write("plainfile", "x") / "tokens.json");
    auto r = blocked.save_sync(kState);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain().size(), 1U);
    EXPECT_NE(r.error().find<std::error_code>(), nullptr);
  }
  {  // a folder where the temporary file goes
    // A non-empty folder at the temporary path makes the write step fail.
    std::filesystem::create_directories(tmp_path(file) / "sub");
    auto r = store.save_sync(kState);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to write token file");
    EXPECT_EQ(r.error().chain().size(), 2U);
    std::filesystem::remove_all(tmp_path(file));
  }
  {  // a folder where the file goes: the rename fails and the temporary file goes away
    std::filesystem::create_directories(file / "sub");
    auto r = store.save_sync(kState);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to replace token file");
    expect_no_secret(r.error());
    EXPECT_FALSE(std::filesystem::exists(tmp_path(file)));
  }
}

TEST_F(AuthStoreTest, SaveReplacesAndIgnoresAStaleTemporaryFile) {
  ASSERT_TRUE(store.save_sync(kState));
  // A link where the temporary file goes must not be followed.
  const auto victim = dir.write("victim", "keep");
  // After the next save the link itself is gone and its target is unchanged, so the save replaced
  // the stale path rather than writing through it.
  std::filesystem::create_symlink(victim, tmp_path(file));
  AuthState next = kState;
  next.username = "bob";
  ASSERT_TRUE(store.save_sync(next));
  EXPECT_EQ(read_file(victim), "keep");
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp_path(file))));
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ((*loaded)->username, "bob");
}

// Under umask 0, 0600 shows the store sets the owner-only access itself. The owner must also be
// the effective user.
TEST_F(AuthStoreTest, TokenFileIsOwnerOnlyWhateverTheUmask) {
  const mode_t old = ::umask(0);
  ASSERT_TRUE(store.save_sync(kState));
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0600U);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, ::geteuid());
}

// Removing an absent file succeeds. Removal touches only the file itself and leaves a temporary
// file in place.
TEST_F(AuthStoreTest, RemoveTwiceAndLeaveTheTemporaryFile) {
  ASSERT_TRUE(store.save_sync(kState));
  write_file(tmp_path(file), "left over");
  EXPECT_TRUE(store.remove_sync());
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_TRUE(store.remove_sync());
  EXPECT_TRUE(std::filesystem::exists(tmp_path(file)));
}

TEST_F(AuthStoreTest, RemoveFailure) {
  // A non-empty folder at the path cannot be removed as a file, which gives the store's line plus
  // the system error.
  std::filesystem::create_directories(file / "sub");
  auto r = store.remove_sync();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to remove token file");
  EXPECT_EQ(r.error().chain().size(), 2U);
}

// With a pool, the async forms give the same results as the sync ones: empty, saved, loaded,
// removed, and a parse failure with the same message.
TEST_F(AuthStoreTest, AsynchronousOperations) {
  boost::asio::thread_pool pool(2);
  AuthStore s(file, pool);
  EXPECT_FALSE(run(s.load()).value().has_value());
  ASSERT_TRUE(run(s.save(kState)));
  auto loaded = run(s.load());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, kState);
  ASSERT_TRUE(run(s.remove()));
  EXPECT_FALSE(std::filesystem::exists(file));
  // A lone brace is a cut-short document, so the load must fail to parse.
  dir.write("qorvane/tokens.json", "{");
  auto bad = run(s.load());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Failed to parse token file");
}

// A save asked for before a removal can never bring the tokens back after
// it, whichever is awaited first and however the pool schedules them.
TEST_F(AuthStoreTest, RemovalIsNotOvertakenByAnEarlierSave) {
  // Each round takes three turns in the file's line before awaiting any of them, then awaits them
  // in reverse. Turns run in the order taken, so the removal runs last and the file must be gone.
  boost::asio::thread_pool pool(4);
  AuthStore s(file, pool);
  for (int round = 0; round < 50; ++round) {
    auto save = s.save(kState);
    AuthState other = kState;
    other.username = "second";
    auto save2 = s.save(other);
    auto remove = s.remove();
    EXPECT_TRUE(run(std::move(remove)));
    EXPECT_TRUE(run(std::move(save2)));
    EXPECT_TRUE(run(std::move(save)));
    ASSERT_FALSE(std::filesystem::exists(file)) << "round " << round;
  }
  // A change asked for is made even when nobody awaits it.
  { auto dropped = s.save(kState); }
  // The dropped save took its turn before the removal did, so it runs first and the removal still
  // leaves no file.
  EXPECT_TRUE(run(s.remove()));
  EXPECT_FALSE(std::filesystem::exists(file));
  { auto dropped = s.save(kState); }
  auto loaded = run(s.load());
  // pool.join lets every queued task finish, so the last dropped save has written the file before
  // the check.
  pool.join();
  EXPECT_TRUE(std::filesystem::exists(file));
}

// The four token fields carry over exactly, including a negative time and the int64 maximum.
// user_info is dropped, so a round trip through the provider type compares equal while its
// user_info comes back empty.
TEST(StoredTokens, ConvertsToAndFromTheProviderTokens) {
  auth::v1::AuthTokens provider;
  provider.access_token = "a";
  provider.refresh_token = "r";
  provider.access_expires_at = -1;
  provider.refresh_expires_at = 9223372036854775807LL;
  provider.user_info = {{"plan", "pro"}};
  const StoredTokens stored = StoredTokens::from_auth_tokens(provider);
  EXPECT_EQ(stored, (StoredTokens{"a", "r", -1, 9223372036854775807LL}));
  const auth::v1::AuthTokens back = stored.to_auth_tokens();
  EXPECT_TRUE(back.user_info.empty());
  EXPECT_EQ(StoredTokens::from_auth_tokens(back), stored);
}

// ---------------------------------------------------------------------------

class SettingsStoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Same layout as AuthStoreTest, but for the settings file.
  std::filesystem::path file = dir / "qorvane" / "settings.json";
  SettingsStore store{file};
};

TEST_F(SettingsStoreTest, WritesTheExactFormAndReadsItBack) {
  // Read off the expected text: the first value is enabled and the second allow_lan. The file is
  // nested objects with two-space indent and no trailing newline.
  const DaemonSettings s{{false, true}};
  ASSERT_TRUE(store.save_sync(s));
  EXPECT_EQ(read_file(file), "{\n  \"killswitch\": {\n    \"enabled\": false,\n    \"allow_lan\": true\n  }\n}");
  auto loaded = store.load_sync();
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_EQ(**loaded, s);
}

struct SettingsCase {
  const char* name;
  std::string text;
  // Leaving this empty marks a row that must fail; cause is then a substring of the parser's
  // message.
  std::optional<DaemonSettings> expected;  // none: a parse failure
  std::string cause;
};
void PrintTo(const SettingsCase& c, std::ostream* os) { *os << c.name; }

class SettingsParse : public SettingsStoreTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(SettingsParse, Reads) {
  dir.write("qorvane/settings.json", GetParam().text);
  auto loaded = store.load_sync();
  if (GetParam().expected) {
    ASSERT_TRUE(loaded) << loaded.error().chain_text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ(**loaded, *GetParam().expected);
    return;
  }
  ASSERT_FALSE(loaded);
  const auto chain = loaded.error().chain();
  ASSERT_EQ(chain.size(), 2U);
  EXPECT_EQ(chain[0], "Failed to parse settings file");
  EXPECT_NE(chain[1].find(GetParam().cause), std::string::npos) << chain[1];
}

// An empty object loads as the defaults, enabled true and allow_lan false. A killswitch object
// that is present needs both fields. Unknown keys at either level are ignored. Duplicates, a null
// record and a non-object root fail.
INSTANTIATE_TEST_SUITE_P(
    Stores, SettingsParse,
    ::testing::Values(
        SettingsCase{"EmptyObject", "{}", DaemonSettings{{true, false}}, ""},
        SettingsCase{"Extra", R"({"v": 2, "killswitch": {"allow_lan": true, "enabled": false, "x": 1}})",
                     DaemonSettings{{false, true}}, ""},
        SettingsCase{"OnlyEnabled", R"({"killswitch": {"enabled": false}})", std::nullopt,
                     "missing field `allow_lan`"},
        SettingsCase{"QuotedBool", R"({"killswitch": {"enabled": "true", "allow_lan": false}})", std::nullopt,
                     "invalid type: string, expected a boolean"},
        SettingsCase{"NullRecord", R"({"killswitch": null})", std::nullopt, "expected struct KillSwitchSettings"},
        SettingsCase{"Duplicate", R"({"killswitch": {"enabled": true, "enabled": true, "allow_lan": false}})",
                     std::nullopt, "duplicate field `enabled`"},
        SettingsCase{"RootNotAnObject", "true", std::nullopt, "expected struct DaemonSettings"},
        SettingsCase{"Bom", "\xEF\xBB\xBF{}", std::nullopt, "byte-order mark"},
        SettingsCase{"Trailing", "{} x", std::nullopt, "parse error"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SettingsStoreTest, UpdateWithoutAFileWritesAWholeFile) {
  // Without a file, the update starts from the defaults (enabled true), applies the change and
  // writes the whole record.
  ASSERT_TRUE(store.update_sync([](DaemonSettings& s) { s.killswitch.allow_lan = true; }));
  EXPECT_EQ(read_file(file), "{\n  \"killswitch\": {\n    \"enabled\": true,\n    \"allow_lan\": true\n  }\n}");
}

TEST_F(SettingsStoreTest, UpdateDropsUnknownKeys) {
  // The update loads, changes and saves, so unknown keys do not survive it.
  dir.write("qorvane/settings.json", R"({"extra": 1, "killswitch": {"enabled": true, "allow_lan": false}})");
  ASSERT_TRUE(store.update_sync([](DaemonSettings& s) { s.killswitch.enabled = false; }));
  EXPECT_EQ(read_file(file), "{\n  \"killswitch\": {\n    \"enabled\": false,\n    \"allow_lan\": false\n  }\n}");
}

TEST_F(SettingsStoreTest, UpdateLeavesADamagedFileAlone) {
  // When the load fails, the update writes nothing and leaves no temporary file. The first text is
  // cut short. The second begins with a byte that is never valid UTF-8, so it may be reported as
  // either a read or a parse failure.
  for (const std::string& damaged : {std::string("{\"killswitch\": "), std::string("\xFF\xFE{}")}) {
    dir.write("qorvane/settings.json", damaged);
    auto r = store.update_sync([](DaemonSettings& s) { s.killswitch.enabled = false; });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message() == "Failed to parse settings file" ||
                r.error().message() == "Failed to read settings file")
        << r.error().message();
    EXPECT_EQ(read_file(file), damaged);
    EXPECT_FALSE(std::filesystem::exists(tmp_path(file)));
  }
}

TEST_F(SettingsStoreTest, EarlyBootReadGivesBareSystemErrors) {
  // load_blocking is static and takes a path. A missing file gives an empty result. A UTF-8 fault,
  // here an overlong encoding, gives the bare system error as a single message, where load_sync
  // adds its read line. A parse fault still carries the parse line.
  EXPECT_FALSE(SettingsStore::load_blocking(file).value().has_value());
  dir.write("qorvane/settings.json", "{\"killswitch\": {\"enabled\": false, \"allow_lan\": \xC0\x80}}");
  auto early = SettingsStore::load_blocking(file);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().chain().size(), 1U);
  ASSERT_NE(early.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*early.error().find<std::error_code>(), std::errc::illegal_byte_sequence);
  auto normal = store.load_sync();
  ASSERT_FALSE(normal);
  EXPECT_EQ(normal.error().message(), "Failed to read settings file");

  dir.write("qorvane/settings.json", "{\"killswitch\": 1}");
  early = SettingsStore::load_blocking(file);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "Failed to parse settings file");

  dir.write("qorvane/settings.json", "{\"killswitch\": {\"enabled\": false, \"allow_lan\": true}}");
  early = SettingsStore::load_blocking(file);
  ASSERT_TRUE(early && early->has_value());
  EXPECT_EQ(**early, (DaemonSettings{{false, true}}));
}

TEST_F(SettingsStoreTest, SettingsFileKeepsOrdinaryAccess) {
  // This file has ordinary access, so the umask applies: with 022 the file comes out 0644, unlike
  // the owner-only token file.
  const mode_t old = ::umask(022);
  ASSERT_TRUE(store.save_sync(DaemonSettings{}));
  ::umask(old);
  EXPECT_EQ(mode_of(file), 0644U);
}

// The same two failing steps as the token store, with the settings messages.
TEST_F(SettingsStoreTest, SaveFailures) {
  std::filesystem::create_directories(tmp_path(file) / "sub");
  auto r = store.save_sync(DaemonSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to write settings file");
  std::filesystem::remove_all(tmp_path(file));
  std::filesystem::create_directories(file / "sub");
  r = store.save_sync(DaemonSettings{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to replace settings file");
}

TEST_F(SettingsStoreTest, ConcurrentUpdatesAreNotLost) {
  boost::asio::thread_pool pool(4);
  SettingsStore s(file, pool);
  // Sets the starting value to false before any flip.
  ASSERT_TRUE(run(s.save(DaemonSettings{{false, false}})));
  // Each update flips one value; with every update applied in turn the
  // final value is known.
  std::vector<boost::asio::awaitable<common::Status>> ops;
  for (int i = 0; i < 21; ++i) {
    // Each update takes its turn when it is called, before any is awaited. Twenty-one flips from
    // false end at true only if each one reads the previous result, so a lost update would leave
    // false.
    ops.push_back(s.update([](DaemonSettings& d) { d.killswitch.enabled = !d.killswitch.enabled; }));
  }
  // Awaiting in order does not set the order; the turns were fixed when each update was called.
  for (auto& op : ops) EXPECT_TRUE(run(std::move(op)));
  auto loaded = run(s.load());
  ASSERT_TRUE(loaded && loaded->has_value());
  EXPECT_TRUE((*loaded)->killswitch.enabled);
}

}  // namespace
}  // namespace qorvane::client_common
