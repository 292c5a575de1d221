// The nine commands through the layer's one entry, against a stand-in daemon
// on the pipe: arguments, calls, answers, connections.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "qorvane/gui/commands.hpp"
#include "support/fake_daemon.hpp"
#include "support/invoke.hpp"

namespace qorvane::gui::test {
namespace {

using rpc::Code;

// The JSON string the page receives for an argument error.
std::string json_string(const std::string& text) { return nlohmann::json(text).dump(); }

// Waits, up to a generous limit, until `done` holds.
template <class F>
bool eventually(F done) {
  // The deadline is fixed once before the loop, so the total wait stays near 60 seconds however
  // slow `done` is. `done` is checked before the clock, so a condition that already holds returns
  // true at once, and the loop polls every 2 ms until then.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Each test gets a fresh daemon and layer. Members are destroyed in reverse order of declaration,
// so `layer` goes first and `daemon` last.
class Layer : public ::testing::Test {
 protected:
  // Serving starts only after both members exist. Tests that need the daemon absent call
  // `daemon.stop()` themselves.
  void SetUp() override { daemon.serve(); }

  FakeDaemon daemon;  // before the layer: the environment outlives its threads
  CommandLayer layer;
};

// The match on names must be exact: changed case, a leading or trailing space, a trailing newline,
// a plural, a plugin-style name and the empty name are all refused, even with a payload that would
// suit `login`.
TEST_F(Layer, NamesOutsideTheTableAreRefused) {
  for (const char* name : {"Login", "login ", " login", "logins", "get_Overview", "plugin:autostart|enable", "",
                           "set_killswitch", "connect\n"}) {
    PendingReply pending = start(layer, name, R"({"username":"u","password":"p"})");
    // A zero wait returns at once. A refused name must already show `handled` false with no
    // answer, since the layer never takes the call up.
    Reply r = pending.wait(std::chrono::seconds(0));
    EXPECT_FALSE(r.handled) << name;
    EXPECT_EQ(r.answers, 0) << name;
  }
  // No refused name opened a connection to the daemon.
  EXPECT_EQ(daemon.accepted(), 0u);
}

// Every case fails on its arguments alone. The expected text names the first bad key, in the order
// the command reads them; for example `set_kill_switch` with neither key reports `enabled`, with
// only `enabled` reports `allowLan`.
TEST_F(Layer, ArgumentErrorsComeBeforeAnyConnection) {
  // This fragment is shared by every bytes-payload case, each of which fails on the command's
  // first key.
  const std::string bytes = " expected a value for key ";
  const struct {
    const char* command;
    std::string json;
    bool raw;
    std::string error;
  } cases[] = {
      {"set_kill_switch", R"({"enabled":true})", false,
       "invalid args `allowLan` for command `set_kill_switch`: command set_kill_switch missing required key allowLan"},
      {"set_kill_switch", "{}", false,
       "invalid args `enabled` for command `set_kill_switch`: command set_kill_switch missing required key enabled"},
      {"set_kill_switch", R"({"Enabled":true,"allowLan":true})", false,
       "invalid args `enabled` for command `set_kill_switch`: command set_kill_switch missing required key enabled"},
      {"set_kill_switch", R"({"enabled":"true","allowLan":false})", false,
       "invalid args `enabled` for command `set_kill_switch`: invalid type: a string, expected a boolean"},
      {"set_kill_switch", R"({"enabled":null,"allowLan":false})", false,
       "invalid args `enabled` for command `set_kill_switch`: invalid type: null, expected a boolean"},
      {"set_kill_switch", R"({"enabled":true,"allowLan":1})", false,
       "invalid args `allowLan` for command `set_kill_switch`: invalid type: an integer, expected a boolean"},
      {"set_kill_switch", R"({"enabled":true,"allowLan":false})", true,
       "invalid args `enabled` for command `set_kill_switch`: command set_kill_switch" + bytes +
           "enabled but the IPC call used a bytes payload"},
      {"login", R"({"username":"u"})", false,
       "invalid args `password` for command `login`: command login missing required key password"},
      {"login", R"({"password":"p"})", false,
       "invalid args `username` for command `login`: command login missing required key username"},
      // A mistyped password is described by its type, never by its value.
      {"login", R"({"username":"u","password":31415926})", false,
       "invalid args `password` for command `login`: invalid type: an integer, expected a string"},
      {"login", R"({"username":"u","password":["hunter2"]})", false,
       "invalid args `password` for command `login`: invalid type: an array, expected a string"},
      {"login", R"({"username":{"name":"u"},"password":"p"})", false,
       "invalid args `username` for command `login`: invalid type: an object, expected a string"},
      {"login", R"({"username":null,"password":"p"})", false,
       "invalid args `username` for command `login`: invalid type: null, expected a string"},
      {"login", R"({"username":"u","password":"p"})", true,
       "invalid args `username` for command `login`: command login" + bytes +
           "username but the IPC call used a bytes payload"},
      {"connect", R"({"serverId":5})", false,
       "invalid args `serverId` for command `connect`: invalid type: an integer, expected a string"},
      {"connect", R"({"serverId":true})", false,
       "invalid args `serverId` for command `connect`: invalid type: a boolean, expected a string"},
      {"connect", R"({"serverId":-2.5e3})", false,
       "invalid args `serverId` for command `connect`: invalid type: a floating-point number, expected a string"},
      {"connect", "{}", true,
       "invalid args `serverId` for command `connect`: command connect" + bytes +
           "serverId but the IPC call used a bytes payload"},
      {"list_servers", R"({"region":5})", false,
       "invalid args `region` for command `list_servers`: invalid type: an integer, expected a string"},
      {"list_servers", R"({"region":["eu"]})", false,
       "invalid args `region` for command `list_servers`: invalid type: an array, expected a string"},
      {"list_servers", "{}", true,
       "invalid args `region` for command `list_servers`: command list_servers" + bytes +
           "region but the IPC call used a bytes payload"},
      {"set_autostart", R"({"enabled":"true"})", false,
       "invalid args `enabled` for command `set_autostart`: invalid type: a string, expected a boolean"},
      {"set_autostart", "{}", false,
       "invalid args `enabled` for command `set_autostart`: command set_autostart missing required key enabled"},
      {"set_autostart", R"({"enabled":true})", true,
       "invalid args `enabled` for command `set_autostart`: command set_autostart" + bytes +
           "enabled but the IPC call used a bytes payload"},
  };
  // Each case must be taken up and answered exactly once, with `ok` false and the error text
  // encoded as a JSON string, the same form `json_string` builds.
  for (const auto& c : cases) {
    Reply r = invoke(layer, c.command, c.json, c.raw);
    ASSERT_TRUE(r.handled && r.answered) << c.command << " " << c.json;
    EXPECT_FALSE(r.ok) << c.command << " " << c.json;
    EXPECT_EQ(r.json, json_string(c.error)) << c.command << " " << c.json;
    EXPECT_EQ(r.answers, 1);
    // These two searches run on every case and only matter for the password cases: neither
    // mistyped value may be echoed in the answer.
    EXPECT_EQ(r.json.find("31415926"), std::string::npos);
    EXPECT_EQ(r.json.find("hunter2"), std::string::npos);
  }
  // No accepted connection and no recorded call show that argument checks finish before the daemon
  // is reached.
  EXPECT_EQ(daemon.accepted(), 0u);
  EXPECT_TRUE(daemon.service().calls().empty());
  // The start-on-boot entry was not touched.
  EXPECT_FALSE(std::filesystem::exists(daemon.dir() / "config" / "autostart"));
}

// Both a JSON object with unrelated, wrongly typed keys and a raw body that is not JSON are
// accepted by these three commands.
TEST_F(Layer, CommandsWithoutArgumentsIgnoreThePayload) {
  for (const char* command : {"get_overview", "disconnect", "logout"}) {
    for (bool raw : {false, true}) {
      Reply r = invoke(layer, command, raw ? "\x01\x02 not json" : R"({"extra":1,"serverId":5})", raw);
      EXPECT_TRUE(r.ok) << command << " " << r.json;
    }
  }
  // Three commands times two payload kinds gives six commands, and each one opened its own
  // connection.
  EXPECT_EQ(daemon.accepted(), 6u);
  // The autostart query also ignores a raw body. In the fixture's fresh directory no entry exists,
  // so it answers false.
  Reply r = invoke(layer, "get_autostart", "\xff", true);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "false");
  // Extra keys beside the arguments are ignored too.
  r = invoke(layer, "set_kill_switch", R"({"enabled":true,"allowLan":false,"region":7})");
  // `region` is no argument of `set_kill_switch`, so its wrong type does not matter.
  EXPECT_TRUE(r.ok) << r.json;
}

// With the user signed out, the overview makes three daemon calls. Fields the daemon left empty
// come out as JSON null, and `account` is null because it is never asked for.
TEST_F(Layer, OverviewAsksThreeOrFourQuestionsOnOneConnection) {
  daemon.service().answer([](FakeService::Answers& a) {
    a.status = v1::StatusResponse{true, "0.2.0", 42, std::nullopt};
    a.kill_switch = v1::GetKillSwitchStatusResponse{true, false};
  });
  Reply r = invoke(layer, "get_overview");
  ASSERT_TRUE(r.ok) << r.json;
  // The answer is delivered from a thread other than the caller's.
  EXPECT_FALSE(r.on_caller_thread);
  EXPECT_EQ(r.json, R"({"daemon":{"running":true,"version":"0.2.0","uptimeSeconds":42},)"
                    R"("connection":{"state":"disconnected","serverId":null,"assignedIp":null,"externalIp":null},)"
                    R"("auth":{"isLoggedIn":false,"username":null,"accessExpiresAt":null,"refreshExpiresAt":null},)"
                    R"("account":null,"killSwitch":{"enabled":true,"allowLan":false}})");
  EXPECT_EQ(daemon.service().calls(), (std::vector<std::string>{"Status", "GetAuthStatus", "GetKillSwitchStatus"}));
  // All three calls shared one connection.
  EXPECT_EQ(daemon.accepted(), 1u);

  // Signed in: the account too; when it fails the overview still answers.
  daemon.service().clear();
  daemon.service().answer([](FakeService::Answers& a) {
    a.auth = v1::GetAuthStatusResponse{true, "demo", 100, 200};
    a.account = v1::GetAccountInfoResponse{"d@example.net", "Demo", "", "", 0, false};
  });
  r = invoke(layer, "get_overview");
  ASSERT_TRUE(r.ok) << r.json;
  auto parsed = nlohmann::json::parse(r.json);
  EXPECT_EQ(parsed["auth"]["isLoggedIn"], true);
  EXPECT_EQ(parsed["account"]["email"], "d@example.net");
  // Signed in, a fourth call, `GetAccountInfo`, follows the first three.
  EXPECT_EQ(daemon.service().calls(),
            (std::vector<std::string>{"Status", "GetAuthStatus", "GetKillSwitchStatus", "GetAccountInfo"}));
  // A failing account call leaves the overview `ok`, with `account` null and the rest filled from
  // the other answers.
  daemon.service().answer([](FakeService::Answers& a) { a.account = rpc::Status(Code::Unavailable, "no gateway"); });
  r = invoke(layer, "get_overview");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_TRUE(nlohmann::json::parse(r.json)["account"].is_null());
  EXPECT_EQ(nlohmann::json::parse(r.json)["auth"]["username"], "demo");
  // Three overviews so far, one connection each.
  EXPECT_EQ(daemon.accepted(), 3u);

  // A failure of one of the first three calls fails the whole command there.
  const struct {
    void (*fail)(FakeService::Answers&);
    std::size_t calls;
    std::string json;
  } failures[] = {
      {[](FakeService::Answers& a) { a.status = rpc::Status(Code::Unavailable, "down"); }, 1,
       app_error("daemon_unavailable", "down")},
      {[](FakeService::Answers& a) { a.auth = rpc::Status(Code::Unauthenticated, "who"); }, 2,
       app_error("unauthenticated", "who")},
      {[](FakeService::Answers& a) { a.kill_switch = rpc::Status(Code::Unknown, "Service was not ready: x"); }, 3,
       app_error("internal", "Service was not ready: x")},
  };
  for (const auto& f : failures) {
    // The answers are reset to their defaults before each failure is set, so an earlier case's
    // failure cannot carry into this one. The call list is then cleared so the size check counts
    // only this invocation.
    daemon.service().answer([](FakeService::Answers& a) { a = FakeService::Answers{}; });
    daemon.service().answer(f.fail);
    daemon.service().clear();
    r = invoke(layer, "get_overview");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, f.json);
    EXPECT_EQ(daemon.service().calls().size(), f.calls);
  }
}

// The server list keeps the daemon's order (`b` before `a`). The largest 32-bit capacity passes
// through unchanged, and an empty `publicApiAddress` becomes null while a non-empty one is kept.
TEST_F(Layer, ServerListSendsTheTrimmedRegion) {
  daemon.service().answer([](FakeService::Answers& a) {
    a.servers = v1::ListServersResponse{{{"b", "eu-west", "online", 4294967295u, ""}, {"a", "eu-west", "full", 3, "x"}}};
  });
  // A missing, null, empty or all-White_Space region sends an empty string. Inner spaces and
  // letter case are kept, and a zero-width space is not trimmed because it is not White_Space.
  const struct {
    std::string json;
    std::string sent;
  } cases[] = {
      {"{}", ""},
      {R"({"region":null})", ""},
      {R"({"region":""})", ""},
      {R"({"region":"   "})", ""},
      {"{\"region\":\"\u00a0\u3000\"}", ""},
      {"{\"region\":\" \\teu west\\n\"}", "eu west"},
      {R"({"region":"EU-West"})", "EU-West"},
      {"{\"region\":\"\u200beu\"}", "\u200beu"},
  };
  for (const auto& c : cases) {
    Reply r = invoke(layer, "list_servers", c.json);
    ASSERT_TRUE(r.ok) << c.json << " " << r.json;
    EXPECT_EQ(r.json, R"([{"id":"b","region":"eu-west","status":"online","capacity":4294967295,"publicApiAddress":null},)"
                      R"({"id":"a","region":"eu-west","status":"full","capacity":3,"publicApiAddress":"x"}])");
    // `regions().back()` is the region of the latest request, so each case checks its own trimmed
    // value.
    EXPECT_EQ(daemon.service().regions().back(), c.sent) << c.json;
  }
  // With no servers the answer is an empty JSON array, not null.
  daemon.service().answer([](FakeService::Answers& a) { a.servers = v1::ListServersResponse{}; });
  EXPECT_EQ(invoke(layer, "list_servers").json, "[]");
  // One connection per command: eight cases plus the empty-list call.
  EXPECT_EQ(daemon.accepted(), std::size(cases) + 1);
}

// As with the region, a missing, null, empty or all-White_Space id sends an empty string.
// JSON-escaped CR, LF, U+0085 and U+2028 at the end are trimmed too. An empty `externalIp` in the
// reply becomes null.
TEST_F(Layer, ConnectSendsTheTrimmedServerId) {
  daemon.service().answer(
      [](FakeService::Answers& a) { a.connect = v1::ConnectVpnResponse{"nl-ams-1", "10.8.0.2", ""}; });
  const struct {
    std::string json;
    std::string sent;
  } cases[] = {
      {"{}", ""},
      {R"({"serverId":null})", ""},
      {R"({"serverId":""})", ""},
      {"{\"serverId\":\"\u00a0\u00a0\"}", ""},
      {"{\"serverId\":\"\u3000\"}", ""},
      {"{\"serverId\":\" NL ams 1\\r\\n\\u0085\\u2028\"}", "NL ams 1"},
  };
  for (const auto& c : cases) {
    Reply r = invoke(layer, "connect", c.json);
    ASSERT_TRUE(r.ok) << c.json << " " << r.json;
    EXPECT_EQ(r.json, R"({"serverId":"nl-ams-1","assignedIp":"10.8.0.2","externalIp":null})");
    EXPECT_EQ(daemon.service().server_ids().back(), c.sent) << c.json;
  }
  // One connection per command: the second does not reuse the first.
  EXPECT_EQ(daemon.accepted(), std::size(cases));
  // Connections are closed after their command, not kept open, so the daemon eventually sees none
  // open.
  EXPECT_TRUE(eventually([&] { return daemon.open_connections() == 0; }));
}

// The user name is trimmed of White_Space, such as the tab and the ideographic space. The password
// is sent byte for byte, leading and trailing spaces included. Blank values are still sent rather
// than refused, key order does not matter, extra keys are ignored and a 300-character password
// arrives whole.
TEST_F(Layer, LoginTrimsTheNameAndNeverThePassword) {
  // A refresh expiry of -1 in the daemon's reply comes out as null in the answer.
  daemon.service().answer([](FakeService::Answers& a) { a.login = v1::LoginResponse{1700000000, -1}; });
  const struct {
    std::string json;
    v1::LoginRequest sent;
  } cases[] = {
      {"{\"username\":\"\\t demo user\u3000\",\"password\":\" pass word \"}", {"demo user", " pass word "}},
      {R"({"username":"  ","password":""})", {"", ""}},
      {R"({"password":"p","username":"u","extra":true})", {"u", "p"}},
      {std::string(R"({"username":"u","password":")") + std::string(300, 'x') + "\"}", {"u", std::string(300, 'x')}},
  };
  for (const auto& c : cases) {
    Reply r = invoke(layer, "login", c.json);
    ASSERT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, R"({"accessExpiresAt":1700000000,"refreshExpiresAt":null})");
    EXPECT_EQ(daemon.service().logins().back(), c.sent);
  }
  daemon.service().answer(
      [](FakeService::Answers& a) { a.login = rpc::Status(Code::Unauthenticated, "Login failed: bad credentials"); });
  Reply r = invoke(layer, "login", R"({"username":"u","password":"wrong"})");
  EXPECT_FALSE(r.ok);
  // A refused login maps to `unauthenticated` and carries the daemon's message unchanged.
  EXPECT_EQ(r.json, app_error("unauthenticated", "Login failed: bad credentials"));
}

