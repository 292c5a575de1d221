// Runs on a pseudo-terminal: the hidden password prompt and the terminal's
// echo put back whatever ends it, and the spinner on standard error.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "cli/output.hpp"
#include "cli/text.hpp"
#include "support/fake_daemon.hpp"

namespace qorvane::cli::test {
namespace {

using namespace std::chrono_literals;

// qorvane_client with a pseudo-terminal as its controlling terminal and all
// three standard streams.
class PtyClient {
 public:
  // With `job_control`, the client runs as a job of its own under a session
  // leader that waits for it, as under a shell, so Ctrl+Z can stop it.
  // `columns`: the terminal's width (0: not set).
  PtyClient(const ClientWorld& world, const std::vector<std::string>& args,
            const std::map<std::string, std::string>& env = {}, bool job_control = false,
            unsigned short columns = 0)
      : world_(world) {
    std::vector<std::string> argv_text{client_binary()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::map<std::string, std::string> extra{{"TERM", "xterm"}};
    for (const auto& [k, v] : env) extra[k] = v;
    std::vector<std::string> env_text = world.environment(extra);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    winsize size{};
    size.ws_row = 24;
    size.ws_col = columns;
    world_.settle();
    pid_ = ::forkpty(&master_, nullptr, nullptr, columns != 0 ? &size : nullptr);
    if (pid_ == 0 && job_control) {
      ::signal(SIGTTOU, SIG_IGN);
      pid_t job = ::fork();
      if (job == 0) {
        ::setpgid(0, 0);
        ::tcsetpgrp(STDIN_FILENO, ::getpid());
        ::signal(SIGTTOU, SIG_DFL);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      ::setpgid(job, job);
      ::tcsetpgrp(STDIN_FILENO, job);
      int status = 0;
      while (::waitpid(job, &status, 0) < 0 && errno == EINTR) {
      }
      ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
    }
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
    // Our own handle on the terminal, to read its mode at any time.
    slave_ = ::open(::ptsname(master_), O_RDWR | O_NOCTTY);
  }

  ~PtyClient() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has been seen; false after `limit`.
  bool read_until(std::string_view text, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // A quiet moment proves nothing: a sanitizer build on a busy machine can be
    // silent for seconds before its prompt, so only the limit ends the wait.
    while (output_.find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > end) return false;
      read_some(100ms);
    }
    return true;
  }

  // Waits until the terminal's echo flag is `on`.
  bool wait_for_echo(bool on, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (echo_on() != on) {
      if (std::chrono::steady_clock::now() > end) return false;
      read_some(10ms);
    }
    return true;
  }

  bool echo_on() const {
    termios t{};
    ::tcgetattr(slave_, &t);
    return (t.c_lflag & ECHO) != 0;
  }

  // Continues the terminal's foreground job.
  void continue_job() { ::kill(-::tcgetpgrp(master_), SIGCONT); }

  void type(std::string_view bytes) { (void)!::write(master_, bytes.data(), bytes.size()); }
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status (128 + signal when killed); reads what is left.
  int wait() {
    int status = 0;
    auto end = std::chrono::steady_clock::now() + 30s;
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      read_some(20ms);
    }
    while (read_some(50ms)) {
    }
    world_.settle();
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& output() const { return output_; }

 private:
  bool read_some(std::chrono::milliseconds wait) {
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(master_, buf, sizeof(buf));
    if (n <= 0) return false;
    output_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  const ClientWorld& world_;
  pid_t pid_ = -1;
  int master_ = -1;
  int slave_ = -1;
  bool exited_ = false;
  std::string output_;
};

class TerminalRun : public ::testing::Test {
 protected:
  void SetUp() override { world.serve(daemon); }
  std::shared_ptr<FakeClientService> daemon = std::make_shared<FakeClientService>();
  ClientWorld world;
};

TEST_F(TerminalRun, PasswordIsReadHiddenAndSent) {
  daemon->login_answer = v1::LoginResponse{0, 0};
  PtyClient client(world, {"account", "login", "-u", "a@b.example"});
  ASSERT_TRUE(client.read_until("Password")) << client.output();
  ASSERT_TRUE(client.wait_for_echo(false));
  client.type(" s3cret \x15 pa ss\n");
  EXPECT_EQ(client.wait(), 0) << client.output();
  EXPECT_TRUE(client.echo_on());
  EXPECT_EQ(client.output().find("s3cret"), std::string::npos) << client.output();
  EXPECT_NE(client.output().find("Login successful!"), std::string::npos);
  auto logins = daemon->logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0], (v1::LoginRequest{"a@b.example", " pa ss"}));
}

TEST_F(TerminalRun, EchoComesBackWhateverEndsThePrompt) {
  const struct {
    const char* what;
    std::string keys;  // typed at the prompt
    int sig;           // or sent to the client
    int exit_status;
    const char* line;  // in the output afterwards
  } cases[] = {
      {"end of input", "\x04", 0, 1, "unexpected end of file"},
      {"Ctrl+C", "\x03", 0, 128 + SIGINT, nullptr},
      {"SIGTERM", "", SIGTERM, 128 + SIGTERM, nullptr},
      {"SIGHUP", "", SIGHUP, 128 + SIGHUP, nullptr},
  };
  for (const auto& c : cases) {
    PtyClient client(world, {"account", "login", "-u", "a@b.example"});
    ASSERT_TRUE(client.read_until("Password")) << c.what << client.output();
    ASSERT_TRUE(client.wait_for_echo(false)) << c.what;
    if (!c.keys.empty()) client.type(c.keys);
    if (c.sig != 0) client.signal(c.sig);
    EXPECT_EQ(client.wait(), c.exit_status) << c.what << client.output();
    EXPECT_TRUE(client.echo_on()) << c.what;
    if (c.line != nullptr) {
      EXPECT_NE(client.output().find(c.line), std::string::npos) << c.what << client.output();
    }
  }
  EXPECT_TRUE(daemon->logins().empty());
}

TEST_F(TerminalRun, CtrlZStopsWithEchoOnAndHidesAgainOnContinue) {
  PtyClient client(world, {"account", "login", "-u", "a@b.example"}, {}, true);
  ASSERT_TRUE(client.read_until("Password")) << client.output();
  ASSERT_TRUE(client.wait_for_echo(false));
  client.type("\x1a");
  EXPECT_TRUE(client.wait_for_echo(true));  // stopped, the terminal as it was
  client.continue_job();
  ASSERT_TRUE(client.wait_for_echo(false));
  client.type("after-stop\n");
  EXPECT_EQ(client.wait(), 0) << client.output();
  EXPECT_TRUE(client.echo_on());
  auto logins = daemon->logins();
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].password, "after-stop");
}

