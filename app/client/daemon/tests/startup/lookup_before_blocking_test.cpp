// The lookups made before a blocking policy goes in: the policy that follows
// is built from what they found.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/address_book.hpp"
#include "daemon/app/subsystems.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::app {
namespace {

using namespace std::chrono_literals;

// The book's observer stands for the kill switch's commit of the new bypass,
// which takes its time: it is held until the wait for the lookups has ended,
// or for at most a second. The wait must not end before it has.
TEST(LookUpBeforeBlocking, TheWaitEndsOnceTheAnswerHasReachedTheBooksObserver) {
  testing::TempDir dir;
  const vpn::IpAddress portal = vpn::IpAddress::parse("203.0.113.7").value();
  const std::string host = "gw.example.test";
  auto book = std::make_shared<api::GatewayAddressBook>(
      dir / "gateway-addresses.json", std::vector<std::string>{host},
      [portal](const std::string&, std::uint16_t, std::function<void(api::PendingLookup::Answer)> done) {
        // Answers from another thread, as a resolver's loop does.
        std::thread([portal, done = std::move(done)] { done(std::vector<vpn::IpAddress>{portal}); }).detach();
      });
  // Shared with the lookup's thread, which may outlive a failed check.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool waited = false;
    bool followed = false;
  };
  auto shared = std::make_shared<Shared>();
  book->set_observer([shared] {
    std::unique_lock lock(shared->mutex);
    shared->changed.wait_for(lock, 1s, [&] { return shared->waited; });
    shared->followed = true;
  });

  const std::vector<client_common::GatewayAddress> addresses{
      client_common::GatewayAddress::parse("https://" + host + ":443").value()};
  std::optional<bool> followed_when_done;
  LookupsBeforeBlocking tried;
  auto wait = [&]() -> boost::asio::awaitable<void> {
    const std::chrono::milliseconds limit = 30s;
    tried = co_await look_up_before_blocking(addresses, book, limit);
    std::lock_guard lock(shared->mutex);
    followed_when_done = shared->followed;
    shared->waited = true;
    shared->changed.notify_all();
  };
  boost::asio::io_context loop;
  boost::asio::co_spawn(loop, wait(), boost::asio::detached);
  loop.run();

  ASSERT_TRUE(followed_when_done.has_value());
  EXPECT_TRUE(*followed_when_done) << "the wait ended before the answer reached the book's observer";
  EXPECT_EQ(book->offered(host), std::vector<vpn::IpAddress>{portal});
  EXPECT_EQ(tried, (LookupsBeforeBlocking{{host, "answered 203.0.113.7"}}));
}

}  // namespace
}  // namespace qorvane::clientd::app
