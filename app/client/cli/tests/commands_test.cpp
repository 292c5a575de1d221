// Whole runs of qorvane_client against a stand-in daemon: what each command
// prints on standard output, byte for byte, its exit status, and what it sent.

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <stdexcept>

#include "app.hpp"
#include "cli/output.hpp"
#include "cli/text.hpp"
#include "support/fake_daemon.hpp"

namespace qorvane::cli::test {
namespace {

using rpc::Code;

// These rebuild the exact colour sequences the client emits, so expected output can be compared
// byte for byte.
std::string green(std::string_view t) { return paint(Color::Green, t); }
std::string red(std::string_view t) { return paint(Color::Red, t); }
std::string yellow(std::string_view t) { return paint(Color::Yellow, t); }
std::string cyan(std::string_view t) { return paint(Color::Cyan, t); }
std::string grey(std::string_view t) { return paint(Color::BrightBlack, t); }

// A sign-in status reply that carries only the signed-in flag; the other fields are empty or zero.
v1::GetAuthStatusResponse auth_in(bool in) { return v1::GetAuthStatusResponse{in, "", 0, 0}; }

class ClientRun : public ::testing::Test {
 protected:
  // Each test gets a fresh FakeClientService, served before any run. Tests set its *_answer fields
  // and read back what it recorded.
  void SetUp() override { world.serve(daemon); }