// Successful disconnect and logout both answer JSON null.
TEST_F(Layer, StateChangingCommands) {
  Reply r = invoke(layer, "disconnect");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  r = invoke(layer, "logout");
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.json, "null");
  daemon.service().answer([](FakeService::Answers& a) {
    a.disconnect = rpc::Status(Code::FailedPrecondition, "Not connected");
    a.logout = rpc::Status(Code::Internal, "Logout failed: disk");
    a.set_kill_switch = v1::SetKillSwitchResponse{true, false};
  });
  EXPECT_EQ(invoke(layer, "disconnect").json, app_error("failed_precondition", "Not connected"));
  EXPECT_EQ(invoke(layer, "logout").json, app_error("internal", "Logout failed: disk"));

  // The request carries the arguments unchanged; the answer shows the reply.
  r = invoke(layer, "set_kill_switch", R"({"enabled":false,"allowLan":true})");
  EXPECT_TRUE(r.ok);
  // The answer reflects the daemon's reply (`true`, `false`), not the request that was sent
  // (`false`, `true`).
  EXPECT_EQ(r.json, R"({"enabled":true,"allowLan":false})");
  EXPECT_EQ(daemon.service().kill_switch_requests().back(), (v1::SetKillSwitchRequest{false, true}));
  // The call list is never cleared in this test, so it holds every call in order, failed ones
  // included.
  EXPECT_EQ(daemon.service().calls(),
            (std::vector<std::string>{"DisconnectVpn", "Logout", "DisconnectVpn", "Logout", "SetKillSwitch"}));
}

