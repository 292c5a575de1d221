// qorvane_client against the real daemon, run by the daemon harness with a
// gateway nobody answers at: the commands that need only the daemon work,
// and those that need the provider print their failure lines.

#include <gtest/gtest.h>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "support/fake_daemon.hpp"

namespace qorvane::cli::test {
namespace {

TEST(RealDaemon, CommandsWithoutAProvider) {
  testing::DaemonProcess daemon;
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();
  ClientWorld world;
  const std::map<std::string, std::string> env{{"QORVANE_PIPE_DIR", daemon.pipe_dir().string()}};

  RunOutput status = world.run({"status"}, "", env);
  EXPECT_EQ(status.exit_status, 0) << status.err;
  const std::string plain = strip_ansi(status.out);
  for (const char* piece : {"● Running  │ v0.2.0", "○ Disconnected", "✗ Not logged in"}) {
    EXPECT_NE(plain.find(piece), std::string::npos) << piece << "\n" << plain;
  }

  const struct {
    std::vector<std::string> args;
    std::string out;
    int exit_status;
  } cases[] = {
      {{"killswitch", "enable", "--allow-lan"}, success_line("Kill switch enabled (allow_lan=true)"), 0},
      {{"killswitch", "status"}, info_line("Kill switch enabled (allow_lan=true)"), 0},
      {{"killswitch", "disable"}, success_line("Kill switch disabled"), 0},
      {{"disconnect"}, error_line("Disconnect failed"), 1},
      {{"connect"},
       error_line("Connection failed") + error_line("Not logged in. Run `qorvane-client account login` first."), 1},
      {{"account", "logout"}, success_line("Logged out successfully"), 0},
  };
  for (const auto& c : cases) {
    RunOutput r = world.run(c.args, "", env);
    EXPECT_EQ(r.out, c.out) << c.args[0] << "\n" << r.err;
    EXPECT_EQ(r.exit_status, c.exit_status) << c.args[0];
  }
  EXPECT_EQ(daemon.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace qorvane::cli::test