  std::shared_ptr<FakeClientService> daemon = std::make_shared<FakeClientService>();
  ClientWorld world;
};

TEST_F(ClientRun, KillSwitchCommands) {
  const struct {
    std::vector<std::string> args;
    std::optional<Answer<v1::SetKillSwitchResponse>> set_answer;  // unset: echo
    std::string out;
    int exit_status;
  } cases[] = {
      {{"killswitch", "enable", "--allow-lan"}, {}, success_line("Kill switch enabled (allow_lan=true)"), 0},
      {{"killswitch", "enable"}, {}, success_line("Kill switch enabled (allow_lan=false)"), 0},
      {{"killswitch", "disable"}, {}, success_line("Kill switch disabled"), 0},
      // The reply decides the text, not the request.
      {{"killswitch", "enable", "--allow-lan"},
       v1::SetKillSwitchResponse{true, false},
       success_line("Kill switch enabled (allow_lan=false)"),
       0},
      {{"killswitch", "enable"}, v1::SetKillSwitchResponse{false, true}, success_line("Kill switch disabled"), 0},
      {{"killswitch", "enable"}, rpc::Status(Code::Internal, "wfp says no"), error_line("Failed to update kill switch"),
       1},
  };
  // Every case assigns set_kill_switch_answer, so a fixed reply from one case never carries into
  // the next.
  for (const auto& c : cases) {
    daemon->set_kill_switch_answer = c.set_answer;
    RunOutput r = world.run(c.args);
    // Case four sends allow_lan true, but the reply says false and the line follows the reply.
    // Case five asks to enable, and the line says disabled.
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[1];
  }
  auto sent = daemon->kill_switch_requests();
  // Six runs give six requests: the run whose reply is an Internal failure still sent its request.
  ASSERT_EQ(sent.size(), 6u);
  // Each request holds the enable flag, then allow_lan, in the order "enable --allow-lan",
  // "enable", "disable".
  EXPECT_EQ(sent[0], (v1::SetKillSwitchRequest{true, true}));
  EXPECT_EQ(sent[1], (v1::SetKillSwitchRequest{true, false}));
  EXPECT_EQ(sent[2], (v1::SetKillSwitchRequest{false, false}));

  // `enable` without the flag sends false whatever the configuration says.
  world.write_system_config("[killswitch]\nenabled = true\nallow_lan = true\n");
  // The answer is back to echoing, so the printed allow_lan=false mirrors the request actually
  // sent after the configuration turned allow_lan on.
  daemon->set_kill_switch_answer.reset();
  EXPECT_EQ(world.run({"killswitch", "enable"}).out, success_line("Kill switch enabled (allow_lan=false)"));

  const struct {
    Answer<v1::GetKillSwitchStatusResponse> answer;
    std::string out;
    int exit_status;
  } status_cases[] = {
      {v1::GetKillSwitchStatusResponse{true, false}, info_line("Kill switch enabled (allow_lan=false)"), 0},
      {v1::GetKillSwitchStatusResponse{false, true}, info_line("Kill switch disabled"), 0},
      {rpc::Status(Code::Unavailable, "x"), error_line("Failed to fetch kill switch status"), 1},
  };
  // Status replies use the info mark; a failed status query prints its own line and exits 1.
  for (const auto& c : status_cases) {
    daemon->kill_switch_answer = c.answer;
    RunOutput r = world.run({"killswitch", "status"});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit_status, c.exit_status);
  }
}

TEST_F(ClientRun, ConnectAndDisconnect) {
  daemon->connect_answer = v1::ConnectVpnResponse{"gw-1", "10.0.0.2", "203.0.113.9"};
  // The spaces are kept: connect_ids at the end shows " gw-1 " sent as given, and a missing
  // argument sent as "".
  RunOutput ok = world.run({"connect", " gw-1 "});
  EXPECT_EQ(ok.exit_status, 0);
  // Comparing with colours stripped checks the layout. The find calls below check the colours:
  // grey labels and edges, a green server, a yellow address, with the padding after the coloured
  // text.
  EXPECT_EQ(strip_ansi(ok.out),
            "✓ Connected!\n\n"
            "╭── Connection Details ──╮\n"
            "│ Server: gw-1           │\n"
            "│ Your IP: 203.0.113.9   │\n"
            "╰────────────────────────╯\n\n");
  EXPECT_NE(ok.out.find(grey("│") + " " + grey("Server:") + " " + green("gw-1") + "           " + grey("│") + "\n"),
            std::string::npos);
  EXPECT_NE(ok.out.find(grey("Your IP:") + " " + yellow("203.0.113.9")), std::string::npos);

  // An empty gateway shows "auto-selected" in grey, and an empty public address leaves out the
  // Your IP line.
  daemon->connect_answer = v1::ConnectVpnResponse{"", "10.0.0.2", ""};
  RunOutput autosel = world.run({"connect"});
  EXPECT_EQ(strip_ansi(autosel.out),
            "✓ Connected!\n\n"
            "╭── Connection Details ──╮\n"
            "│ Server: auto-selected  │\n"
            "╰────────────────────────╯\n\n");
  EXPECT_NE(autosel.out.find(grey("auto-selected")), std::string::npos);
  EXPECT_EQ(daemon->connect_ids(), (std::vector<std::string>{" gw-1 ", ""}));

  // Failures and the sign-in hint.
  const std::string hint = error_line("Not logged in. Run `qorvane-client account login` first.");
  // For each failure: whether the sign-in hint follows "Connection failed", and whether the client
  // asked GetAuthStatus to decide.
  const struct {
    rpc::Status failure;
    Answer<v1::GetAuthStatusResponse> auth;
    bool hint;
    bool asks_auth;
  } cases[] = {
      {rpc::Status(Code::Unauthenticated, "whatever"), auth_in(true), true, false},
      {rpc::Status(Code::Internal, "Refresh token expired, please login again"), auth_in(true), true,
       false},
      {rpc::Status(Code::Unknown, "NOT LOGGED IN"), auth_in(true), true, false},
      {rpc::Status(Code::Unavailable, "no gateway"), auth_in(false), true, true},
      {rpc::Status(Code::Unavailable, "no gateway"), auth_in(true), false, true},
      {rpc::Status(Code::Unavailable, "no gateway"), rpc::Status(Code::Internal, "x"), false, true},
  };
  // Unauthenticated gives the hint without asking, and so do the Internal and Unknown messages
  // shown, the second even in capitals. The other failures ask GetAuthStatus and hint only when
  // the reply says signed out; a failed auth query gives no hint.
  for (const auto& c : cases) {
    daemon->connect_answer = c.failure;
    daemon->auth_answer = c.auth;
    // The call log keeps every run's calls, so slicing from before checks only this run's.
    std::size_t before = daemon->calls().size();
    RunOutput r = world.run({"connect", "gw-2"});
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, error_line("Connection failed") + (c.hint ? hint : "")) << c.failure.message();
    auto calls = daemon->calls();
    std::vector<std::string> expected{"ConnectVpn"};
    if (c.asks_auth) expected.push_back("GetAuthStatus");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()), expected);
  }

  EXPECT_EQ(world.run({"disconnect"}).out, success_line("Disconnected"));
  // A daemon refusal prints the generic line, not the daemon's message.
  daemon->disconnect_answer = rpc::Status(Code::FailedPrecondition, "Not connected");
  RunOutput failed = world.run({"disconnect"});
  EXPECT_EQ(failed.out, error_line("Disconnect failed"));
  EXPECT_EQ(failed.exit_status, 1);
}

