// The password never reaches a log line, whatever the level.

#include <fcntl.h>
#include <unistd.h>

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
  EXPECT_EQ(text.find(password), std::string::npos) << text;
  EXPECT_EQ(text.find("pw-Zq81"), std::string::npos);
  ASSERT_EQ(daemon.service().logins().size(), 2u);
  EXPECT_EQ(daemon.service().logins()[0].password, password);
}

}  // namespace
}  // namespace qorvane::gui::test
