// The remote calls' log lines, as the process logger writes them: run in a
// forked child whose standard error goes to a file.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include <boost/asio/thread_pool.hpp>

#include "api/api_error.hpp"
#include "api/gateway_connect.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "qorvane/common/log.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api {
namespace {

// Runs `body` in a child with QORVANE_LOG=debug; returns its standard error.
template <class F>
std::string child_log(const testing::TempDir& dir, F body) {
  const auto path = dir / "stderr.log";
  // Forking keeps the redirect of descriptor 2, the setenv and the logger's setup in the child.
  // The parent's standard error and environment stay as they were.
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child's standard error is replaced by this file. The parent reads it only after waitpid,
    // when the child has written all it will.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::setenv("QORVANE_LOG", "debug", 1);
    // The level is set in the environment before init_logging runs.
    log::init_logging("clientd");
    // rc starts at 1, so a body that throws exits with status 1 and the parent's check reports it.
    int rc = 1;
    try {
      rc = body();
    } catch (...) {
    }
    // _exit skips the flushing a normal exit does, so buffered output is flushed here first;
    // without it, late lines could be missing from the file.
    std::fflush(nullptr);
    ::_exit(rc);
  }
  // The body's early returns (2, 3) show up here as a non-zero exit status and a failed
  // expectation.
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  return testing::read_file(path);
}

// Each expected text appears in the log, in this order.
void expect_in_order(const std::string& log, const std::vector<std::string>& lines) {
  // at moves past each match, so the next text is searched for only after it. E.g. a match of 5
  // characters at 10 sets at to 15.
  std::size_t at = 0;
  for (const std::string& line : lines) {
    const auto found = log.find(line, at);
    // A fatal assertion in this void helper returns from the helper only; the test goes on past
    // it.
    ASSERT_NE(found, std::string::npos) << "missing, or out of order: " << line << "\n--- log ---\n" << log;
    at = found + line.size();
  }
}

TEST(RemoteCallLogLines, WhatEachCallWrites) {
  testing::TempDir dir;
  std::string good;
  // Port 1 on loopback comes first in the list, so the log must show its failed attempt before the
  // fallback to good.
  std::string bad = "https://127.0.0.1:1";
  // The lambda runs in the forked child, so its assignment to good never reaches the parent. The
  // child prints the address instead, and the parent reads it back below.
  const std::string log = child_log(dir, [&]() -> int {
    test::ProviderEnv env;
    good = env.provider->address();
    test::AsyncRunner runner;
    // One thread that pow_solver_on gives login for its proof of work.
    boost::asio::thread_pool search{1};
    auto settings = env.settings;
    settings.addresses = test::addresses({bad, good});
    auto client = runner.run(connect_with_fallback(settings));
    if (!client) return 2;
    (void)runner.run(client->list_gateways(std::nullopt, std::nullopt));
    (void)runner.run(client->list_gateways(std::string("eu \"west\""), std::uint32_t{0}));
    // GetMyIp is scripted to fail once as Unauthenticated with the message "nope".
    env.provider->script("GetMyIp", testing::Script{rpc::Status(rpc::Code::Unauthenticated, "nope"), {}, false, 1});
    (void)runner.run(client->get_my_ip());
    auto tokens = runner.run(client->login("demo@example.net", "demo-password", pow_solver_on(search)));
    if (!tokens) return 3;
    // Refresh fails once as NotFound with an empty message; the expected line then has a status
    // and no message.
    env.provider->script("Refresh", testing::Script{rpc::Status(rpc::Code::NotFound, ""), {}, false, 1});
    (void)runner.run(client->refresh_token(tokens->refresh_token));
    (void)runner.run(client->get_profile("tok\nen"));
    // What must never be logged, written where the parent can find it.
    testing::write_file(dir / "secrets", tokens->access_token + "\n" + tokens->refresh_token + "\n");
    std::fprintf(stderr, "ADDRESS %s\n", good.c_str());
    return 0;
  });
  // rfind takes the last ADDRESS line. substr skips its 8 characters and stops at that line's
  // newline.
  const auto a = log.rfind("ADDRESS ");
  ASSERT_NE(a, std::string::npos) << log;
  good = log.substr(a + 8, log.find('\n', a) - a - 8);
  expect_in_order(log, {
      "Attempting gateway connection: address=" + bad,
      "Connecting to gateway at " + bad,
      "Failed to connect to gateway at " + bad + ": failed to connect to gateway: Failed to connect to gateway",
      "Attempting gateway connection: address=" + good,
      "Connecting to gateway at " + good,
      "Gateway RPC list_gateways started: address=" + good + ", region=None, min_capacity=None",
      "Gateway RPC list_gateways completed: address=" + good + ", elapsed_ms=",
      "Gateway RPC list_gateways started: address=" + good + ", region=Some(\"eu \\\"west\\\"\"), min_capacity=Some(0)",
      "Gateway RPC get_my_ip started: address=" + good,
      "Gateway RPC get_my_ip failed: address=" + good + ", elapsed_ms=",
      ", error=get_my_ip request failed: code: 'The request does not have valid authentication credentials', "
      "message: \"nope\"\n",
      "Gateway RPC login started: address=" + good,
      "Solving PoW (difficulty: 3)...",
      "PoW solved!",
      "Gateway RPC login completed: address=" + good + ", elapsed_ms=",
      "Gateway RPC refresh_token started: address=" + good,
      "Gateway RPC refresh_token failed: address=" + good + ", elapsed_ms=",
      ", status=code: 'Some requested entity was not found'\n",
      "Gateway RPC get_profile started: address=" + good + "\n",
  });
  // The token with a newline is expected to log only its start line, with neither outcome after
  // it.
  EXPECT_EQ(log.find("Gateway RPC get_profile failed"), std::string::npos);
  EXPECT_EQ(log.find("Gateway RPC get_profile completed"), std::string::npos);
  EXPECT_EQ(log.find("demo-password"), std::string::npos);
  // Each line of the file is one token, and none may appear in the log.
  std::istringstream secrets(testing::read_file(dir / "secrets"));
  for (std::string secret; std::getline(secrets, secret);) {
    EXPECT_EQ(log.find(secret), std::string::npos) << "a token reached the log";
  }
}