TEST_F(ClientRun, ServerList) {
  v1::ListServersResponse list;
  // Four rows: a name with double-width characters, an id holding a window-title escape, and a
  // repeat of de-1, which is listed again and counted.
  list.servers = {{"de-1", "eu-central", "online", 12, "https://de-1"},
                  {"jp-東京", "ap", "Maintenance", 50, ""},
                  {"\x1b]0;pwned\x07", "", "OFFLINE", 80, ""},
                  {"de-1", "eu-central", "busy", 100, ""}};
  daemon->servers_answer = list;
  RunOutput r = world.run({"servers", "-r", "EU "});
  EXPECT_EQ(r.exit_status, 0);
  // Cells are not aligned into columns. Each cell is followed by two spaces and "│", and only the
  // right edge lines up, by display width, so "jp-東京" counts as 7 columns. The "OFFLINE" row still
  // gets ●, while the 100% row gets ○.
  EXPECT_EQ(strip_ansi(r.out),
            "✓ Found 4 servers\n\n"
            "╭─────── Servers (EU ) ────────╮\n"
            "│ ● de-1  │ eu-central  │ 12%  │\n"
            "│ ● jp-東京  │ ap  │ 50%       │\n"
            "│ ● \uFFFD]0;pwned\uFFFD  │   │ 80%      │\n"
            "│ ○ de-1  │ eu-central  │ 100% │\n"
            "╰──────────────────────────────╯\n\n");
  // The exact bytes of the first row: a green dot, a cyan name, grey separators and region, and a
  // green load.
  EXPECT_NE(r.out.find(green("●") + " " + cyan("de-1") + "  " + grey("│") + " " + grey("eu-central") + "  " +
                       grey("│") + " " + green("12%")),
            std::string::npos);
  // sanitize removed the title escape's ESC, so no OSC introducer reaches the output.
  EXPECT_EQ(r.out.find("\x1b]"), std::string::npos);
  // The region goes out untrimmed, and the panel title shows it the same way.
  EXPECT_EQ(daemon->regions(), std::vector<std::string>{"EU "});

  daemon->servers_answer = v1::ListServersResponse{};
  // With no servers, the output is the success line and one empty line, with no panel.
  EXPECT_EQ(world.run({"servers"}).out, success_line("Found 0 servers") + "\n");
  daemon->servers_answer = v1::ListServersResponse{{list.servers[0]}};
  // An empty region still titles the panel, as "Servers ()".
  RunOutput empty_region = world.run({"servers", "--region", ""});
  EXPECT_EQ(strip_ansi(empty_region.out),
            "✓ Found 1 servers\n\n"
            "╭──────── Servers () ─────────╮\n"
            "│ ● de-1  │ eu-central  │ 12% │\n"
            "╰─────────────────────────────╯\n\n");

  daemon->servers_answer = rpc::Status(Code::Unavailable, "down");
  RunOutput failed = world.run({"servers"});
  EXPECT_EQ(failed.out, error_line("Failed to fetch servers"));
  EXPECT_EQ(failed.exit_status, 1);
  // A missing --region and an empty one both send "" to the daemon.
  EXPECT_EQ(daemon->regions(), (std::vector<std::string>{"EU ", "", "", ""}));
}