// Only four status codes have a name of their own in the answer; every other code listed here
// becomes `internal`.
TEST_F(Layer, StatusesMapToErrorCodes) {
  const struct {
    Code code;
    std::string_view error_code;
  } cases[] = {
      {Code::InvalidArgument, "invalid_argument"}, {Code::FailedPrecondition, "failed_precondition"},
      {Code::Unavailable, "daemon_unavailable"},   {Code::Unauthenticated, "unauthenticated"},
      {Code::PermissionDenied, "internal"},        {Code::ResourceExhausted, "internal"},
      {Code::Unknown, "internal"},                 {Code::Internal, "internal"},
      {Code::Unimplemented, "internal"},           {Code::Cancelled, "internal"},
  };
  for (const auto& c : cases) {
    // Both a normal message and an empty one are passed through unchanged inside the error object.
    for (const std::string message : {"Already connected or connecting", ""}) {
      daemon.service().answer([&](FakeService::Answers& a) {
        a.connect = rpc::Status(c.code, message);
        a.servers = rpc::Status(c.code, message);
        a.set_kill_switch = rpc::Status(c.code, message);
      });
      const std::string expected = app_error(c.error_code, message);
      // The same mapping is checked on three commands with different arguments and replies.
      EXPECT_EQ(invoke(layer, "connect", R"({"serverId":"x"})").json, expected);
      EXPECT_EQ(invoke(layer, "list_servers").json, expected);
      EXPECT_EQ(invoke(layer, "set_kill_switch", R"({"enabled":true,"allowLan":true})").json, expected);
    }
  }
}