TEST(RemoteCallLogLines, BackgroundRefreshTick) {
  testing::TempDir dir;
  const std::string log = child_log(dir, [&]() -> int {
    test::ProviderEnv env;
    test::AsyncRunner runner;
    boost::asio::thread_pool files{1};
    auto manager = std::make_shared<auth::AuthManager>(
        env.settings, client_common::AuthStore(dir / "tokens.json", files), &files);
    const auto now = auth::unix_now_secs();
    // The access token expires in 100 s and the refresh token in 10000 s. The expected log has the
    // first check find the access token needing a refresh.
    auto t = env.provider->issue_tokens("demo@example.net", now + 100, now + 10000);
    manager->state = client_common::AuthState{"demo@example.net", {t.access_token, t.refresh_token, t.access_expires_at,
                                                       t.refresh_expires_at}};
    common::CancellationToken shutdown;
    auto done = std::make_shared<std::promise<void>>();
    boost::asio::co_spawn(runner.loop(), auth::run_refresh_task(manager, shutdown, std::chrono::seconds(60)),
                          [done](std::exception_ptr) { done->set_value(); });
    // The child waits for tokens.json to appear before stopping the task, and returns 2 if it
    // never does.
    if (!test::eventually([&] { return std::filesystem::exists(dir / "tokens.json"); })) return 2;
    // Cancelling ends run_refresh_task. Its completion handler sets done, which is waited for up
    // to 30 s, or the child returns 3.
    shutdown.cancel();
    if (done->get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 3;
    return 0;
  });
  // The task's start, one refresh over a fresh gateway connection, and its shutdown, in this
  // order.
  expect_in_order(log, {
      "Starting background token refresh task (checking every 60s)",
      "Access token needs refresh, refreshing...",
      "Refreshing access token...",
      "Attempting gateway connection: address=",
      "Connecting to gateway at ",
      "Gateway RPC refresh_token started: address=",
      "Gateway RPC refresh_token completed: address=",
      "Access token refreshed successfully",
      "Background token refresh successful",
      "Background token refresh task shutting down",
  });
}

}  // namespace
}  // namespace qorvane::clientd::api
