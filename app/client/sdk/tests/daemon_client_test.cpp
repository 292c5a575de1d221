// Opening the daemon's pipe: the failure texts, where the pipe path comes
// from, calls over an opened client, the check of the serving process, and
// the desktop program's error record.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "qorvane/rpc/server.hpp"
#include "qorvane/rpc/unix_socket.hpp"
#include "qorvane/sdk/daemon_client.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "test_handler.hpp"

namespace qorvane::sdk {
namespace {

namespace asio = boost::asio;
namespace v1 = client::v1;
using testing::ScopedEnv;
using testing::TempDir;

sockaddr_un unix_address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  return addr;
}

// A Unix socket bound at `path` (-1 on failure); listening with `backlog`
// unless that is negative (a socket file nobody listens on).
int bound_socket(const std::string& path, int backlog, int type = SOCK_STREAM | SOCK_CLOEXEC) {
  const int fd = ::socket(AF_UNIX, type, 0);
  if (fd < 0) return -1;
  const sockaddr_un addr = unix_address(path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0 || (backlog >= 0 && ::listen(fd, backlog) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

template <class T>
asio::awaitable<std::optional<T>> optional_of(asio::awaitable<T> task) {
  co_return co_await std::move(task);
}

// Runs `task` to its end on `ioc` (results without a default value travel in an optional).
template <class T>
T run(asio::io_context& ioc, asio::awaitable<T> task) {
  auto fut = asio::co_spawn(ioc, optional_of(std::move(task)), asio::use_future);
  ioc.restart();
  // An open connection keeps the context busy: run until the task is done.
  while (fut.wait_for(std::chrono::seconds(0)) != std::future_status::ready) ioc.run_one();
  return std::move(*fut.get());
}

// Program data, user folder and pipe folder in a temporary folder.
class DaemonConnection : public ::testing::Test {
 protected:
  DaemonConnection()
      : programdata_("PROGRAMDATA", (dir_ / "programdata").string()),
        appdata_("APPDATA", (dir_ / "appdata").string()),
        pipes_("QORVANE_PIPE_DIR", (dir_ / "pipe").string()),
        socket_env_("QORVANE_CLIENT__SOCKET_PATH", std::nullopt) {
    std::filesystem::create_directories(dir_ / "pipe" / "qorvane");
  }

  void write_config(std::string_view toml) { dir_.write("programdata/qorvane/client.toml", toml); }

  // Serves the stubs' test handler on `socket` from a thread of its own.
  void serve(const std::filesystem::path& socket) {
    auto listener = rpc::UnixListener::bind(server_ioc_.get_executor(), socket.string());
    ASSERT_TRUE(listener.ok());
    listener_ = std::move(listener).value();
    server_ = std::make_unique<rpc::Server>(
        server_ioc_.get_executor(),
        std::make_shared<v1::ClientServiceServer>(std::make_shared<v1::test::TestClientService>()));
    asio::co_spawn(server_ioc_, server_->serve(*listener_), asio::detached);
    server_thread_ = std::thread([this] { server_ioc_.run(); });
  }

  void stop_server() {
    if (!server_) return;
    // A graceful stop: open connections are closed, then the context runs out of work.
    server_->stop();
    asio::post(server_ioc_, [this] { listener_->close(); });
    server_thread_.join();
    server_.reset();
  }

  ~DaemonConnection() override { stop_server(); }

  // One Status call over `c`.
  rpc::UnaryResult<v1::StatusResponse> status_of(v1::ClientServiceClient& c) {
    return run(ioc_, [&]() -> asio::awaitable<rpc::UnaryResult<v1::StatusResponse>> {
      v1::StatusRequest request;
      co_return co_await c.status(request);
    }());
  }

  TempDir dir_;
  ScopedEnv programdata_, appdata_, pipes_, socket_env_;
  asio::io_context ioc_;
  asio::io_context server_ioc_;
  std::unique_ptr<rpc::UnixListener> listener_;
  std::unique_ptr<rpc::Server> server_;
  std::thread server_thread_;
};

TEST_F(DaemonConnection, FailureTexts) {
  const struct {
    std::string config;
    std::string message;
    bool connect_failure;
  } cases[] = {
      {"", R"(Failed to connect to daemon at \\.\pipe\qorvane\clientd: transport error)", true},
      {"socket_path = ''\n", "Failed to connect to daemon at : transport error", true},
      {"socket_path = '\\\\.\\pipe\\other'\n", R"(Failed to connect to daemon at \\.\pipe\other: transport error)", true},
      {"socket_path = '/tmp/not-a-pipe-name'\n", "Failed to connect to daemon at /tmp/not-a-pipe-name: transport error",
       true},
  };
  for (const auto& c : cases) {
    write_config(c.config);
    auto started = std::chrono::steady_clock::now();
    auto client = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().message(), c.message);
    EXPECT_FALSE(client.error().has_source());
    EXPECT_NE(client.error().find<DaemonConnectFailure>(), nullptr);
    // Nothing waits for a daemon to turn up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    auto app = run(ioc_, open_daemon_client());
    ASSERT_FALSE(app.ok());
    EXPECT_EQ(app.error(), (AppError{ErrorCode::daemon_unavailable, c.message}));
  }

  // The loader's error comes back unchanged.
  write_config("socket_path = [1]\n");
  auto bad = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().find<DaemonConnectFailure>(), nullptr);
  EXPECT_NE(bad.error().message().find("socket_path"), std::string::npos);
  auto app = run(ioc_, open_daemon_client());
  ASSERT_FALSE(app.ok());
  EXPECT_EQ(app.error().code, ErrorCode::daemon_unavailable);
  EXPECT_EQ(app.error().message, bad.error().message());

  // A skipped system file leaves the default pipe.
  common::config::ConfigArgs skip;
  skip.skip_system_config = true;
  auto skipped = run(ioc_, connect_daemon(skip));
  ASSERT_FALSE(skipped.ok());
  EXPECT_EQ(skipped.error().message(), R"(Failed to connect to daemon at \\.\pipe\qorvane\clientd: transport error)");
}

TEST_F(DaemonConnection, CallsOverTheOpenedPipeAndAfterTheDaemonLeft) {
  serve(dir_ / "pipe" / "qorvane" / "clientd");
  auto client = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  v1::ClientServiceClient c = client.value();
  auto status = status_of(c);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status.value().message.version, "0.2.0");

  // The environment names the pipe too.
  ScopedEnv elsewhere("QORVANE_CLIENT__SOCKET_PATH", R"(\\.\pipe\qorvane\clientd)");
  write_config("socket_path = '\\\\.\\pipe\\other'\n");
  EXPECT_TRUE(run(ioc_, connect_daemon(common::config::ConfigArgs{})).ok());

  stop_server();
  auto after = status_of(c);
  ASSERT_FALSE(after.ok());
  EXPECT_NE(after.error().code(), rpc::Code::Ok);
}

// A pipe whose queue of waiting clients is full is tried again until the
// deadline and only then reported; a socket nobody listens on is reported at once.
TEST_F(DaemonConnection, AFullQueueIsWaitedForBeforeTheFailure) {
  const std::string socket_path = (dir_ / "pipe" / "qorvane" / "clientd").string();
  const int listener = bound_socket(socket_path, 1);
  ASSERT_GE(listener, 0);
  const sockaddr_un addr = unix_address(socket_path);
  // Clients that are never taken fill the queue.
  std::vector<int> waiting;
  for (;;) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
      EXPECT_EQ(errno, EAGAIN);
      ::close(fd);
      break;
    }
    waiting.push_back(fd);
    ASSERT_LT(waiting.size(), 100u);
  }

  const std::string message = R"(Failed to connect to daemon at \\.\pipe\qorvane\clientd: transport error)";
  auto started = std::chrono::steady_clock::now();
  auto busy = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  const auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().message(), message);
  EXPECT_GE(waited, BUSY_PIPE_WAIT);
  EXPECT_LT(waited, BUSY_PIPE_WAIT + std::chrono::seconds(30));

  // The same socket once nobody listens on it any more.
  ::close(listener);
  started = std::chrono::steady_clock::now();
  auto dead = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  ASSERT_FALSE(dead.ok());
  EXPECT_EQ(dead.error().message(), message);
  EXPECT_LT(std::chrono::steady_clock::now() - started, BUSY_PIPE_WAIT);
  for (int fd : waiting) ::close(fd);
}