// The status message ends in two bytes that are not valid UTF-8. The error answer is still built,
// and each bad byte becomes the same three-byte sequence, so the answer stays valid JSON text.
TEST_F(Layer, AStatusMessageThatIsNotUtf8StillMakesAnAnswer) {
  daemon.service().answer([](FakeService::Answers& a) { a.logout = rpc::Status(Code::Internal, "Logout failed: \xff\xfe"); });
  Reply r = invoke(layer, "logout");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.json, "{\"code\":\"internal\",\"message\":\"Logout failed: \xEF\xBF\xBD\xEF\xBF\xBD\"}");
}

// With the daemon stopped, every daemon-backed command gives the same `daemon_unavailable` answer
// naming the default pipe, exactly once. `connect` with `{}` passes its argument check because
// `serverId` is optional.
TEST_F(Layer, DaemonNotRunning) {
  daemon.stop();
  const std::string down =
      app_error("daemon_unavailable", R"(Failed to connect to daemon at \\.\pipe\qorvane\clientd: transport error)");
  const struct {
    const char* command;
    const char* json;
  } commands[] = {
      {"get_overview", "{}"}, {"logout", "{}"},     {"disconnect", "{}"},
      {"connect", "{}"},      {"list_servers", "{}"}, {"set_kill_switch", R"({"enabled":true,"allowLan":false})"},
      {"login", R"({"username":"u","password":"p"})"},
  };
  for (const auto& c : commands) {
    Reply r = invoke(layer, c.command, c.json);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.json, down) << c.command;
    EXPECT_EQ(r.answers, 1);
  }
  // The configured pipe is the one named; a configuration that does not load is reported.
  daemon.write_system_config("socket_path = '\\\\.\\pipe\\elsewhere'\n");
  EXPECT_EQ(invoke(layer, "connect").json,
            app_error("daemon_unavailable", R"(Failed to connect to daemon at \\.\pipe\elsewhere: transport error)"));
  // A `socket_path` that is an array does not load. The command still answers
  // `daemon_unavailable`, and its message mentions the key.
  daemon.write_system_config("socket_path = [1]\n");
  Reply r = invoke(layer, "logout");
  EXPECT_FALSE(r.ok);
  auto parsed = nlohmann::json::parse(r.json);
  EXPECT_EQ(parsed["code"], "daemon_unavailable");
  EXPECT_NE(parsed["message"].get<std::string>().find("socket_path"), std::string::npos) << r.json;
}

