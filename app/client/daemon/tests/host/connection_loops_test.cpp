#include "daemon/app/connection_loops.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "qorvane/common/detail/resume.hpp"

namespace qorvane::clientd::app {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the home executor until `done` holds or a generous limit passes.
template <class Pred>
bool run_home_until(asio::io_context& home, Pred done) {
  const auto until = Clock::now() + 30s;
  while (!done() && Clock::now() < until) {
    home.restart();
    home.run_for(5ms);
  }
  return done();
}

// Whether the placement's executor is run by a thread: a task posted there runs.
bool loop_runs(const adapters::ipc::ConnectionPlacement& where) {
  std::promise<std::thread::id> ran;
  auto got = ran.get_future();
  asio::post(where.executor, [&ran] { ran.set_value(std::this_thread::get_id()); });
  if (got.wait_for(30s) != std::future_status::ready) return false;
  return got.get() != std::this_thread::get_id();
}

TEST(ConnectionLoops, ALoopRunsWhileItHasConnectionsAndStartsAgainForTheNext) {
  asio::io_context home(1);
  ConnectionLoops loops(home.get_executor(), 2, 20ms);
  EXPECT_EQ(loops.running(), 0u);

  auto first = loops.place();
  ASSERT_TRUE(first.loop);
  EXPECT_TRUE(loop_runs(first));
  // Many quiet spells pass while the connection stays: its loop stays.
  std::this_thread::sleep_for(300ms);
  home.poll();
  EXPECT_EQ(loops.running(), 1u);
  EXPECT_TRUE(loop_runs(first));

  first = {};
  EXPECT_TRUE(run_home_until(home, [&] { return loops.running() == 0; }));

  // The next connection on that slot gets a new loop.
  auto second = loops.place();
  auto third = loops.place();
  ASSERT_TRUE(second.loop && third.loop);
  EXPECT_EQ(loops.running(), 2u);
  EXPECT_TRUE(loop_runs(second));
  EXPECT_TRUE(loop_runs(third));

  auto stopped = asio::co_spawn(home, loops.stop(), asio::use_future);
  second = {};
  third = {};
  EXPECT_TRUE(run_home_until(home, [&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(loops.running(), 0u);
  // After the stop no loop starts.
  EXPECT_FALSE(loops.place().loop);
}

// Connections that come one at a time share one loop; connections open
// together spread over the loops.
TEST(ConnectionLoops, OneConnectionAtATimeKeepsOneThread) {
  asio::io_context home(1);
  ConnectionLoops loops(home.get_executor(), 4, 30s);
  const std::size_t slot = loops.place().slot;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(loops.place().slot, slot);
  EXPECT_EQ(loops.running(), 1u);

  std::vector<adapters::ipc::ConnectionPlacement> together;
  for (int i = 0; i < 8; ++i) together.push_back(loops.place());
  EXPECT_EQ(loops.running(), 4u);
  std::vector<int> per_slot(4);
  for (const auto& where : together) ++per_slot.at(where.slot);
  EXPECT_EQ(per_slot, std::vector<int>(4, 2));

  auto stopped = asio::co_spawn(home, loops.stop(), asio::use_future);
  together.clear();
  EXPECT_TRUE(run_home_until(home, [&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(loops.running(), 0u);
}

// Connections come and go on many threads while loops end and start again:
// every placement lands on a loop that runs, and the stop ends them all.
TEST(ConnectionLoops, PlacementsRacingTheEndOfALoopLandOnALoopThatRuns) {
  asio::io_context home(1);
  ConnectionLoops loops(home.get_executor(), 3, 1ms);
  std::atomic<int> placed{0}, failed{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 150; ++i) {
        auto where = loops.place();
        if (!where.loop || !loop_runs(where)) ++failed;
        ++placed;
        if (i % 10 == 0) std::this_thread::sleep_for(3ms);  // lets loops end between connections
      }
    });
  }
  EXPECT_TRUE(run_home_until(home, [&] { return placed.load() == 600; }));
  for (auto& t : clients) t.join();
  EXPECT_EQ(failed.load(), 0);

  auto stopped = asio::co_spawn(home, loops.stop(), asio::use_future);
  EXPECT_TRUE(run_home_until(home, [&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(loops.running(), 0u);
}

// A call still waiting, when the daemon stops, for work on another thread (a
// file write on the blocking pool) is resumed after its loop has stopped: the
// loop's event loop must still be there for that resume.
TEST(ConnectionLoops, AResumeAfterTheStopFindsItsLoop) {
  asio::io_context home(1);
  ConnectionLoops loops(home.get_executor(), 1, 20ms);
  std::function<void()> resume;
  std::atomic<bool> waiting{false};
  auto where = loops.place();
  ASSERT_TRUE(where.loop);
  auto wait_elsewhere = [&]() -> asio::awaitable<void> {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [&](auto handler) {
          resume = common::detail::make_resumer(std::move(handler));
          waiting = true;
        },
        asio::use_awaitable);
  };
  asio::co_spawn(where.executor, wait_elsewhere(), asio::detached);
  ASSERT_TRUE(run_home_until(home, [&] { return waiting.load(); }));

  auto stopped = asio::co_spawn(home, loops.stop(), asio::use_future);
  where = {};
  ASSERT_TRUE(run_home_until(home, [&] { return stopped.wait_for(0s) == std::future_status::ready; }));
  EXPECT_EQ(loops.running(), 0u);
  // The other thread's work ends now.
  std::thread([&] { resume(); }).join();
  resume = nullptr;
}

}  // namespace
}  // namespace qorvane::clientd::app
