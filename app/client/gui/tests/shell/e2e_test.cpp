// One run of the whole system: the stand-in provider, the real daemon and the
// real program with its front end on Xvfb, signed in, connected and
// disconnected through the window by keyboard and mouse (xdotool's input
// events), each step checked on the daemon's side.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <string>

#include "display.hpp"
#include "qorvane/testing/build_tree.hpp"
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

  // Saves what the window shows under test-artifacts/gui-e2e (to look at after a failure).
  void screenshot(const std::string& window, const std::string& name) {
    const char* bin = std::getenv("QV_BINARY_DIR");
    const auto folder = std::filesystem::path(bin ? bin : ".") / "test-artifacts" / "gui-e2e";
    std::filesystem::create_directories(folder);
    const std::string cmd = "DISPLAY=" + display_->name() + " timeout 10 xwd -silent -id " + window +
                            " | convert xwd:- '" + (folder / (name + ".png")).string() + "'";
    (void)!std::system(cmd.c_str());
  }

  // The colour at (x, y) of the window, as a person sees it.
  std::optional<std::array<int, 3>> pixel(const std::string& window, int x, int y) {
    std::string out;
    const std::string cmd = "DISPLAY=" + display_->name() + " timeout 10 xwd -silent -id " + window +
                            " | convert xwd:- -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                            "}]' info:";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
    std::array<int, 3> rgb{};
    if (std::sscanf(out.c_str(), "srgb(%d,%d,%d)", &rgb[0], &rgb[1], &rgb[2]) != 3) return std::nullopt;
    return rgb;
  }

  // The theme's primary colour, also at half opacity (a disabled button).
  bool primary_at(const std::string& window, int x, int y) {
    auto p = pixel(window, x, y);
    return p && (*p)[2] > (*p)[0] && (*p)[0] > (*p)[1] && (*p)[2] - (*p)[1] > 40;
  }

  void click(const std::string& window, int x, int y) {
    xdotool("mousemove --window " + window + " " + std::to_string(x) + " " + std::to_string(y) + " click 1");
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
  testing::write_file(daemon.config_file(), testing::provider_config(provider.ca_path(), provider.address()));
  ASSERT_TRUE(daemon.start());
  ASSERT_TRUE(daemon.wait_ready()) << daemon.log();

  auto env = display_->environment();
  env["QORVANE_PIPE_DIR"] = daemon.pipe_dir().string();
  env["PROGRAMDATA"] = (dir / "programdata").string();
  env["APPDATA"] = (dir / "appdata").string();
  env["QORVANE_PLATFORM_RUN_DIR"] = (dir / "platform-run").string();
  env["NO_AT_BRIDGE"] = "1";
  Child gui({testing::build_file(QV_GUI_BINARY_IN_BUILD)}, env, dir / "gui.log");
  auto gui_log = [&] { return testing::read_file(dir / "gui.log"); };

  std::string window;
  ASSERT_TRUE(eventually([&] {
    return xdotool("search --onlyvisible --pid " + std::to_string(gui.pid()) + " --name '^Lantrel$'", &window) &&
           !window.empty();
  })) << gui_log();
  window = window.substr(0, window.find('\n'));
  // The page's first overview has reached the daemon and been answered.
  ASSERT_TRUE(daemon.wait_for_log("grpc get_kill_switch_status response")) << daemon.log();

  // Where the screens of the window (400 by 700) have their controls.
  constexpr int kUsernameY = 347, kSignInY = 496, kQuickConnectY = 237;

  // Sign in, once the sign-in screen shows its button.
  ASSERT_TRUE(eventually([&] { return primary_at(window, 60, kSignInY); })) << gui_log();
  // From the user name to the password with Tab, not a click: the page takes keys later than
  // clicks, so on a busy machine the user name's last keys would follow a click into the password.
  click(window, 200, kUsernameY);
  xdotool("type --delay 20 demo@example.net");
  xdotool("key Tab");
  xdotool("type --delay 20 demo-password");
  xdotool("key Return");
  const bool signed_in = daemon.wait_for_log("grpc login response");
  screenshot(window, "1-signed-in");
  ASSERT_TRUE(signed_in) << daemon.log() << gui_log();

  // Connect with "Quick Connect", once the main screen shows it.
  ASSERT_TRUE(eventually([&] { return primary_at(window, 60, kQuickConnectY); })) << gui_log();
  click(window, 200, kQuickConnectY);
  const bool connected = daemon.wait_for_log("grpc connect_vpn response");
  const std::string adapter = (daemon.platform_dir() / "wireguard" / "adapters" / "qorvane0.json").string();
  EXPECT_TRUE(std::filesystem::exists(adapter)) << "the daemon has no tunnel";
  // The main screen shows the connection: "Disconnect" follows the header's "Settings" button.
  EXPECT_TRUE(eventually([&] { return !primary_at(window, 60, kQuickConnectY); }));
  screenshot(window, "2-connected");
  ASSERT_TRUE(connected) << daemon.log() << gui_log();

  click(window, 200, 24);  // the header, where no control is: Tab starts from the top
  xdotool("key --delay 80 Tab Tab Return");
  const bool disconnected = daemon.wait_for_log("grpc disconnect_vpn response");
  EXPECT_TRUE(eventually([&] { return primary_at(window, 60, kQuickConnectY); }));
  screenshot(window, "3-disconnected");
  ASSERT_TRUE(disconnected) << daemon.log() << gui_log();
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(adapter); })) << "the tunnel is still up";
  EXPECT_TRUE(gui.alive()) << gui_log();
}

}  // namespace
}  // namespace qorvane::gui::test