// A socket at the pipe's path served by another user must not get anything.
TEST_F(DaemonConnection, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the socket as another user";
  const auto pipe_folder = dir_ / "pipe" / "qorvane";
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::all);
  std::filesystem::permissions(dir_ / "pipe", std::filesystem::perms::all);
  std::filesystem::permissions(pipe_folder, std::filesystem::perms::all);
  const std::string socket_path = (pipe_folder / "clientd").string();

  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The squatter: listen as "nobody", count what the client sends.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    int fd = bound_socket(socket_path, 4, SOCK_STREAM);
    if (fd < 0) ::_exit(3);
    char one = 1;
    (void)!::write(ready[1], &one, 1);
    int conn = ::accept(fd, nullptr, nullptr);
    long total = 0;
    char buf[512];
    for (;;) {
      ssize_t n = ::read(conn, buf, sizeof(buf));
      if (n <= 0) break;
      total += n;
    }
    (void)!::write(report[1], &total, sizeof(total));
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(report[1]);
  char one = 0;
  ASSERT_EQ(::read(ready[0], &one, 1), 1);

  auto client = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().message(), R"(Failed to connect to daemon at \\.\pipe\qorvane\clientd: transport error)");

  long received = -1;
  EXPECT_EQ(::read(report[0], &received, sizeof(received)), static_cast<ssize_t>(sizeof(received)));
  EXPECT_EQ(received, 0);
  int wstatus = 0;
  ::waitpid(child, &wstatus, 0);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0);
  ::close(ready[0]);
  ::close(report[0]);
}

