/*
 * Checks where the client keeps its files. The data folder is a qorvane folder under PROGRAMDATA,
 * or a fixed system folder when that variable is unset or empty, and the token and settings files
 * sit inside it. The variable is read again on every call. tmp_path adds a suffix to the whole
 * file name. The socket path has a fixed default that only an absent value replaces.
 */
#include "qorvane/client_common/paths.hpp"

#include <gtest/gtest.h>

#include "qorvane/testing/env.hpp"

namespace qorvane::client_common {
namespace {

using testing::ScopedEnv;

// An empty optional means the variable is unset, which differs from setting it to empty text.
struct DataDirCase {
  std::optional<std::string> programdata;
  std::string expected;
};
// Names a row by the variable's value, or "unset", so a failing case is readable.
void PrintTo(const DataDirCase& c, std::ostream* os) { *os << (c.programdata ? "\"" + *c.programdata + "\"" : "unset"); }

class DataDirTest : public ::testing::TestWithParam<DataDirCase> {};

TEST_P(DataDirTest, FollowsProgramData) {
  // Sets the variable, or clears it when the row holds none, for the lifetime of env.
  ScopedEnv env("PROGRAMDATA", GetParam().programdata);
  EXPECT_EQ(data_dir().string(), GetParam().expected);
  EXPECT_EQ(tokens_path().string(), GetParam().expected + "/tokens.json");
  EXPECT_EQ(settings_path().string(), GetParam().expected + "/settings.json");
}

INSTANTIATE_TEST_SUITE_P(Paths, DataDirTest,
                         ::testing::Values(DataDirCase{std::nullopt, "/etc/qorvane"},  // unset
                                           DataDirCase{"", "/etc/qorvane"},            // empty counts as unset
                                           DataDirCase{"/srv/data", "/srv/data/qorvane"},
                                           DataDirCase{"/srv/data/", "/srv/data/qorvane"},  // no doubled separator
                                           DataDirCase{"relative dir", "relative dir/qorvane"}));

// No caching: each call follows the variable's current value.
TEST(Paths, SeeAChangedEnvironmentOnTheNextCall) {
  ScopedEnv a("PROGRAMDATA", "/one");
  EXPECT_EQ(tokens_path().string(), "/one/qorvane/tokens.json");
  ScopedEnv b("PROGRAMDATA", "/two");
  EXPECT_EQ(tokens_path().string(), "/two/qorvane/tokens.json");
}

// The suffix goes after the whole name; it never takes the place of the last extension.
TEST(Paths, TmpPathAppendsToTheWholeName) {
  EXPECT_EQ(tmp_path("/d/tokens.json").string(), "/d/tokens.json.tmp");
  EXPECT_EQ(tmp_path("/d/settings").string(), "/d/settings.tmp");
  EXPECT_EQ(tmp_path("name.tar.gz").string(), "name.tar.gz.tmp");
}

TEST(Paths, SocketPath) {
  // The expected text uses C++ escapes. The size check pins the real character count, 24, so a
  // doubled or missing backslash in the escaping is caught.
  EXPECT_EQ(default_socket_path(), "\\\\.\\pipe\\qorvane\\clientd");
  EXPECT_EQ(default_socket_path().size(), 24U);
  EXPECT_EQ(resolve_socket_path(std::nullopt), default_socket_path());
  EXPECT_EQ(resolve_socket_path(std::string()), "");  // an empty text is not replaced
  EXPECT_EQ(resolve_socket_path(std::string("/run/qv.sock")), "/run/qv.sock");
}

}  // namespace
}  // namespace qorvane::client_common
