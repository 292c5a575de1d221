/*
 * Tests CtrlCListener, which takes SIGINT and SIGTERM alike while at least one listener is
 * registered. A raised signal makes every registered listener's descriptor readable, and consume()
 * reports and clears what is pending on that one listener. Releasing the last listener puts back
 * whatever disposition the signal had before the first registration. Each test expects the signals
 * to start at SIG_DFL, so each one must leave them restored.
 */
#include "qorvane/platform/console.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using qorvane::platform::CtrlCListener;

// gtest's ASSERT macros need a void function, so a failed registration here aborts the whole test
// binary instead.
CtrlCListener must_register() {
  std::error_code ec;
  auto listener = CtrlCListener::register_listener(ec);
  EXPECT_FALSE(ec) << ec.message();
  if (!listener) std::abort();
  return std::move(*listener);
}

// Reads the disposition without changing it: with a null new action, sigaction only fills in the
// old one.
void (*current_handler(int sig))(int) {
  struct sigaction sa {};
  ::sigaction(sig, nullptr, &sa);
  return sa.sa_handler;
}

void (*current_sigint_handler())(int) { return current_handler(SIGINT); }

// A zero timeout makes poll return at once, so this checks for a pending event without waiting for
// one.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN);
}

// Ctrl+C, and SIGTERM, the service stop of this platform, taken alike.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};

TEST(CtrlCListener, EachStopSignalWakesEveryListenerWhileRegistered) {
  for (const int sig : kStopSignals) {
    SCOPED_TRACE(strsignal(sig));
    ASSERT_EQ(current_handler(sig), SIG_DFL);
    {
      CtrlCListener a = must_register();
      CtrlCListener b = must_register();
      EXPECT_NE(current_handler(sig), SIG_DFL);
      // Nothing has been raised yet, so there is nothing to consume and the descriptor stays
      // unreadable.
      EXPECT_FALSE(a.consume());
      EXPECT_FALSE(readable(a.fd()));

      ::raise(sig);  // taken by the listeners, the process goes on
      EXPECT_TRUE(readable(a.fd()));
      EXPECT_TRUE(a.consume());
      EXPECT_FALSE(a.consume());
      // The same signal also reached the second listener, which keeps its own pending state.
      EXPECT_TRUE(b.consume());

      ::raise(sig);
      ::raise(sig);
      EXPECT_TRUE(a.consume());  // one call takes every pending event
      EXPECT_FALSE(a.consume());
    }
    // The last release gives the signal back its default disposition.
    EXPECT_EQ(current_handler(sig), SIG_DFL);
  }
}

TEST(CtrlCListener, ReleaseRestoresTheEarlierDisposition) {
  for (const int sig : kStopSignals) {
    SCOPED_TRACE(strsignal(sig));
    // A captureless lambda is needed so it converts to a plain sa_handler, so the counter is
    // static and is reset for each signal.
    static int calls = 0;
    calls = 0;
    struct sigaction mine {};
    mine.sa_handler = [](int) { ++calls; };
    sigemptyset(&mine.sa_mask);
    struct sigaction before {};
    ASSERT_EQ(::sigaction(sig, &mine, &before), 0);
    {
      std::optional<CtrlCListener> listener = must_register();
      CtrlCListener moved = std::move(*listener);
      listener.reset();  // a moved-from listener releases nothing
      ::raise(sig);
      EXPECT_TRUE(moved.consume());
      // While a listener is registered, the earlier handler is not called at all.
      EXPECT_EQ(calls, 0);
    }
    ::raise(sig);
    // After the release, the earlier handler is back and counts the raise.
    EXPECT_EQ(calls, 1);
    ::sigaction(sig, &before, nullptr);
  }
}

TEST(CtrlCListener, TooManyListenersIsAnError) {
  std::vector<CtrlCListener> listeners;
  std::error_code ec;
  // 100 only bounds the loop; registration is expected to fail before it is reached, setting ec.
  for (int i = 0; i < 100; ++i) {
    auto l = CtrlCListener::register_listener(ec);
    if (!l) break;
    listeners.push_back(std::move(*l));
  }
  EXPECT_TRUE(ec);
  EXPECT_LT(listeners.size(), 100u);
  listeners.clear();
  // Once every listener is released, the default disposition is back and a new registration
  // succeeds, so the limit applies only to live listeners.
  EXPECT_EQ(current_sigint_handler(), SIG_DFL);
  auto again = CtrlCListener::register_listener(ec);
  EXPECT_TRUE(again.has_value());
}

TEST(Console, VirtualTerminalSwitchIsANoOp) { EXPECT_TRUE(qorvane::platform::enable_virtual_terminal_processing()); }

}  // namespace