// `hold` makes the daemon keep each call waiting. If commands ran one after another, only one
// would wait and the count of six would never be reached.
TEST_F(Layer, CommandsOverlapEachOnItsOwnConnection) {
  daemon.service().hold();
  std::vector<PendingReply> pending;
  for (int i = 0; i < 4; ++i) pending.push_back(start(layer, "get_overview"));
  pending.push_back(start(layer, "list_servers", R"({"region":"eu"})"));
  pending.push_back(start(layer, "connect"));
  // All six wait inside the daemon at once.
  ASSERT_TRUE(eventually([&] { return daemon.service().waiting() == 6; })) << daemon.service().waiting();
  EXPECT_EQ(daemon.accepted(), 6u);
  // While held, none of the six has been answered.
  for (auto& p : pending) EXPECT_EQ(p.wait(std::chrono::seconds(0)).answers, 0);
  daemon.service().release();
  for (auto& p : pending) {
    Reply r = p.wait();
    EXPECT_TRUE(r.ok) << r.json;
    // Each answer arrives after `start` returned and off the caller's thread.
    EXPECT_FALSE(r.before_return);
    EXPECT_FALSE(r.on_caller_thread);
  }
  // Once answered, all six connections are closed.
  EXPECT_TRUE(eventually([&] { return daemon.open_connections() == 0; }));
}