TEST_F(ClientRun, OutputReaderGoneEndsNothingEarly) {
  // Writes that fail are dropped: the run still reports the command's outcome.
  EXPECT_EQ(world.run({"status"}, "", {}, true).exit_status, 0);
  daemon->disconnect_answer = rpc::Status(Code::FailedPrecondition, "Not connected");
  EXPECT_EQ(world.run({"disconnect"}, "", {}, true).exit_status, 1);
}

TEST_F(ClientRun, StatusPanel) {
  // Uptime 90061 is 86400 + 3600 + 60 + 1, shown as "1d 1h 1m 1s". The server name carries a
  // clear-screen escape.
  v1::StatusResponse status{true, "0.2.0", 90061, v1::ConnectionStatus{v1::ConnectionState::Connected, "gw\x1b[2J",
                                                                       "10.0.0.2", "203.0.113.9"}};
  daemon->status_answer = status;
  daemon->auth_answer = v1::GetAuthStatusResponse{true, "alice", 1, 2};
  // The renewal time 1700000000 is 19675 days and 80000 seconds, which is 2023-11-14 at 22 h 13
  // min; the leftover 20 seconds are dropped.
  daemon->account_answer =
      v1::GetAccountInfoResponse{"alice@example.com", "Alice", "PRO", "Past_Due", 1700000000, true};
  RunOutput r = world.run({"status"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(strip_ansi(r.out),
            "\n"
            "╭─────────────── Daemon ───────────────╮\n"
            "│ ● Running  │ v0.2.0                  │\n"
            "│   Uptime: 1d 1h 1m 1s                │\n"
            "├───────────── Connection ─────────────┤\n"
            "│ ● Connected                          │\n"
            "│   Server: gw\uFFFD[2J                     │\n"
            "│   Your IP: 203.0.113.9               │\n"
            "├────────────── Account ───────────────┤\n"
            "│ ✓ alice@example.com                  │\n"
            "│   Name: Alice                        │\n"
            "│   Plan: PRO (Past_Due)               │\n"
            "│   Next renewal: 2023-11-14 22:13 UTC │\n"
            "╰──────────────────────────────────────╯\n"
            "\n");
  // sanitize replaced only the ESC, so the rest of the escape shows as text inside the green name.
  EXPECT_NE(r.out.find("  " + grey("Server:") + " " + green("gw\uFFFD[2J")), std::string::npos);
  EXPECT_NE(r.out.find("  " + grey("Plan:") + " " + green("PRO") + " (" + red("Past_Due") + ")"), std::string::npos);
  EXPECT_NE(r.out.find("  " + grey("Next renewal:") + " 2023-11-14 22:13 UTC"), std::string::npos);
  // No clear-screen sequence survives in the output.
  EXPECT_EQ(r.out.find("\x1b[2J"), std::string::npos);
  // Three calls, each made once, in this order.
  EXPECT_EQ(daemon->calls(), (std::vector<std::string>{"Status", "GetAuthStatus", "GetAccountInfo"}));

  const struct {
    Answer<v1::StatusResponse> status;
    Answer<v1::GetAuthStatusResponse> auth;
    Answer<v1::GetAccountInfoResponse> account;
    std::vector<std::string> lines;  // lines that must be there, colours stripped
    int exit_status;
  } cases[] = {
      {v1::StatusResponse{false, "0.2.0", 5, std::nullopt}, v1::GetAuthStatusResponse{}, v1::GetAccountInfoResponse{},
       {"● Stopped  │ v0.2.0", "Uptime: 5s", "○ Not connected", "✗ Not logged in"}, 0},
      {v1::StatusResponse{true, "0.2.0", 0, v1::ConnectionStatus{}}, v1::GetAuthStatusResponse{true, "bob", 0, 0},
       rpc::Status(Code::Unavailable, "x"), {"○ Unknown ", "✓ bob "}, 0},
      {v1::StatusResponse{true, "", 0, v1::ConnectionStatus{v1::ConnectionState::Connecting, "", "", ""}},
       v1::GetAuthStatusResponse{true, "bob", 0, 0}, v1::GetAccountInfoResponse{"", "", "", "", 0, false},
       {"● Connecting", "✓ bob ", "Plan: No Access"}, 0},
      {v1::StatusResponse{}, v1::GetAuthStatusResponse{true, "bob", 0, 0},
       v1::GetAccountInfoResponse{"", "", "Free", "canceled", 100, true}, {"Plan: Free (canceled)", "Expires on: 1970-01-01 00:01 UTC"}, 0},
  };
  // The trailing spaces in "○ Unknown " and "✓ bob " make each match end where the word does, with
  // panel padding after it. The second case shows that a failed account query still exits 0, and
  // the fourth shows 100 seconds as 00:01.
  for (const auto& c : cases) {
    daemon->status_answer = c.status;
    daemon->auth_answer = c.auth;
    daemon->account_answer = c.account;
    RunOutput run = world.run({"status"});
    EXPECT_EQ(run.exit_status, c.exit_status);
    std::string plain = strip_ansi(run.out);
    for (const auto& line : c.lines) EXPECT_NE(plain.find(line), std::string::npos) << line << "\n" << plain;
  }

  const struct {
    Answer<v1::StatusResponse> status;
    Answer<v1::GetAuthStatusResponse> auth;
    std::string out;
  } failures[] = {
      {rpc::Status(Code::Internal, "boom"), v1::GetAuthStatusResponse{}, error_line("Failed to fetch status")},
      {v1::StatusResponse{}, rpc::Status(Code::Internal, "boom"), error_line("Failed to fetch auth status")},
  };
  // Only a failed status or sign-in query ends the command with its own line and status 1; the
  // account query's failure above did not.
  for (const auto& c : failures) {
    daemon->status_answer = c.status;
    daemon->auth_answer = c.auth;
    RunOutput run = world.run({"status"});
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.exit_status, 1);
  }
}

TEST_F(ClientRun, AccountCommands) {
  // An access expiry of 0 prints as the epoch at 00:00, and a refresh expiry of 1700000000 as
  // 2023-11-14 22:13.
  daemon->login_answer = v1::LoginResponse{0, 1700000000};
  // An identifier: no password prompt, an empty password.
  RunOutput id = world.run({"account", "login", "-u", " user-7 "});
  EXPECT_EQ(id.exit_status, 0);
  EXPECT_EQ(strip_ansi(id.out),
            "  Logging in as:  user-7 \n"
            "✓ Login successful!\n\n"
            "╭──────────── Session Info ─────────────╮\n"
            "│ Access expires: 1970-01-01 00:00 UTC  │\n"
            "│ Refresh expires: 2023-11-14 22:13 UTC │\n"
            "╰───────────────────────────────────────╯\n\n");
  EXPECT_EQ(id.out.substr(0, id.out.find('\n') + 1),
            "  " + grey("Logging in as:") + " " + cyan(" user-7 ") + "\n");
  EXPECT_NE(id.out.find(success_line("Login successful!") + "\n"), std::string::npos);
  EXPECT_NE(id.out.find(grey("Access expires:") + " 1970-01-01 00:00 UTC"), std::string::npos);

  // The prompted name is trimmed; an ended input gives the empty name.
  RunOutput prompted = world.run({"account", "login"}, "  bob  \r\n");
  EXPECT_EQ(prompted.out.substr(0, prompted.out.find('\n') + 1),
            "  " + grey("Email/ID") + ": " + "  " + grey("Logging in as:") + " " + cyan("bob") + "\n");
  // Empty input gives an empty name, a successful run, and a Login request with "".
  RunOutput ended = world.run({"account", "login"}, "");
  EXPECT_EQ(ended.exit_status, 0);
  auto logins = daemon->logins();
  ASSERT_EQ(logins.size(), 3u);
  EXPECT_EQ(logins[0], (v1::LoginRequest{" user-7 ", ""}));
  EXPECT_EQ(logins[1], (v1::LoginRequest{"bob", ""}));
  EXPECT_EQ(logins[2], (v1::LoginRequest{"", ""}));

  // An e-mail address needs the terminal, which this run does not have.
  RunOutput no_tty = world.run({"account", "login", "-u", "a@b.example"});
  EXPECT_EQ(no_tty.exit_status, 1);
  EXPECT_EQ(no_tty.out, "  " + grey("Logging in as:") + " " + cyan("a@b.example") + "\n" +
                            error_line("No such device or address (os error 6)"));
  EXPECT_EQ(daemon->logins().size(), 3u);

  // Invalid UTF-8 in the typed name ends the run right after the prompt, with the reader's error.
  RunOutput bad_utf8 = world.run({"account", "login"}, "\xff\n");
  EXPECT_EQ(bad_utf8.out, "  " + grey("Email/ID") + ": " + error_line("stream did not contain valid UTF-8"));
  EXPECT_EQ(bad_utf8.exit_status, 1);

  daemon->login_answer = rpc::Status(Code::Unauthenticated, "Login failed: bad password");
  RunOutput failed = world.run({"account", "login", "-u", "x"});
  EXPECT_EQ(failed.exit_status, 1);
  // A daemon refusal shows the generic "Login failed", not the daemon's message.
  EXPECT_EQ(failed.out, "  " + grey("Logging in as:") + " " + cyan("x") + "\n" + error_line("Login failed"));

  EXPECT_EQ(world.run({"account", "logout"}).out, success_line("Logged out successfully"));
  daemon->logout_answer = rpc::Status(Code::Internal, "Logout failed: disk");
  RunOutput logout_failed = world.run({"account", "logout"});
  EXPECT_EQ(logout_failed.out, error_line("Logout failed"));
  EXPECT_EQ(logout_failed.exit_status, 1);
}

TEST_F(ClientRun, ClosedStandardStreamsReadAsEmpty) {
  // Standard input closed: the prompt reads an ended input, as from an empty file.
  RunOutput empty = world.run({"account", "login"}, "");
  // RunSetup's first member lists the descriptors closed for the run; the output must match the
  // empty-input run byte for byte.
  RunOutput closed_in = world.run({"account", "login"}, "", {}, false, RunSetup{{0}, {}});
  EXPECT_EQ(closed_in.exit_status, 0) << closed_in.out;
  EXPECT_EQ(closed_in.out, empty.out);
  // All three closed: the command still runs to its end.
  EXPECT_EQ(world.run({"status"}, "", {}, false, RunSetup{{0, 1, 2}, {}}).exit_status, 0);
  // Both login runs sent an empty name, and the status run's last daemon call was GetAuthStatus.
  EXPECT_EQ(daemon->logins(), (std::vector<v1::LoginRequest>{{"", ""}, {"", ""}}));
  EXPECT_EQ(daemon->calls().back(), "GetAuthStatus");
}

TEST_F(ClientRun, PromptThatCannotBeWrittenEndsTheSignIn) {
  // Output writes fail (the fourth argument), so the prompt can't be shown, and the sign-in stops
  // with status 1 before any Login is sent.
  RunOutput r = world.run({"account", "login"}, "bob\n", {}, true);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_TRUE(daemon->logins().empty());
}

TEST_F(ClientRun, RuntimeAndThreadLimits) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // No descriptor left for the event loop's reactor: the runtime's failure.
  // (Not in sanitizer builds: their runtime probes memory through a pipe of
  // its own, and with no descriptor left its checks fail before the client.)
  RunOutput no_fds = world.run({"status"}, "", {}, false, RunSetup{{}, {"--nofile=4:4"}});
  EXPECT_EQ(no_fds.exit_status, 101) << no_fds.err;
  EXPECT_NE(no_fds.err.find("Failed building the Runtime"), std::string::npos) << no_fds.err;
  EXPECT_EQ(no_fds.out, "");
  EXPECT_TRUE(daemon->calls().empty());
#endif
  // No thread for the spinner (every new thread's stack is larger than any
  // mapping can be): the spinner does not tick, the command completes.
  RunOutput no_threads =
      world.run({"servers"}, "", {}, false, RunSetup{{}, {"--stack=1099511627776:unlimited"}});
  // The run still prints the result line and exits 0, even though its spinner never ticks.
  EXPECT_EQ(no_threads.exit_status, 0) << no_threads.out << no_threads.err;
  EXPECT_EQ(no_threads.out, success_line("Found 0 servers") + "\n");
}