// An administrator tries the administrators' pipe beside the configured one
// first; everyone else the configured pipe only.
TEST(DaemonPipes, AnAdministratorTriesItsOwnPipeFirst) {
  const struct {
    std::string configured;
    bool administrator;
    std::vector<std::string> pipes;
  } cases[] = {
      {R"(\\.\pipe\qorvane\clientd)", true, {R"(\\.\pipe\qorvane\clientd.admin)", R"(\\.\pipe\qorvane\clientd)"}},
      {R"(\\.\pipe\qorvane\clientd)", false, {R"(\\.\pipe\qorvane\clientd)"}},
      {R"(\\.\pipe\other)", true, {R"(\\.\pipe\other.admin)", R"(\\.\pipe\other)"}},
      {"", true, {".admin", ""}},
      {"", false, {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(daemon_pipes(c.configured, c.administrator), c.pipes) << c.configured << " " << c.administrator;
  }
}

// Root reaches a daemon that serves only the administrators' pipe.
TEST_F(DaemonConnection, RootTakesTheAdministratorsPipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrators' pipe is taken by root";
  serve(dir_ / "pipe" / "qorvane" / "clientd.admin");
  auto client = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
  ASSERT_TRUE(client.ok()) << client.error().message();
  v1::ClientServiceClient c = client.value();
  auto status = status_of(c);
  EXPECT_TRUE(status.ok());
}

// An administrators' pipe that does not answer is passed over for the public one.
TEST_F(DaemonConnection, AnAdministratorsPipeThatDoesNotAnswerIsPassedOver) {
  const auto admin = dir_ / "pipe" / "qorvane" / "clientd.admin";
  serve(dir_ / "pipe" / "qorvane" / "clientd");
  // Nobody listens on the socket at the administrators' path.
  const int stale = bound_socket(admin.string(), -1);
  ASSERT_GE(stale, 0);
  ::close(stale);
  for (int round = 0; round < 2; ++round) {
    auto client = run(ioc_, connect_daemon(common::config::ConfigArgs{}));
    ASSERT_TRUE(client.ok()) << client.error().message();
    v1::ClientServiceClient c = client.value();
    auto status = status_of(c);
    EXPECT_TRUE(status.ok()) << round;
    // Then a file that is no socket at all.
    std::filesystem::remove(admin);
    dir_.write("pipe/qorvane/clientd.admin", "not a socket");
  }
}

// Root's client gives the administrators' pipe a short while for the
// daemon's first answer, then takes the public pipe: behind the
// administrators' path a listener that never takes its client, one that
// takes it and stays silent, and one that answers garbage.
TEST_F(DaemonConnection, AnAdministratorsPipeThatDoesNotAnswerInTimeIsPassedOver) {
  if (::geteuid() != 0) GTEST_SKIP() << "the administrators' pipe is tried by root";
  const auto admin = dir_ / "pipe" / "qorvane" / "clientd.admin";
  serve(dir_ / "pipe" / "qorvane" / "clientd");
  enum class Server { never_accepts, silent, garbage };
  for (const Server kind : {Server::never_accepts, Server::silent, Server::garbage}) {
    std::filesystem::remove(admin);
    const int listener = bound_socket(admin.string(), 16);
    ASSERT_GE(listener, 0);
    std::vector<int> taken;
    std::atomic<bool> done{false};
    std::thread server([&] {
      while (!done && kind != Server::never_accepts) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (kind == Server::garbage) {
          constexpr char kGarbage[] = "HTTP/1.1 400 Bad Request\r\n\r\n";
          (void)!::write(fd, kGarbage, sizeof(kGarbage) - 1);
        }
        taken.push_back(fd);
      }
    });
    // Bounded: a client that waits on the administrators' pipe for good
    // would otherwise hang the test.
    auto answered = asio::co_spawn(ioc_, [&]() -> asio::awaitable<bool> {
      auto client = co_await connect_daemon(common::config::ConfigArgs{});
      if (!client.ok()) co_return false;
      v1::StatusRequest request;
      auto reply = co_await client.value().status(request);
      co_return reply.ok();
    }(), asio::use_future);
    ioc_.restart();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < until) {
      ioc_.run_one_for(std::chrono::milliseconds(20));
    }
    const bool ready = answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(ready && answered.get()) << static_cast<int>(kind);
    done = true;
    server.join();
    for (int fd : taken) ::close(fd);
    ::close(listener);
    if (!ready) {
      ioc_.stop();  // the client gives up with its context
      break;
    }
  }
}