TEST_F(TerminalRun, SpinnerDrawsOnATerminalOnly) {
  daemon->delay = 400ms;
  daemon->servers_answer = v1::ListServersResponse{};
  const struct {
    std::map<std::string, std::string> env;
    std::string frame;  // expected first drawing; empty: none at all
  } cases[] = {
      {{}, "\r\x1b[2K\x1b[36m⠋\x1b[0m Fetching server list..."},
      {{{"CLICOLOR", "0"}}, "\r\x1b[2K⠋ Fetching server list..."},
      {{{"NO_COLOR", ""}}, ""},
      {{{"TERM", "dumb"}}, ""},
  };
  for (const auto& c : cases) {
    PtyClient client(world, {"servers"}, c.env);
    EXPECT_EQ(client.wait(), 0);
    const std::string& out = client.output();
    const std::string done = "\x1b[32m✓\x1b[39m Found 0 servers";
    std::size_t line = out.find(done);
    ASSERT_NE(line, std::string::npos) << out;
    if (c.frame.empty()) {
      EXPECT_EQ(out.find("Fetching"), std::string::npos) << out;
    } else {
      std::size_t first = out.find(c.frame);
      ASSERT_NE(first, std::string::npos) << out;
      // The next frame follows while the daemon waits, and the line is
      // cleared before the marker line takes its place.
      EXPECT_NE(out.find("⠙"), std::string::npos) << out;
      EXPECT_EQ(out.rfind("\r\x1b[2K", line), line - 5) << out;
      EXPECT_LT(first, line);
    }
  }
}

TEST_F(TerminalRun, SpinnerLineFitsTheTerminalsWidth) {
  daemon->delay = 400ms;
  const std::string id(120, 'x');
  for (unsigned short columns : {40, 80}) {
    PtyClient client(world, {"connect", id}, {}, false, columns);
    EXPECT_EQ(client.wait(), 0) << client.output();
    // Every drawing starts with the clearing of the line; each must fit one row.
    const std::string& out = client.output();
    const std::string clear = "\r\x1b[2K";
    int drawings = 0;
    for (std::size_t at = out.find(clear); at != std::string::npos;) {
      std::size_t next = out.find(clear, at + clear.size());
      std::string drawing = out.substr(at + clear.size(), next == std::string::npos ? std::string::npos : next - at - clear.size());
      if (drawing.find("Connecting to x") != std::string::npos) {
        ++drawings;
        EXPECT_LE(display_width(strip_ansi(drawing)), columns) << drawing;
      }
      at = next;
    }
    EXPECT_GE(drawings, 2) << out;
  }
}

}  // namespace
}  // namespace qorvane::cli::test
