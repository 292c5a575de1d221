#include "qorvane/platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::platform {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(DesktopExec, QuotesForTheExecKeyThenEscapesTheValue) {
  const struct {
    std::string_view argument;
    std::string_view written;
  } cases[] = {
      {"/usr/bin/app", R"("/usr/bin/app")"},
      {"--minimized", R"("--minimized")"},
      {"/opt/My App/app", R"("/opt/My App/app")"},
      // A quote, a backtick and a dollar sign get the backslash of the Exec
      // quoting, which the string escaping then doubles.
      {R"(/opt/a"b/app)", R"("/opt/a\\"b/app")"},
      {"/opt/a`b$c/app", R"("/opt/a\\`b\\$c/app")"},
      // A backslash: escaped by the quoting, then both doubled by the string escaping.
      {R"(/opt/a\b/app)", R"("/opt/a\\\\b/app")"},
      {"/opt/100%/app", R"("/opt/100%%/app")"},
      {"/opt/a\nb/app", R"("/opt/a\nb/app")"},
      {"/opt/it's/app", R"("/opt/it's/app")"},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_argument(c.argument), c.written) << c.argument;
}

class AutostartTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::filesystem::path folder() const { return dir / "autostart"; }
  std::filesystem::path entry() const { return folder() / "net.example.client.gui.desktop"; }
  Autostart autostart{"net.example.client.gui", "qorvane Client GUI", "/opt/My \"App\"\\100%/bin", {"--minimized"},
                      folder()};

  bool enabled() const {
    bool on = true;
    auto err = autostart.is_enabled(on);
    EXPECT_FALSE(err) << *err;
    return on;
  }
};

TEST_F(AutostartTest, EnableTwiceDisableTwice) {
  EXPECT_FALSE(enabled());
  for (int i = 0; i < 2; ++i) {
    auto err = autostart.enable();
    ASSERT_FALSE(err) << *err;
    EXPECT_TRUE(enabled());
  }
  EXPECT_EQ(read_text(entry()),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=qorvane Client GUI\n"
            "Exec=\"/opt/My \\\\\"App\\\\\"\\\\\\\\100%%/bin\" \"--minimized\"\n"
            "Terminal=false\nX-GNOME-Autostart-enabled=true\n");
  EXPECT_FALSE(std::filesystem::exists(folder() / "net.example.client.gui.desktop.tmp"));
  for (int i = 0; i < 2; ++i) {
    auto err = autostart.disable();
    ASSERT_FALSE(err) << *err;
    EXPECT_FALSE(enabled());
  }
  EXPECT_FALSE(std::filesystem::exists(entry()));
}

TEST_F(AutostartTest, AnEntryMarkedHiddenIsNotInForce) {
  std::filesystem::create_directories(folder());
  testing::write_file(entry(), "[Desktop Entry]\nName=x\nHidden = true\nExec=x\n");
  EXPECT_FALSE(enabled());
  testing::write_file(entry(), "[Desktop Entry]\nName=x\nHidden=false\n[Other]\nHidden=true\n");
  EXPECT_TRUE(enabled());
  // Enabling writes the entry anew, without the mark.
  ASSERT_FALSE(autostart.enable());
  EXPECT_TRUE(enabled());
}

TEST_F(AutostartTest, FailuresCarryTheFileAndTheReason) {
  // The folder's place is taken by a file: nothing can be created in it.
  testing::write_file(folder(), "not a folder");
  auto err = autostart.enable();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to create " + folder().string() + ": ", 0), 0u) << *err;
  EXPECT_FALSE(enabled());
  EXPECT_FALSE(autostart.disable());  // no entry there: nothing to do

  // The entry's place is taken by a folder that holds something: it can be
  // neither replaced, read nor removed.
  std::filesystem::remove(folder());
  std::filesystem::create_directories(entry() / "inside");
  err = autostart.enable();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to replace " + entry().string() + ": ", 0), 0u) << *err;
  EXPECT_FALSE(std::filesystem::exists(folder() / "net.example.client.gui.desktop.tmp"));
  bool on = true;
  err = autostart.is_enabled(on);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "Failed to read " + entry().string() + ": Is a directory");
  err = autostart.disable();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to remove " + entry().string() + ": ", 0), 0u) << *err;
}

TEST(Autostart, FolderFromTheEnvironmentAndIdentifierChecked) {
  testing::TempDir dir;
  testing::ScopedEnv config("XDG_CONFIG_HOME", (dir / "config").string());
  Autostart autostart("org.example.app", "App", "/bin/app", {"--minimized"});
  ASSERT_FALSE(autostart.enable());
  EXPECT_TRUE(std::filesystem::exists(dir / "config" / "autostart" / "org.example.app.desktop"));

  for (const char* id : {"", "..", "a/b"}) {
    Autostart bad(id, "App", "/bin/app", {});
    auto err = bad.enable();
    ASSERT_TRUE(err) << id;
    EXPECT_NE(err->find("Invalid application identifier"), std::string::npos);
  }
}

TEST(Autostart, OwnProgramPath) {
  const std::string path = own_program_path();
  EXPECT_EQ(std::filesystem::path(path).filename(), "platform_tests") << path;

  // A program replaced while it runs: the image names the old file " (deleted)".
  testing::TempDir dir;
  const std::string replaced = "/opt/My App/a\\b%/app";
  std::filesystem::create_symlink(replaced + " (deleted)", dir / "exe");
  EXPECT_EQ(own_program_path(dir / "exe"), replaced);
  std::filesystem::create_symlink(" (deleted)", dir / "odd");
  EXPECT_EQ(own_program_path(dir / "odd"), " (deleted)");
  EXPECT_EQ(own_program_path(dir / "missing"), "");
}

}  // namespace
}  // namespace qorvane::platform