TEST(AppErrorRecord, StatusCodesAndJson) {
  const struct {
    rpc::Code code;
    ErrorCode expected;
  } cases[] = {
      {rpc::Code::InvalidArgument, ErrorCode::invalid_argument},
      {rpc::Code::FailedPrecondition, ErrorCode::failed_precondition},
      {rpc::Code::Unavailable, ErrorCode::daemon_unavailable},
      {rpc::Code::Unauthenticated, ErrorCode::unauthenticated},
      {rpc::Code::Unknown, ErrorCode::internal},
      {rpc::Code::Unimplemented, ErrorCode::internal},
      {rpc::Code::Internal, ErrorCode::internal},
      {rpc::Code::Cancelled, ErrorCode::internal},
      {rpc::Code::DataLoss, ErrorCode::internal},
      {rpc::Code::OutOfRange, ErrorCode::internal},
  };
  for (const auto& c : cases) {
    AppError e = status_to_app_error(rpc::Status(c.code, "Service was not ready: x"));
    EXPECT_EQ(e.code, c.expected) << static_cast<int>(c.code);
    EXPECT_EQ(e.message, "Service was not ready: x");
  }
  EXPECT_EQ(to_json_text(status_to_app_error(rpc::Status(rpc::Code::Internal, ""))),
            R"({"code":"internal","message":""})");
  EXPECT_EQ(to_json_text(AppError{ErrorCode::daemon_unavailable, "Failed to connect to daemon at \\\\.\\pipe\\x: \"q\""}),
            R"({"code":"daemon_unavailable","message":"Failed to connect to daemon at \\\\.\\pipe\\x: \"q\""})");
  const struct {
    ErrorCode code;
    const char* text;
  } names[] = {{ErrorCode::daemon_unavailable, "daemon_unavailable"},
               {ErrorCode::unauthenticated, "unauthenticated"},
               {ErrorCode::invalid_argument, "invalid_argument"},
               {ErrorCode::failed_precondition, "failed_precondition"},
               {ErrorCode::internal, "internal"}};
  for (const auto& n : names) EXPECT_EQ(nlohmann::json(n.code), n.text);
}

}  // namespace
}  // namespace qorvane::sdk
