// One run of the whole system: the stand-in provider, the real daemon and the
// real program with its front end on Xvfb, signed in, connected and
// disconnected through the window by keyboard and mouse (xdotool's input
// events), each step checked on the daemon's side.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "display.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/provider.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::gui::test {
namespace {

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v xdotool >/dev/null 2>&1") != 0) GTEST_SKIP() << "xdotool is not installed";
    display_ = Display::start();
    if (!display_) GTEST_SKIP() << "Xvfb is not available";
  }

  // Runs xdotool on the test's display; true when it succeeds.
  bool xdotool(const std::string& args, std::string* out = nullptr) {
    const std::string cmd = "DISPLAY=" + display_->name() + " xdotool " + args;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return false;
    std::string text;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) text += buf;
    const int rc = ::pclose(p);
    if (out != nullptr) *out = text;
    return rc == 0;
  }

  // A click on the header, where no control is: Tab then starts from the screen's first control.
  void focus_top(const std::string& window) {
    xdotool("mousemove --window " + window + " 200 24 click 1");
  }

  std::unique_ptr<Display> display_;
};

TEST_F(EndToEnd, SignInConnectDisconnectThroughTheWindow) {
  testing::TempDir dir;
  testing::ProviderOptions options;
  options.ca_dir = dir / "provider";
  options.pow_difficulty = 2;
  testing::TestProvider provider(std::move(options));

  testing::DaemonProcess daemon;
  daemon.set_env("QORVANE_PLATFORM_RUN_DIR", (daemon.dir() / "platform-run").string());
  testing::write_file(daemon.config_file(), "server_verification_ca_path = \"" + provider.ca_path().string() +
                                                "\"\n[gateway]\naddress = \"" + provider.address() + "\"\n");
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

  auto env = display_->environment();
  env["QORVANE_PIPE_DIR"] = daemon.pipe_dir().string();
  env["PROGRAMDATA"] = (dir / "programdata").string();
  env["APPDATA"] = (dir / "appdata").string();
  env["QORVANE_PLATFORM_RUN_DIR"] = (dir / "platform-run").string();
  env["NO_AT_BRIDGE"] = "1";
  Child gui({QV_GUI_BINARY}, env, dir / "gui.log");
  auto gui_log = [&] { return testing::read_file(dir / "gui.log"); };

  std::string window;
  ASSERT_TRUE(eventually([&] {
    return xdotool("search --onlyvisible --pid " + std::to_string(gui.pid()) + " --name '^Lantrel$'", &window) &&
           !window.empty();
  })) << gui_log();
  window = window.substr(0, window.find('\n'));
  // The page's first overview has reached the daemon and been answered.
  ASSERT_TRUE(daemon.wait_for_log("grpc get_kill_switch_status response")) << daemon.log();

  // Sign in: the form is the sign-in screen's first control. Typing is
  // repeated (over the fields' text) until the daemon sees the sign-in, in
  // case the screen had not rendered yet.
  const std::string adapter = (daemon.platform_dir() / "wireguard" / "adapters" / "qorvane0.json").string();
  bool signed_in = false;
  for (int attempt = 0; attempt < 5 && !signed_in; ++attempt) {
    focus_top(window);
    xdotool("key --delay 50 Tab ctrl+a");
    xdotool("type --delay 20 demo");
    xdotool("key --delay 50 Tab ctrl+a");
    xdotool("type --delay 20 demo-password");
    xdotool("key Return");
    signed_in = daemon.wait_for_log("grpc login response", std::chrono::seconds(12));
  }
  ASSERT_TRUE(signed_in) << daemon.log() << gui_log();
  // The dashboard's overview after the sign-in.
  ASSERT_TRUE(eventually([&] {
    const auto log = daemon.log();
    return log.find("grpc get_account_info response", log.find("grpc login response")) != std::string::npos;
  })) << daemon.log();

  // Connect: "Quick Connect" follows the header's "Settings" button.
  bool connected = false;
  for (int attempt = 0; attempt < 3 && !connected; ++attempt) {
    focus_top(window);
    xdotool("key --delay 80 Tab Tab Return");
    connected = daemon.wait_for_log("grpc connect_vpn response", std::chrono::seconds(20));
  }
  ASSERT_TRUE(connected) << daemon.log() << gui_log();
  EXPECT_TRUE(std::filesystem::exists(adapter)) << "the daemon has no tunnel";

  // Disconnect: the same place now holds "Disconnect".
  ASSERT_TRUE(daemon.wait_for_log("grpc connect_vpn response"));
  bool disconnected = false;
  for (int attempt = 0; attempt < 3 && !disconnected; ++attempt) {
    ASSERT_TRUE(eventually([&] {
      const auto log = daemon.log();
      return log.find("grpc status response", log.rfind("grpc connect_vpn response")) != std::string::npos;
    }));
    focus_top(window);
    xdotool("key --delay 80 Tab Tab Return");
    disconnected = daemon.wait_for_log("grpc disconnect_vpn response", std::chrono::seconds(20));
  }
  ASSERT_TRUE(disconnected) << daemon.log() << gui_log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(adapter); })) << "the tunnel is still up";
  EXPECT_TRUE(gui.alive()) << gui_log();
}

}  // namespace
}  // namespace qorvane::gui::test
