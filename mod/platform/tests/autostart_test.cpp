#include "qorvane/platform/autostart.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <vector>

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
  // A folder is not an entry.
  bool on = true;
  std::string ignored;
  EXPECT_FALSE(autostart.is_enabled(on, &ignored));
  EXPECT_FALSE(on);
  EXPECT_EQ(ignored, entry().string() + " is not a regular file; the entry counts as not in force");
  err = autostart.disable();
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("Failed to remove " + entry().string() + ": ", 0), 0u) << *err;
}

// Runs `operation` and waits for it up to a generous limit; a FIFO it may be
// blocked on is then opened from the other side so that it comes back.
template <class F>
bool returns_without_waiting(F operation, const std::vector<std::filesystem::path>& fifos) {
  auto done = std::async(std::launch::async, operation);
  if (done.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
    done.get();
    return true;
  }
  // A reader lets a blocked writer through (and is kept so that its writes do
  // not end the test with SIGPIPE); a writer, closed at once, lets a blocked reader see the end.
  std::vector<int> readers;
  for (const auto& fifo : fifos) {
    readers.push_back(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
  }
  done.wait();
  for (const int fd : readers) {
    if (fd >= 0) ::close(fd);
  }
  return false;
}

TEST_F(AutostartTest, OnlyARegularFileIsInForceAlsoAtTheEndOfALink) {
  const std::filesystem::path target = dir / "elsewhere.desktop";
  testing::write_file(target, "[Desktop Entry]\nName=x\nExec=x\n");
  const std::filesystem::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto link_to = [](const std::filesystem::path& to) {
    return [to](const std::filesystem::path& p) { std::filesystem::create_symlink(to, p); };
  };
  // The reason is empty for an entry in force.
  const struct {
    std::string_view what;
    std::function<void(const std::filesystem::path&)> make;
    std::string_view reason;
  } cases[] = {
      {"link to an entry", link_to(target), ""},
      {"link to a link to an entry", link_to("elsewhere.link"), ""},
      {"FIFO", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
      {"link to a FIFO", link_to(fifo), "is not a regular file"},
      {"link to /dev/null", link_to("/dev/null"), "is not a regular file"},
      {"link to /dev/zero", link_to("/dev/zero"), "is not a regular file"},
      {"link to itself", link_to("net.example.client.gui.desktop"), "is a loop of symbolic links"},
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }, "is not a regular file"},
      {"socket",
       [](const auto& p) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.string().size(), sizeof addr.sun_path);
         std::strcpy(addr.sun_path, p.c_str());
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
         ::close(s);
       },
       "is not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    std::filesystem::create_symlink(target, folder() / "elsewhere.link");
    c.make(entry());
    bool on = !c.reason.empty();
    std::string ignored;
    std::optional<std::string> err;
    ASSERT_TRUE(returns_without_waiting([&] { err = autostart.is_enabled(on, &ignored); }, {entry(), fifo}));
    EXPECT_FALSE(err) << *err;
    EXPECT_EQ(on, c.reason.empty());
    EXPECT_EQ(ignored, c.reason.empty() ? ""
                                        : entry().string() + " " + std::string(c.reason) +
                                              "; the entry counts as not in force");
    if (c.what == "folder") continue;  // enable refuses to replace a folder (below)
    // Enabling replaces whatever was there with the entry; a link's target is untouched.
    ASSERT_TRUE(returns_without_waiting([&] { err = autostart.enable(); }, {entry()}));
    EXPECT_FALSE(err) << *err;
    EXPECT_TRUE(enabled());
    EXPECT_EQ(read_text(target), "[Desktop Entry]\nName=x\nExec=x\n");
  }
}

TEST_F(AutostartTest, EnableNeverWaitsOnWhatIsAtItsTemporaryFile) {
  std::filesystem::create_directories(folder());
  const std::filesystem::path tmp = folder() / "net.example.client.gui.desktop.tmp";
  ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0);
  std::optional<std::string> err;
  ASSERT_TRUE(returns_without_waiting([&] { err = autostart.enable(); }, {tmp}));
  EXPECT_FALSE(err) << *err;
  EXPECT_EQ(read_text(entry()), autostart.entry_text());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(tmp)));

  // Nor writes through a link there.
  const std::filesystem::path outside = dir / "outside";
  testing::write_file(outside, "kept");
  std::filesystem::create_symlink(outside, tmp);
  ASSERT_FALSE(autostart.enable());
  EXPECT_EQ(read_text(outside), "kept");
}

TEST_F(AutostartTest, OnlyTheStartOfALargeEntryIsRead) {
  std::filesystem::create_directories(folder());
  // A mark past the first 64 KiB is not seen.
  std::string text = "[Desktop Entry]\n";
  while (text.size() < 64 * 1024) text += "# padding padding padding padding padding padding\n";
  testing::write_file(entry(), text + "Hidden=true\n");
  EXPECT_TRUE(enabled());
  testing::write_file(entry(), "[Desktop Entry]\nHidden=true\n" + text);
  EXPECT_FALSE(enabled());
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
