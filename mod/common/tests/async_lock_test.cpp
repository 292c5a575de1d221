/*
 * Tests for AsyncMutex and AsyncRwLock. They cover exclusion under many coroutines on several
 * threads, FIFO hand-off, guard moves, and cancellation of queued waiters by signal, by racing a
 * timer with operator|| and by destroying the context. They also check writer preference in the
 * read-write lock. run_threads runs one io_context on n threads. yield_once suspends through a
 * post so a lock is held across a real suspension. Most tests end by checking that try_lock or
 * try_write succeeds, which shows no guard leaked.
 */
#include "qorvane/common/async_lock.hpp"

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
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using qorvane::common::AsyncMutex;
using qorvane::common::AsyncRwLock;

// Returns once io runs out of work. The n threads let coroutines race for the lock.
void run_threads(asio::io_context& io, int n) {
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& t : threads) t.join();
}

asio::awaitable<void> yield_once() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

TEST(AsyncMutex, ExcludesAcrossManyCoroutinesAndThreads) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  long long counter = 0;  // guarded by the mutex only
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  for (int i = 0; i < kTasks; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            // inside counts current holders. A non-zero value before the increment means two
            // coroutines hold the lock at once.
            if (inside.fetch_add(1) != 0) overlap = true;
            const long long seen = counter;
            co_await yield_once();  // hold the lock across a suspension
            counter = seen + 1;
            inside.fetch_sub(1);
          }
        },
        asio::detached);
  }
  run_threads(io, 4);
  EXPECT_FALSE(overlap.load());
  // 64 tasks times 50 rounds gives 3200 increments. A lost update from overlapping reads and
  // writes would make the count lower.
  EXPECT_EQ(counter, kTasks * kRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, WaitersAreServedInArrivalOrder) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  auto holder = mutex.try_lock();
  ASSERT_TRUE(holder);
  for (int i = 0; i < 5; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
          co_await yield_once();
        },
        asio::detached);
  }
  // poll runs each coroutine until it is queued behind holder, so none of them gets the lock.
  io.poll();
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(mutex.try_lock());  // a newcomer does not pass the queue
  holder->unlock();
  // Each waiter yields while holding the lock, so the next one is served only after the previous
  // guard is destroyed, in spawn order.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(AsyncMutex, GuardsMoveAndUnlockOnce) {
  AsyncMutex mutex;
  AsyncMutex::Guard empty;
  EXPECT_FALSE(empty.owns_lock());
  auto g = mutex.try_lock();
  ASSERT_TRUE(g);
  AsyncMutex::Guard moved = std::move(*g);
  // g is the optional returned by try_lock. Its guard has been moved from and no longer owns the
  // lock.
  EXPECT_FALSE(g->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  EXPECT_FALSE(mutex.try_lock());
  moved = AsyncMutex::Guard();  // releases
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, WaiterCancelledWhileQueuedLeavesNoTrace) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  asio::cancellation_signal signal;
  bool aborted = false;
  // mutex.lock() is spawned directly, so the completion handler receives both the exception and
  // the Guard.
  asio::co_spawn(io, mutex.lock(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, AsyncMutex::Guard g) {
                   aborted = e != nullptr && !g.owns_lock();
                 }));
  io.poll();
  // Terminal cancellation completes the queued waiter with an exception and an empty guard.
  signal.emit(asio::cancellation_type::terminal);
  io.poll();
  EXPECT_TRUE(aborted);
  holder->unlock();
  io.restart();
  io.poll();
  EXPECT_TRUE(mutex.try_lock()) << "the cancelled waiter must not be handed the lock";
}

TEST(AsyncMutex, RacedWithATimer) {
  asio::io_context io;
  AsyncMutex mutex;
  auto holder = mutex.try_lock();
  std::string outcome;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(1));
        // The 1 ms timer wins because holder still has the lock. operator|| then cancels the lock
        // attempt.
        auto r = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        outcome += r.index() == 1 ? "timeout;" : "locked;";

        holder->unlock();
        // An hour-long timeout cannot expire first, so the lock, which is now free, wins.
        timer.expires_after(std::chrono::hours(1));
        auto r2 = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        if (r2.index() == 0) {
          outcome += "locked;";
          // r2 keeps the guard alive inside its variant until the coroutine ends.
          if (!mutex.try_lock()) outcome += "held;";  // the guard inside the result holds it
        }
      },
      asio::detached);
  io.run();
  EXPECT_EQ(outcome, "timeout;locked;held;");
  // Once the coroutine finishes, r2 is destroyed and the lock is free again.
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncMutex, LockHandedToAWaiterThatNeverRunsIsGivenBack) {
  AsyncMutex mutex;
  {
    asio::io_context io;
    auto holder = mutex.try_lock();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { auto g = co_await mutex.lock(); }, asio::detached);
    io.poll();
    // Leaving the block destroys io together with the suspended coroutine that was handed the
    // lock. The try_lock afterwards shows the grant was given back.
    holder->unlock();  // granted to the waiter, which is destroyed before it resumes
  }
  EXPECT_TRUE(mutex.try_lock());
}