// What standard output receives while `body` runs.
template <class Body>
std::string captured_stdout(Body body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  // Standard output is saved, then pointed at the pipe. Closing fds[1] leaves the redirected
  // descriptor as the only write end.
  int saved = ::dup(STDOUT_FILENO);
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  // The pipe is read only after body returns, so what body writes must fit in the pipe's buffer,
  // or the write blocks.
  body();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  // Once standard output is restored, no write end remains, so read reaches end of file.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return out;
}

// run_main_task maps each way a CommandTask ends to an exit status. Only errors not already
// reported, and exceptions, print a line.
TEST(MainTask, EveryEndGivesAStatusAndAnUnreportedFailureItsLine) {
  const struct {
    const char* what;
    std::function<CommandTask()> task;
    int exit_status;
    std::string out;
  } cases[] = {
      {"success", []() -> CommandTask { co_return success(); }, 0, ""},
      {"reported", []() -> CommandTask { co_return ReportedError{common::Error("shown")}; }, 1, ""},
      {"plain", []() -> CommandTask { co_return CommandError(common::Error("read failed")); }, 1,
       error_line("read failed")},
      {"exception",
       []() -> CommandTask {
         // The exception escapes the running coroutine; run_main_task must catch it and print its
         // text as the error line.
         throw std::runtime_error("resource temporarily unavailable");
         // Never reached; a co_return is what makes the lambda a coroutine at all.
         co_return success();
       },
       1, error_line("resource temporarily unavailable")},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = captured_stdout([&] {
      // A fresh io_context for each case, with a concurrency hint of 1.
      boost::asio::io_context runtime(1);
      status = run_main_task(runtime, c.task());
    });
    EXPECT_EQ(status, c.exit_status) << c.what;
    EXPECT_EQ(out, c.out) << c.what;
  }
}

