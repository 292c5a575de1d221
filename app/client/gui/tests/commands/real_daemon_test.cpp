// The nine commands against the real daemon, run by the daemon harness on the
// platform stand-ins with the stand-in provider behind it.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorvane/gui/commands.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/provider.hpp"
#include "support/fake_daemon.hpp"
#include "support/invoke.hpp"

namespace qorvane::gui::test {
namespace {

using nlohmann::json;

TEST(RealDaemon, EveryCommandEndToEnd) {
  testing::TempDir dir;
  testing::ProviderOptions options;
  options.ca_dir = dir / "provider";
  options.pow_difficulty = 2;
  testing::TestProvider provider(std::move(options));

  testing::DaemonProcess daemon;
  // Points the daemon's platform layer at a run folder inside the harness's own directory.
  daemon.set_env("QORVANE_PLATFORM_RUN_DIR", (daemon.dir() / "platform-run").string());
  // Trace logging makes the password check at the end run against the most verbose log the daemon
  // writes.
  daemon.set_env("QORVANE_LOG", "trace");
  testing::write_file(daemon.config_file(), testing::provider_config(provider.ca_path(), provider.address()));
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

  // Points the command layer at the daemon's pipe folder, with client folders under the test's
  // temp dir.
  ClientEnvironment environment(dir / "client", daemon.pipe_dir());
  CommandLayer layer;

  // This first overview runs before any sign-in, so connection and account must show their empty
  // forms.
  Reply r = invoke(layer, "get_overview");
  ASSERT_TRUE(r.ok) << r.json;
  json overview = json::parse(r.json);
  EXPECT_EQ(overview["daemon"]["running"], true);
  EXPECT_EQ(overview["daemon"]["version"], "0.2.0");
  EXPECT_EQ(overview["connection"],
            json::parse(R"({"state":"disconnected","serverId":null,"assignedIp":null,"externalIp":null})"));
  EXPECT_EQ(overview["auth"]["isLoggedIn"], false);
  EXPECT_TRUE(overview["account"].is_null());

  // Connecting before sign-in must fail with the unauthenticated code, not a transport error.
  r = invoke(layer, "connect");
  EXPECT_EQ(json::parse(r.json)["code"], "unauthenticated") << r.json;

  r = invoke(layer, "login", R"({"username":"demo@example.net","password":"not-the-password"})");
  EXPECT_FALSE(r.ok);
  json failed = json::parse(r.json);
  EXPECT_EQ(failed["code"], "unauthenticated");
  // rfind with position 0 succeeds only at the start, so this checks that the message begins with
  // "Login failed: ".
  EXPECT_EQ(failed["message"].get<std::string>().rfind("Login failed: ", 0), 0u) << r.json;

  // The user name is padded with a leading U+3000 ideographic space and a trailing space. The
  // overview below expects the bare name, so both must be stripped before sign-in.
  r = invoke(layer, "login", "{\"username\":\"\\u3000demo@example.net \",\"password\":\"demo-password\"}");
  ASSERT_TRUE(r.ok) << r.json << "\n" << daemon.log();
  json login = json::parse(r.json);
  EXPECT_GT(login["accessExpiresAt"].get<std::int64_t>(), 0);
  EXPECT_GT(login["refreshExpiresAt"].get<std::int64_t>(), 0);

  r = invoke(layer, "get_overview");
  ASSERT_TRUE(r.ok) << r.json;
  overview = json::parse(r.json);
  EXPECT_EQ(overview["auth"]["isLoggedIn"], true);
  EXPECT_EQ(overview["auth"]["username"], "demo@example.net");
  EXPECT_EQ(overview["account"]["email"], "demo@example.net");
  EXPECT_EQ(overview["account"]["displayName"], "Demo User");

  // The region carries a leading space and a trailing tab. Only two of the three servers match
  // eu-west once it is trimmed.
  r = invoke(layer, "list_servers", R"({"region":" eu-west\t"})");
  ASSERT_TRUE(r.ok) << r.json;
  json servers = json::parse(r.json);
  // The order checked below is the order the layer returns.
  ASSERT_EQ(servers.size(), 2u) << r.json;
  EXPECT_EQ(servers[0]["id"], "de-fra-1");
  EXPECT_EQ(servers[1]["id"], "nl-ams-1");
  EXPECT_EQ(servers[1]["capacity"], 62);
  // A null region means no filter, so all three servers come back.
  r = invoke(layer, "list_servers", R"({"region":null})");
  EXPECT_EQ(json::parse(r.json).size(), 3u) << r.json;

  // The padded server id must be trimmed, as the exact reply below shows.
  r = invoke(layer, "connect", R"({"serverId":" nl-ams-1 "})");
  ASSERT_TRUE(r.ok) << r.json << "\n" << daemon.log();
  // Compared as text, so key order and every value must match exactly.
  EXPECT_EQ(r.json, R"({"serverId":"nl-ams-1","assignedIp":"10.8.0.2","externalIp":"127.0.0.1"})");
  // A second connect while connected is refused with failed_precondition.
  r = invoke(layer, "connect");
  EXPECT_EQ(json::parse(r.json)["code"], "failed_precondition") << r.json;
  EXPECT_EQ(json::parse(invoke(layer, "get_overview").json)["connection"]["state"], "connected");

  r = invoke(layer, "disconnect");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  // The repeated disconnect must fail with the exact code and message text.
  EXPECT_EQ(invoke(layer, "disconnect").json, app_error("failed_precondition", "Not connected"));

  // The reply echoes the new settings in enabled, allowLan order. The overview must then reflect
  // the second call.
  r = invoke(layer, "set_kill_switch", R"({"enabled":false,"allowLan":true})");
  EXPECT_EQ(r.json, R"({"enabled":false,"allowLan":true})");
  r = invoke(layer, "set_kill_switch", R"({"enabled":true,"allowLan":false})");
  EXPECT_EQ(r.json, R"({"enabled":true,"allowLan":false})");
  EXPECT_EQ(json::parse(invoke(layer, "get_overview").json)["killSwitch"],
            json::parse(R"({"enabled":true,"allowLan":false})"));

  // Logout answers null, and the overview right after must show signed out.
  r = invoke(layer, "logout");
  EXPECT_EQ(r.json, "null");
  EXPECT_EQ(json::parse(invoke(layer, "get_overview").json)["auth"]["isLoggedIn"], false);
  EXPECT_EQ(invoke(layer, "logout").json, "null");  // signed out already: still fine

  // Autostart answers the new state as a bare JSON boolean, and get_autostart reads it back.
  EXPECT_EQ(invoke(layer, "set_autostart", R"({"enabled":true})").json, "true");
  EXPECT_EQ(invoke(layer, "get_autostart").json, "true");
  EXPECT_EQ(invoke(layer, "set_autostart", R"({"enabled":false})").json, "false");

  // An interrupt must produce a clean exit with status 0.
  EXPECT_EQ(daemon.interrupt_and_wait(), 0) << daemon.log();
  // Even at trace level, the password sent at sign-in must never appear in the daemon's log.
  EXPECT_EQ(daemon.log().find("demo-password"), std::string::npos);

  // With the daemon gone, every daemon command reports it.
  r = invoke(layer, "get_overview");
  // The layer must map the lost connection to daemon_unavailable instead of hanging or crashing.
  EXPECT_EQ(json::parse(r.json)["code"], "daemon_unavailable") << r.json;
}

}  // namespace
}  // namespace qorvane::gui::test
