/*
 * Checks CancellationToken from the common cancellation header. Copies share one flag, and child
 * tokens follow their parent's cancel but never the reverse. Chains hundreds of thousands deep
 * must build, cancel and drop without recursing per level. The later cases await token.cancelled()
 * inside Asio coroutines. They check that waiters on several threads wake, that a wait on an
 * already cancelled token completes at once, and that races with timers through the || operator
 * resolve either way. They also check that aborting a waiter or destroying its context leaves the
 * token itself uncancelled.
 */
#include "qorvane/common/cancellation.hpp"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qorvane::common::CancellationToken;

TEST(CancellationToken, CancelsOnceAndCopiesShareTheFlag) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_FALSE(token.is_cancelled());
  // The copy was made before any cancel, so seeing the cancel through the original shows both
  // handles read one shared flag.
  copy.cancel();
  EXPECT_TRUE(token.is_cancelled());
  token.cancel();  // a second cancel does nothing
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancellationToken, ChildrenFollowTheirParentButNotTheOtherWay) {
  CancellationToken root;
  CancellationToken child = root.child_token();
  CancellationToken grandchild = child.child_token();
  CancellationToken sibling = root.child_token();

  // Cancelling the deepest token must not climb the tree: neither its parent nor the root changes.
  grandchild.cancel();
  EXPECT_FALSE(child.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());

  child.cancel();
  EXPECT_FALSE(root.is_cancelled());
  // Cancelling the middle token reaches only its own subtree, so a sibling under the same root
  // stays uncancelled.
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child_token().is_cancelled());  // made after: cancelled from the start
  EXPECT_TRUE(child.child_token().is_cancelled());
}

TEST(CancellationToken, DroppedChildrenDoNotPinTheParent) {
  CancellationToken root;
  // Each child is discarded at once. After ten thousand of them, the one child kept afterwards
  // must still be reached by the root's cancel.
  for (int i = 0; i < 10000; ++i) (void)root.child_token();
  CancellationToken kept = root.child_token();
  root.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

TEST(CancellationToken, DescendantsFollowTheRootWhenTokensBetweenAreDropped) {
  CancellationToken root;
  CancellationToken grandchild;
  CancellationToken deep;
  {
    // middle and the chain vector end at the closing brace. grandchild and deep outlive every
    // token that linked them to the root, and the cancel must still reach them.
    CancellationToken middle = root.child_token();
    grandchild = middle.child_token();
    std::vector<CancellationToken> chain{grandchild};
    for (int i = 0; i < 1000; ++i) chain.push_back(chain.back().child_token());
    deep = chain.back();
  }
  // Children made after the drop must not sweep the kept descendants away.
  for (int i = 0; i < 100; ++i) (void)root.child_token();
  root.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_TRUE(deep.is_cancelled());
}

TEST(CancellationToken, DroppingTheLastTokenOfALongChainDoesNotRecurse) {
  auto last = std::make_unique<CancellationToken>();
  // Each assignment replaces the only handle with its own child, leaving the deepest of 200000
  // tokens. Resetting it must release the whole chain without a stack frame per level.
  for (int i = 0; i < 200000; ++i) *last = last->child_token();
  last.reset();
}

TEST(CancellationToken, DeepChainCancelsWithoutRecursion) {
  CancellationToken root;
  std::vector<CancellationToken> chain{root};
  // The vector keeps all 100001 tokens alive, so the root's cancel has to walk the full depth to
  // reach the last one.
  for (int i = 0; i < 100000; ++i) chain.push_back(chain.back().child_token());
  root.cancel();
  EXPECT_TRUE(chain.back().is_cancelled());
}

TEST(CancellationToken, WaitersOnManyThreadsWakeOnCancelFromAnotherThread) {
  asio::io_context io;
  CancellationToken root;
  std::atomic<int> woken{0};
  constexpr int kWaiters = 200;
  for (int i = 0; i < kWaiters; ++i) {
    // Half wait on the root, half on children of it.
    CancellationToken token = (i % 2) ? root : root.child_token();
    // Each coroutine gets its own strand so the four run() threads can resume waiters in parallel.
    // A waiter counts only if the token really reads as cancelled after it wakes.
    asio::co_spawn(
        asio::make_strand(io),
        [token, &woken]() -> asio::awaitable<void> {
          co_await token.cancelled();
          if (token.is_cancelled()) ++woken;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });
  // The waits keep the context busy until the cancel: run() returns only after it.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The 20 ms sleep lets the run() threads start and the waiters suspend before the cancel
    // arrives from a thread outside the context.
    root.cancel();
  });
  for (auto& t : threads) t.join();
  canceller.join();
  // All 200 must wake: 100 waiting on the root itself and 100 waiting on children that follow it.
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST(CancellationToken, WaitOnACancelledTokenCompletesAtOnce) {
  asio::io_context io;
  CancellationToken token;
  token.cancel();
  bool done = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await token.cancelled();
        // A child made from a cancelled token is cancelled from the start, so its wait also
        // finishes without suspending.
        co_await token.child_token().cancelled();
        done = true;
      },
      asio::detached);
  io.run();
  EXPECT_TRUE(done);
}

TEST(CancellationToken, RacedWithTimersOnEitherSide) {
  asio::io_context io;
  CancellationToken token;
  int timer_won = 0;
  int token_won = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // The timer wins: the token's waiter leaves its queue.
        auto r = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
        // The || operator yields a variant whose index names the side that finished first: 0 for
        // the token, 1 for the timer.
        if (r.index() == 1) ++timer_won;

        // The token wins, cancelled once this coroutine waits.
        asio::post(io, [&] { token.cancel(); });
        // Re-arming for an hour keeps the timer from winning the second race, so the posted cancel
        // decides it.
        timer.expires_after(std::chrono::hours(1));
        auto r2 = co_await (token.cancelled() || timer.async_wait(asio::use_awaitable));
        if (r2.index() == 0) ++token_won;
      },
      asio::detached);
  io.run();
  EXPECT_EQ(timer_won, 1);
  EXPECT_EQ(token_won, 1);
}

TEST(CancellationToken, CancellingTheWaiterLeavesTheTokenAlone) {
  asio::io_context io;
  CancellationToken token;
  asio::cancellation_signal signal;
  std::exception_ptr outcome;
  bool completed = false;
  asio::co_spawn(io, token.cancelled(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   completed = true;
                 }));
  // poll runs only ready handlers: the coroutine reaches its wait and suspends, and nothing
  // completes.
  io.poll();
  EXPECT_FALSE(completed);
  // A terminal signal through the bound slot aborts the coroutine's wait, so its completion
  // handler receives an exception.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  ASSERT_TRUE(completed);
  EXPECT_TRUE(outcome);  // aborted
  EXPECT_FALSE(token.is_cancelled());
  token.cancel();  // nobody waits any more: nothing to wake
  // restart is required because poll leaves the context stopped once it runs out of work, and a
  // later poll would otherwise do nothing.
  io.restart();
  io.poll();
}

TEST(CancellationToken, ContextDestroyedWhileWaiting) {
  CancellationToken token;
  {
    asio::io_context io;
    // The lambda captures the token by value. The suspended frame owns its own copy, which is
    // destroyed with the context, while the outer token stays usable for the cancel afterwards.
    asio::co_spawn(io, [token]() -> asio::awaitable<void> { co_await token.cancelled(); }, asio::detached);
    io.poll();
  }  // the suspended waiter is destroyed with the context
  token.cancel();
  EXPECT_TRUE(token.is_cancelled());
}

}  // namespace
