// Ctrl+C handling, with real SIGINTs sent to forked children.

#include "qorvane/common/shutdown.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <string>

#include "log_subprocess.hpp"
#include "qorvane/common/log.hpp"

namespace {

namespace asio = boost::asio;
using qorvane::common::CancellationToken;
using qorvane::common::ShutdownCoordinator;
using qorvane::test::count_of;
using qorvane::test::exited_with;
using qorvane::test::killed_by;
using qorvane::test::Subprocess;

const std::string kReceived = "\x1b[90mcommon::shutdown\x1b[39m] Received Ctrl+C, initiating graceful shutdown\n";
const std::string kTriggering = "\x1b[90mcommon::shutdown\x1b[39m] Shutdown coordinator triggering cancellation\n";

void init_child_logging() {
  ::unsetenv("QORVANE_LOG");
  qorvane::log::init_logging("clientd");
}

TEST(ShutdownCoordinator, TokensAreChildrenOfOneRoot) {
  ShutdownCoordinator coordinator;
  CancellationToken a = coordinator.token();
  CancellationToken b = coordinator.token();
  EXPECT_FALSE(a.is_cancelled());
  a.cancel();  // a holder cancelling its own token touches nobody else
  EXPECT_FALSE(b.is_cancelled());
  EXPECT_FALSE(coordinator.token().is_cancelled());
}

TEST(ShutdownCoordinator, OneCtrlCWhileServingCancelsEveryChildAndEndsCleanly) {
  auto child = Subprocess::start([](Subprocess::Ready& ready) {
    init_child_logging();
    asio::io_context io;
    ShutdownCoordinator coordinator;
    CancellationToken server = coordinator.token();
    CancellationToken refresh = coordinator.token();
    bool refresh_stopped = false;
    bool shutdown_done = false;

    // A long-lived task that stops through its token.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await refresh.cancelled();
          refresh_stopped = true;
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await coordinator.wait_for_shutdown();
          shutdown_done = true;
        },
        asio::detached);
    // Runs after the wait has registered its listener (it starts first and suspends).
    asio::post(io, [&] { ready.signal(); });
    io.run();

    if (!shutdown_done || !refresh_stopped) return 1;
    if (!server.is_cancelled() || !coordinator.token().is_cancelled()) return 2;
    return 0;
  });
  ASSERT_TRUE(child.wait_ready());
  child.send(SIGINT);
  const int status = child.wait();
  const std::string err = child.stderr_text();
  EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << err;
  EXPECT_EQ(count_of(err, kReceived), 1) << err;
  EXPECT_EQ(count_of(err, kTriggering), 1) << err;
  EXPECT_LT(err.find(kReceived), err.find(kTriggering));
  EXPECT_NE(err.find("\x1b[32mINFO\x1b[39m \x1b[90mclientd\x1b[39m " + kReceived), std::string::npos) << err;
}

TEST(ShutdownCoordinator, SecondCtrlCEndsTheProcessAtOnce) {
  auto child = Subprocess::start([](Subprocess::Ready& ready) {
    init_child_logging();
    asio::io_context io;
    ShutdownCoordinator coordinator;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await coordinator.wait_for_shutdown();
          // Winding down, no listener any more.
          ready.signal();
          for (;;) ::pause();
        },
        asio::detached);
    asio::post(io, [&] { ready.signal(); });
    io.run();
    return 3;
  });
  ASSERT_TRUE(child.wait_ready());
  child.send(SIGINT);
  ASSERT_TRUE(child.wait_ready());
  child.send(SIGINT);
  EXPECT_TRUE(killed_by(child.wait(), SIGINT));
  const std::string err = child.stderr_text();
  EXPECT_EQ(count_of(err, kReceived), 1) << err;
  EXPECT_EQ(count_of(err, kTriggering), 1) << err;
}

TEST(ShutdownCoordinator, CtrlCBeforeTheWaitEndsTheProcessWithoutLines) {
  auto child = Subprocess::start([](Subprocess::Ready& ready) {
    init_child_logging();
    ShutdownCoordinator coordinator;
    CancellationToken token = coordinator.token();
    ready.signal();  // still starting up: nobody waits for Ctrl+C
    for (;;) ::pause();
    return 3;
  });
  ASSERT_TRUE(child.wait_ready());
  child.send(SIGINT);
  EXPECT_TRUE(killed_by(child.wait(), SIGINT));
  EXPECT_EQ(child.stderr_text(), "");
}

TEST(ShutdownCoordinator, WaitForCtrlCCompletesOnEachCtrlC) {
  auto child = Subprocess::start([](Subprocess::Ready& ready) {
    init_child_logging();
    asio::io_context io;
    int received = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < 2; ++i) {
            // Registered at the wait's first step; signal readiness after it.
            asio::post(io, [&] { ready.signal(); });
            co_await ShutdownCoordinator::wait_for_ctrl_c();
            ++received;
          }
        },
        asio::detached);
    io.run();
    return received == 2 ? 0 : 1;
  });
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(child.wait_ready());
    child.send(SIGINT);
  }
  const int status = child.wait();
  const std::string err = child.stderr_text();
  EXPECT_TRUE(exited_with(status, 0)) << status << "\n" << err;
  EXPECT_EQ(count_of(err, kReceived), 2) << err;
  EXPECT_EQ(count_of(err, kTriggering), 0) << err;
}

TEST(ShutdownCoordinator, ListenerThatCannotBeRegisteredIsFatal) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer runtimes need descriptors of their own for their checks.
  GTEST_SKIP() << "not meaningful with every descriptor used up under a sanitizer";
#endif
  auto child = Subprocess::start([](Subprocess::Ready&) {
    init_child_logging();
    asio::io_context io;
    ShutdownCoordinator coordinator;
    CancellationToken token = coordinator.token();
    // Use up every descriptor the process may open.
    rlimit lim{64, 64};
    ::setrlimit(RLIMIT_NOFILE, &lim);
    while (::dup(STDIN_FILENO) >= 0) {
    }
    asio::co_spawn(io, coordinator.wait_for_shutdown(), asio::detached);
    io.run();
    return token.is_cancelled() ? 1 : 2;
  });
  const int status = child.wait();
  const std::string err = child.stderr_text();
  EXPECT_TRUE(exited_with(status, 101)) << status << "\n" << err;
  EXPECT_NE(err.find("Failed to install Ctrl+C handler: Too many open files"), std::string::npos) << err;
  EXPECT_EQ(count_of(err, "Shutdown coordinator"), 0) << err;
}

}  // namespace
