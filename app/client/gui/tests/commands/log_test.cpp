// The password never reaches a log line, whatever the level.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qorvane/common/log.hpp"
#include "support/fake_daemon.hpp"
#include "support/invoke.hpp"

namespace qorvane::gui::test {
namespace {

// Standard error goes to a file while the object lives.
class CapturedStderr {
 public:
  explicit CapturedStderr(std::filesystem::path path) : path_(std::move(path)) {
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~CapturedStderr() { restore(); }
  std::string text() {
    restore();
    return testing::read_file(path_);
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  std::filesystem::path path_;
  int saved_ = -1;
};

std::vector<std::string> lines_with(const std::string& text, std::string_view part) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(LoginLogging, ThePasswordIsInNoLineAtTraceLevel) {
  const std::string password = "pw-Zq81-unique-secret";
  FakeDaemon daemon;
  testing::ScopedEnv level("QORVANE_LOG", "trace");
  testing::ScopedEnv colour("NO_COLOR", "1");
  log::init_logging("client-gui");
  daemon.serve();
  CapturedStderr captured(daemon.dir() / "stderr");
  {
    CommandLayer layer;
    daemon.service().answer([](FakeService::Answers& a) { a.login = v1::LoginResponse{5, 6}; });
    EXPECT_TRUE(invoke(layer, "login", R"({"username":" demo ","password":")" + password + "\"}").ok);
    daemon.service().answer(
        [](FakeService::Answers& a) { a.login = rpc::Status(rpc::Code::Unauthenticated, "Login failed: wrong"); });
    EXPECT_FALSE(invoke(layer, "login", R"({"username":"demo","password":")" + password + "\"}").ok);
    daemon.stop();
    EXPECT_FALSE(invoke(layer, "login", R"({"username":"demo","password":")" + password + "\"}").ok);
  }
  const std::string text = captured.text();
  // Logging was on: the configuration loader and the pipe had their say.
  EXPECT_NE(text.find("DEBUG"), std::string::npos) << text;
  // Three commands, three loads of the configuration: the missing user file,
  // the normal case, is said once at info, then only at debug, never as a warning.
  const auto lines = lines_with(text, "User configuration file");
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("DEBUG"), std::string::npos) << lines[2];
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-Zq81"), std::string::npos);
  ASSERT_EQ(daemon.service().logins().size(), 2u);
  EXPECT_EQ(daemon.service().logins()[0].password, password);
}

// In a child of its own (the process logger is installed once per process):
// get_autostart three times with a pipe where the entry should be.
TEST(AutostartLogging, AnEntryThatIsNoFileIsReportedOnceAtWarn) {
  testing::TempDir dir;
  const auto entry = dir / "config" / "autostart" / (kApp.application_id + ".desktop");
  std::filesystem::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  const auto err_file = dir / "stderr";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);  // a wait on the pipe would otherwise hang the test
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    ::setenv("QORVANE_LOG", "debug", 1);
    ::setenv("NO_COLOR", "1", 1);
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    // The logger of this test process, when another test has installed it, writes here too.
    if (!log::max_level_allows(log::Level::Error)) log::init_logging("client-gui");
    int failures = 0;
    {
      CommandLayer layer;
      for (int i = 0; i < 3; ++i) {
        const Reply r = invoke(layer, "get_autostart");
        if (!r.ok || r.json != "false") ++failures;
      }
    }
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string text = testing::read_file(err_file);
  ASSERT_TRUE(WIFEXITED(status)) << "the child was ended by signal " << WTERMSIG(status) << "\n" << text;
  EXPECT_EQ(WEXITSTATUS(status), 0) << text;
  const auto lines = lines_with(text, entry.string() + " is not a regular file");
  ASSERT_EQ(lines.size(), 3u) << text;
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("DEBUG"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("DEBUG"), std::string::npos) << lines[2];
}

}  // namespace
}  // namespace qorvane::gui::test