// Runs without a daemon to talk to, and argument handling.
class ClientFrame : public ::testing::Test {
 protected:
  // No daemon is served in this fixture.
  ClientWorld world;
};

// With no daemon, every command prints this same single line and exits 1.
TEST_F(ClientFrame, ConnectionFailuresPrintOneLine) {
  const std::string one_line = error_line("Failed to connect to daemon");
  // No daemon; login fails before any prompt.
  for (auto args : std::vector<std::vector<std::string>>{{"status"}, {"account", "login"}, {"servers"}}) {
    RunOutput r = world.run(args, "someone\n");
    EXPECT_EQ(r.out, one_line) << args[0];
    EXPECT_EQ(r.exit_status, 1);
  }
  // A configuration that cannot be loaded: the same line, and the reason on standard error.
  world.write_system_config("[killswitch]\nenabled = \"maybe\"\n");
  RunOutput bad = world.run({"status"});
  EXPECT_EQ(bad.out, one_line);
  EXPECT_EQ(bad.exit_status, 1);
  EXPECT_NE(bad.err.find("ERROR"), std::string::npos) << bad.err;
  EXPECT_NE(bad.err.find("enabled"), std::string::npos) << bad.err;
  // With the system file skipped the load succeeds, and only the pipe is missing.
  RunOutput skipped = world.run({"--skip-system-config", "status"});
  EXPECT_EQ(skipped.out, one_line);
  EXPECT_EQ(skipped.err.find("ERROR"), std::string::npos) << skipped.err;
}