// A layer destroyed while a command is still held inside the daemon does not block waiting for it.
// `pending` outlives the layer, so the wait afterwards shows the command never answered.
TEST(LayerLifetime, CommandsStillWaitingAreAbandonedAtTheEnd) {
  FakeDaemon daemon;
  daemon.serve();
  daemon.service().hold();
  PendingReply pending;
  {
    CommandLayer layer;
    pending = start(layer, "get_overview");
    ASSERT_TRUE(eventually([&] { return daemon.service().waiting() == 1; }));
  }
  EXPECT_EQ(pending.wait(std::chrono::seconds(0)).answers, 0);
}

// The autostart commands never touch the daemon. Their answer is already there when `start`
// returns, on the caller's thread. The steps show that enabling twice and disabling twice are both
// harmless and that the query follows the entry file.
TEST_F(Layer, AutostartCommandsAnswerInline) {
  const auto entry = daemon.dir() / "config" / "autostart" / (kApp.application_id + ".desktop");
  const struct {
    const char* command;
    const char* json;
    const char* answer;
    bool exists;
  } steps[] = {
      {"get_autostart", "{}", "false", false},
      {"set_autostart", R"({"enabled":true})", "true", true},
      {"set_autostart", R"({"enabled":true})", "true", true},
      {"get_autostart", "{}", "true", true},
      {"set_autostart", R"({"enabled":false})", "false", false},
      {"set_autostart", R"({"enabled":false})", "false", false},
      {"get_autostart", "{}", "false", false},
  };
  for (const auto& s : steps) {
    Reply r = start(layer, s.command, s.json).wait(std::chrono::seconds(0));
    EXPECT_TRUE(r.before_return && r.on_caller_thread) << s.command;
    EXPECT_TRUE(r.ok) << r.json;
    EXPECT_EQ(r.json, s.answer) << s.command << " " << s.json;
    EXPECT_EQ(std::filesystem::exists(entry), s.exists);
  }
  ASSERT_TRUE(invoke(layer, "set_autostart", R"({"enabled":true})").ok);
  const std::string text = testing::read_file(entry);
  // The `Exec` line quotes the running program's path and `--minimized` as separate words. The
  // path is the test binary, read from `/proc/self/exe`.
  EXPECT_NE(text.find("\nExec=\"" + std::filesystem::read_symlink("/proc/self/exe").string() + "\" \"--minimized\"\n"),
            std::string::npos)
      << text;
  // None of the autostart steps opened a connection.
  EXPECT_EQ(daemon.accepted(), 0u);
}