// Many coroutines that give up waiting at random moments: afterwards the lock
// is free and the work done under it is consistent.
TEST(AsyncMutex, CancellationStressLeaksNothing) {
  asio::io_context io;
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  std::atomic<int> acquired{0};
  std::atomic<int> gave_up{0};
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(
        asio::make_strand(io),
        [&, i]() -> asio::awaitable<void> {
          asio::steady_timer timer(co_await asio::this_coro::executor);
          for (int r = 0; r < 30; ++r) {
            // Timeouts of 0 to 49 microseconds vary by task and round. For example, i=1 and r=1
            // give (7+13)%50 = 20.
            timer.expires_after(std::chrono::microseconds((i * 7 + r * 13) % 50));
            auto res = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
            if (res.index() == 0) {
              if (inside.fetch_add(1) != 0) overlap = true;
              co_await yield_once();
              inside.fetch_sub(1);
              ++acquired;
            } else {
              ++gave_up;
            }
          }
        },
        asio::detached);
  }
  run_threads(io, 4);
  EXPECT_FALSE(overlap.load());
  // Each of the 64 x 30 = 1920 attempts ends either acquired or timed out.
  EXPECT_EQ(acquired + gave_up, 64 * 30);
  EXPECT_GT(acquired.load(), 0);
  EXPECT_TRUE(mutex.try_lock());
}

TEST(AsyncRwLock, ReadersShareWritersExclude) {
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  r1->unlock();
  r2->unlock();
  auto w = lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(lock.try_read());
  EXPECT_FALSE(lock.try_write());
}

TEST(AsyncRwLock, QueuedWriterIsNotStarvedByLaterReaders) {
  asio::io_context io;
  AsyncRwLock lock;
  std::vector<std::string> events;
  auto reader = lock.try_read();
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto w = co_await lock.write();
        events.push_back("writer");
        co_await yield_once();
        events.push_back("writer done");
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(lock.try_read()) << "a reader arriving after a queued writer waits";
  for (int i = 0; i < 3; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          auto r = co_await lock.read();
          events.push_back("reader " + std::to_string(i));
          co_await yield_once();
        },
        asio::detached);
  }
  // The three readers queue behind the writer, so nothing has happened yet.
  io.poll();
  EXPECT_TRUE(events.empty());
  reader->unlock();
  io.restart();
  io.run();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0], "writer");
  // "writer done" comes before any reader, which proves the readers waited until the write guard
  // was gone.
  EXPECT_EQ(events[1], "writer done");
  // The readers behind the writer then hold the lock together.
  EXPECT_EQ(events[2], "reader 0");
}

TEST(AsyncRwLock, CancelledWriterLetsTheReadersBehindItIn) {
  asio::io_context io;
  AsyncRwLock lock;
  auto reader = lock.try_read();
  asio::cancellation_signal signal;
  bool writer_aborted = false;
  asio::co_spawn(io, lock.write(),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e, AsyncRwLock::WriteGuard) {
                   writer_aborted = e != nullptr;
                 }));
  bool reader_in = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto r = co_await lock.read();
        reader_in = true;
      },
      asio::detached);
  io.poll();
  EXPECT_FALSE(reader_in);
  // Cancelling the queued writer has to let in the reader queued behind it, because reader holds
  // only a shared lock.
  signal.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  EXPECT_TRUE(writer_aborted);
  EXPECT_TRUE(reader_in);
  reader->unlock();
  EXPECT_TRUE(lock.try_write());
}

TEST(AsyncRwLock, MixedLoadOnManyThreads) {
  asio::io_context io;
  AsyncRwLock lock;
  std::atomic<int> readers{0};
  std::atomic<int> writers{0};
  std::atomic<bool> broken{false};
  std::atomic<int> max_readers{0};
  long long value = 0;
  for (int i = 0; i < 48; ++i) {
    asio::co_spawn(
        io,
        [&, i]() -> asio::awaitable<void> {
          for (int r = 0; r < 40; ++r) {
            // One iteration in four writes. That gives 48 x 40 / 4 = 480 writes, the expected
            // final value.
            if ((i + r) % 4 == 0) {
              auto w = co_await lock.write();
              // A writer must see no other writer and no reader.
              if (writers.fetch_add(1) != 0 || readers.load() != 0) broken = true;
              const long long v = value;
              co_await yield_once();
              value = v + 1;
              writers.fetch_sub(1);
            } else {
              auto g = co_await lock.read();
              const int now = readers.fetch_add(1) + 1;
              if (writers.load() != 0) broken = true;
              int seen = max_readers.load();
              // A CAS loop raises max_readers to now. compare_exchange_weak reloads seen when it
              // fails.
              while (now > seen && !max_readers.compare_exchange_weak(seen, now)) {
              }
              co_await yield_once();
              readers.fetch_sub(1);
            }
          }
        },
        asio::detached);
  }
  run_threads(io, 4);
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(value, 48 * 40 / 4);
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