// A daemon is served here, and the first case shows that an empty configuration reaches it.
TEST_F(ClientFrame, SocketPathComesFromTheConfiguration) {
  auto daemon = std::make_shared<FakeClientService>();
  world.serve(daemon);
  const struct {
    std::string config;
    std::map<std::string, std::string> env;
    int exit_status;
  } cases[] = {
      {"", {}, 0},
      {"socket_path = '\\\\.\\pipe\\elsewhere'\n", {}, 1},
      {"socket_path = ''\n", {}, 1},
      {"socket_path = '\\\\.\\pipe\\elsewhere'\n", {{"QORVANE_CLIENT__SOCKET_PATH", R"(\\.\pipe\qorvane\clientd)"}}, 0},
      {"", {{"QORVANE_CLIENT__SOCKET_PATH", "/not/a/pipe/name"}}, 1},
  };
  // A configured path elsewhere, or an empty one, fails. The QORVANE_CLIENT__SOCKET_PATH variable
  // takes precedence over the file, and a non-pipe path in it fails too.
  for (const auto& c : cases) {
    world.write_system_config(c.config);
    RunOutput r = world.run({"killswitch", "status"}, "", c.env);
    EXPECT_EQ(r.exit_status, c.exit_status) << c.config << r.err;
  }
}