TEST_F(Layer, AutostartFailuresCarryTheFacilityText) {
  // The configuration folder's name is not UTF-8, and the autostart folder's
  // place is taken by a file.
  const auto config = daemon.dir() / "conf\xff";
  // A plain file named `autostart` inside the configuration folder stands where the autostart
  // directory must be created, so enabling fails.
  std::filesystem::create_directories(config);
  testing::write_file(config / "autostart", "");
  // `XDG_CONFIG_HOME` points at the odd folder only while `home` lives, which covers both commands
  // below.
  testing::ScopedEnv home("XDG_CONFIG_HOME", config.string());
  Reply r = invoke(layer, "set_autostart", R"({"enabled":true})");
  ASSERT_FALSE(r.ok);
  auto parsed = nlohmann::json::parse(r.json);
  EXPECT_EQ(parsed["code"], "internal");
  // `rfind(..., 0) == 0` is a starts-with test: the message begins with the creation failure and
  // the folder path. The invalid byte in that path appears in the same replaced form as in the
  // status-message test.
  EXPECT_EQ(parsed["message"].get<std::string>().rfind("Failed to create " + (daemon.dir() / "conf\xEF\xBF\xBD").string(), 0),
            0u)
      << r.json;
  // The entry cannot exist there: not in force.
  EXPECT_EQ(invoke(layer, "get_autostart").json, "false");
}

}  // namespace
}  // namespace qorvane::gui::test
