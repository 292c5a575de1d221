/*
 * Tests for run_blocking. Each test spawns a coroutine on an io_context through run(), which runs
 * the context to completion and rethrows the coroutine's exception. The coroutine offloads work to
 * an asio::thread_pool. The tests check the returned value, that the work runs on a pool thread
 * and resumes on the caller's executor, error results, move-only and void results, exception
 * transport, and many concurrent callers on strands.
 */
#include "qorvane/common/blocking.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "qorvane/common/error.hpp"

namespace {

namespace asio = boost::asio;
using qorvane::common::Error;
using qorvane::common::Result;
using qorvane::common::run_blocking;

// Runs `body` as a coroutine on a single-threaded context and rethrows its failure.
template <class F>
void run(asio::io_context& io, F body) {
  // The completion handler stores the exception. It runs inside io.run(), so failure is set before
  // the check.
  std::exception_ptr failure;
  asio::co_spawn(io, body, [&](std::exception_ptr e) { failure = e; });
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// Each round's context is destroyed as soon as its run() returns: a pool thread
// still inside its hand-back would touch a dead context (the sanitizer builds
// report it).
TEST(RunBlocking, CallersContextMayGoAwayAsSoonAsRunReturns) {
  asio::thread_pool pool(2);
  for (int round = 0; round < 200; ++round) {
    // Each of the 200 rounds gets a fresh heap context that is reset right after run(). This keeps
    // the window between the hand-back and the context's destruction as short as possible.
    auto io = std::make_unique<asio::io_context>();
    int value = 0;
    run(*io, [&]() -> asio::awaitable<void> { value = co_await run_blocking(pool, [round] { return round; }); });
    EXPECT_EQ(value, round);
    io.reset();
  }
}

TEST(RunBlocking, RunsOnThePoolAndResumesOnTheCallersExecutor) {
  asio::io_context io;
  asio::thread_pool pool(2);
  std::thread::id worker;
  bool resumed_on_io = false;
  std::string text;
  run(io, [&]() -> asio::awaitable<void> {
    text = co_await run_blocking(pool, [&] {
      worker = std::this_thread::get_id();
      return std::string("file contents");
    });
    // Checked after the await, so it is true only if the continuation came back to io's thread.
    resumed_on_io = io.get_executor().running_in_this_thread();
  });
  EXPECT_EQ(text, "file contents");
  EXPECT_NE(worker, std::this_thread::get_id());
  // worker still holds the default id only if the work never ran.
  EXPECT_NE(worker, std::thread::id());
  EXPECT_TRUE(resumed_on_io);
  pool.join();
}

TEST(RunBlocking, ResultsWithoutDefaultsMoveOnlyResultsAndVoid) {
  asio::io_context io;
  asio::thread_pool pool(1);
  bool void_ran = false;
  run(io, [&]() -> asio::awaitable<void> {
    Result<int> failed = co_await run_blocking(pool, [] { return Result<int>(Error("Failed to read token file")); });
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().message(), "Failed to read token file");

    std::unique_ptr<int> p = co_await run_blocking(pool, [] { return std::make_unique<int>(7); });
    EXPECT_EQ(*p, 7);

    co_await run_blocking(pool, [&] { void_ran = true; });
  });
  EXPECT_TRUE(void_ran);
  pool.join();
}

TEST(RunBlocking, ExceptionsReachTheCaller) {
  asio::io_context io;
  asio::thread_pool pool(1);
  std::string caught;
  run(io, [&]() -> asio::awaitable<void> {
    try {
      co_await run_blocking(pool, []() -> int { throw std::runtime_error("disk on fire"); });
    } catch (const std::runtime_error& e) {
      caught = e.what();
    }
  });
  EXPECT_EQ(caught, "disk on fire");
  pool.join();
}

TEST(RunBlocking, ManyCallersOnAStrandedMultiThreadedContext) {
  asio::io_context io;
  asio::thread_pool pool(3);
  std::atomic<int> sum{0};
  for (int i = 0; i < 100; ++i) {
    auto strand = asio::make_strand(io);
    asio::co_spawn(
        strand,
        [&, i, strand]() -> asio::awaitable<void> {
          const int v = co_await run_blocking(pool, [i] { return i; });
          // Only values seen back on the coroutine's own strand are added. A resumption anywhere
          // else lowers the sum and fails the check.
          if (strand.running_in_this_thread()) sum += v;
        },
        [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  }
  // Two threads run io, so only the strands serialise each coroutine.
  std::thread a([&] { io.run(); });
  std::thread b([&] { io.run(); });
  a.join();
  b.join();
  // 0 + 1 + ... + 99 = 4950.
  EXPECT_EQ(sum.load(), 99 * 100 / 2);
  pool.join();
}

}  // namespace