// Usage errors exit 2 and write only to standard error; help and version exit 0 and write to
// standard output.
TEST_F(ClientFrame, ArgumentsHelpAndVersion) {
  const struct {
    std::vector<std::string> args;
    int exit_status;
    std::string out_prefix;  // of standard output
    std::string err_part;    // found in standard error
  } cases[] = {
      {{}, 2, "", "VPN client CLI"},
      {{"--version"}, 0, "qorvane-client 0.2.0\n", ""},
      {{"-V"}, 0, "qorvane-client 0.2.0\n", ""},
      {{"status", "--version"}, 2, "", "error:"},
      {{"status", "--config", "x"}, 2, "", "unexpected argument '--config'"},
      {{"status", "--skip-system-config"}, 2, "", "error:"},
      {{"--skip-system-config"}, 2, "", "requires a subcommand"},
      {{"killswitch"}, 2, "", "Kill switch controls"},
      {{"account"}, 2, "", "Account management"},
      {{"account", "login", "bob"}, 2, "", "unexpected argument 'bob'"},
      {{"connect", "a", "b"}, 2, "", "unexpected argument 'b'"},
      {{"servers", "-r", "a", "-r", "b"}, 2, "", "cannot be used multiple times"},
      {{"servers", "-r", "\xff"}, 2, "", "invalid UTF-8"},
      {{"bogus"}, 2, "", "unrecognized subcommand 'bogus'"},
      // After "--" a command word is a value, which the top level does not take.
      {{"--", "status"}, 2, "", "unexpected argument 'status'"},
      {{"--help"}, 0, "VPN client CLI\n", ""},
      {{"help", "killswitch"}, 0, "Kill switch controls\n", ""},
      {{"killswitch", "enable", "-h"}, 0, "Enable kill switch\n", ""},
  };
  for (const auto& c : cases) {
    RunOutput r = world.run(c.args);
    std::string shown = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(r.exit_status, c.exit_status) << shown;
    // Only a prefix of standard output is checked.
    EXPECT_EQ(r.out.substr(0, c.out_prefix.size()), c.out_prefix) << shown;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(r.out, "") << shown;
    }
    // An empty err_part is found at position 0, so those cases check nothing on standard error.
    EXPECT_NE(r.err.find(c.err_part), std::string::npos) << shown << ": " << r.err;
  }
}

}  // namespace
}  // namespace qorvane::cli::test
