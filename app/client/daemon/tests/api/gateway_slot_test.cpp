// The kept gateway connection: handed out while its connection lives,
// replaced once that was dropped (a network failure, a change of the routes),
// never kept from a connect that a drop overtook.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/gateway_connect.hpp"
#include "api/gateway_slot.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api {
namespace {

using test::AsyncRunner;
using test::ProviderEnv;

class GatewaySlotTest : public ::testing::Test {
 protected:
  // Connects to the stand-in provider, counting the connects.
  GatewaySlot::Connect counted() {
    return [this]() -> boost::asio::awaitable<common::Result<GatewayClient>> {
      ++connects;
      co_return co_await connect_with_fallback(env.settings);
    };
  }

  ProviderEnv env;
  AsyncRunner runner;
  std::atomic<int> connects{0};
  GatewaySlot slot;  // goes first: its channels close on the runner
};

TEST_F(GatewaySlotTest, AKeptClientServesUntilACallDropsItsConnection) {
  auto first = runner.run(slot.get(counted()));
  ASSERT_TRUE(first.ok()) << first.error().chain_text();
  EXPECT_TRUE(first->fresh);
  auto again = runner.run(slot.get(counted()));
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->fresh);
  EXPECT_EQ(connects, 1);

  // A call on a copy failed for the network and aborted the connection.
  again->client.channel.abort();
  std::optional<std::string> told;
  auto on_dead = [&](const client_common::GatewayAddress& a) { told = a.text(); };
  auto replaced = runner.run(slot.get(counted(), on_dead));
  ASSERT_TRUE(replaced.ok());
  EXPECT_TRUE(replaced->fresh);
  EXPECT_EQ(connects, 2);
  EXPECT_EQ(told, env.provider->address());
  EXPECT_FALSE(replaced->client.channel.aborted());
  ASSERT_TRUE(runner.run(replaced->client.get_my_ip()).ok());
}

TEST_F(GatewaySlotTest, ADropEmptiesTheSlotAndAbortsTheConnection) {
  EXPECT_EQ(slot.drop(), std::nullopt);
  auto got = runner.run(slot.get(counted()));
  ASSERT_TRUE(got.ok());
  const auto dropped = slot.drop();
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(*dropped, got->client.address);
  EXPECT_TRUE(got->client.channel.aborted());
  EXPECT_FALSE(slot.current().has_value());
  auto next = runner.run(slot.get(counted()));
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->fresh);
  EXPECT_EQ(connects, 2);
}

// A client that store() replaced is let go, not aborted (a call may still be
// under way on it); the next drop, a change of the routes, aborts it too, so
// that such a call does not wait out its time limit on a dead connection.
TEST_F(GatewaySlotTest, ADropAlsoAbortsTheClientsAStoreLetGo) {
  auto replaced = runner.run(slot.get(counted()));
  ASSERT_TRUE(replaced.ok());
  auto newer = runner.run(connect_with_fallback(env.settings));
  ASSERT_TRUE(newer.ok());
  ASSERT_TRUE(slot.store(newer.value(), slot.drops()));
  EXPECT_FALSE(replaced->client.channel.aborted()) << "let go at the store";
  ASSERT_TRUE(runner.run(replaced->client.get_my_ip()).ok()) << "still usable by the call that holds it";
  ASSERT_TRUE(slot.drop().has_value());
  EXPECT_TRUE(newer->channel.aborted());
  EXPECT_TRUE(replaced->client.channel.aborted()) << "a copy still lived: aborted by the drop";
}

// A change of the policy that strands nothing: the slot is emptied, so the
// next call connects afresh, but the client's connection stays open for the
// calls that hold it (a refresh on the wire); it counts as no drop, and the
// next drop, a change of the routes, aborts it too.
TEST_F(GatewaySlotTest, ARetireEmptiesTheSlotWithoutCuttingTheConnection) {
  EXPECT_EQ(slot.retire(), std::nullopt);
  auto held = runner.run(slot.get(counted()));
  ASSERT_TRUE(held.ok());
  const std::uint64_t drops = slot.drops();
  EXPECT_EQ(slot.retire(), held->client.address);
  EXPECT_EQ(slot.drops(), drops);
  EXPECT_FALSE(slot.current().has_value());
  EXPECT_FALSE(held->client.channel.aborted());
  ASSERT_TRUE(runner.run(held->client.get_my_ip()).ok()) << "still usable by the call that holds it";
  auto next = runner.run(slot.get(counted()));
  ASSERT_TRUE(next.ok());
  EXPECT_TRUE(next->fresh);
  EXPECT_EQ(connects, 2);
  ASSERT_TRUE(slot.drop().has_value());
  EXPECT_TRUE(held->client.channel.aborted()) << "a copy still lived: aborted by the drop";
}

// The routes change while a connect is under way: the drop does not wait for
// it, and its client (perhaps made over the old routes) is not kept.
TEST_F(GatewaySlotTest, AConnectOvertakenByADropIsNotKept) {
  std::optional<GatewayClient> overtaken;
  GatewaySlot::Connect connect = [&]() -> boost::asio::awaitable<common::Result<GatewayClient>> {
    auto client = co_await connect_with_fallback(env.settings);
    if (!overtaken && client.ok()) {
      overtaken = client.value();
      EXPECT_EQ(slot.drop(), std::nullopt);
    }
    co_return client;
  };
  auto got = runner.run(slot.get(connect));
  ASSERT_TRUE(got.ok()) << got.error().chain_text();
  ASSERT_TRUE(overtaken.has_value());
  EXPECT_TRUE(overtaken->channel.aborted());
  EXPECT_FALSE(got->client.channel.aborted());
  ASSERT_TRUE(slot.current().has_value());
  EXPECT_FALSE(slot.current()->channel.aborted());
}

// A client connected outside the slot (the reconnect after a connect) is
// kept only when no drop came while it connected.
TEST_F(GatewaySlotTest, AStoreAfterADropIsRefusedAndAborted) {
  const auto address = env.settings.addresses.front();
  const std::uint64_t before = slot.drops();
  auto late = runner.run(connect_to_gateway(env.settings, address));
  ASSERT_TRUE(late.ok());
  slot.drop();
  EXPECT_FALSE(slot.store(*late, before));
  EXPECT_TRUE(late->channel.aborted());
  EXPECT_FALSE(slot.current().has_value());

  auto fresh = runner.run(connect_to_gateway(env.settings, address));
  ASSERT_TRUE(fresh.ok());
  EXPECT_TRUE(slot.store(*fresh, slot.drops()));
  ASSERT_TRUE(slot.current().has_value());
  EXPECT_FALSE(slot.current()->channel.aborted());
}

// A loopback listener that takes connections and never answers: a TLS
// handshake with it stays in progress until its client gives up.
class UnansweringListener {
 public:
  UnansweringListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "no loopback listener";
    }
    port_ = ntohs(a.sin_port);
  }
  UnansweringListener(const UnansweringListener&) = delete;
  UnansweringListener& operator=(const UnansweringListener&) = delete;
  ~UnansweringListener() {
    for (int fd : taken_) ::close(fd);
    if (fd_ >= 0) ::close(fd_);
  }
  std::string address() const { return "https://127.0.0.1:" + std::to_string(port_); }
  // The next connection, taken and kept open unanswered; false after 30 s.
  bool take() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 30000) != 1) return false;
    const int fd = ::accept(fd_, nullptr, nullptr);
    if (fd < 0) return false;
    taken_.push_back(fd);
    return true;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> taken_;
};

// The routes change while a connection is still being made (its TLS
// handshake in progress): the connect is given up at once and made again
// once the change is complete, as a call on a dropped connection is, rather
// than wait out its limit over routes that no longer hold. Past the slot's
// rounds the drop's failure is the caller's.
TEST_F(GatewaySlotTest, ADropGivesUpAConnectionStillBeingMadeAndConnectsAgain) {
  struct Case {
    const char* name;
    int silent_rounds;  // connects that reach the silent listener, each ended by a drop
    bool gets_a_client;
    int settled;  // waits for the change to be complete
  };
  const Case cases[] = {{"one drop", 1, true, 1}, {"a drop in every round", 3, false, 2}};
  for (const Case& c : cases) {
    UnansweringListener silent;
    app::GatewayClientConfig slow = env.settings;
    // Far past the test's wait: only the drop ends the handshake.
    slow.connect_timeout = std::chrono::seconds(40);
    slow.addresses = test::addresses({silent.address()});
    GatewaySlot fresh_slot;
    std::atomic<int> made{0};
    GatewaySlot::Connect connect = [&]() -> boost::asio::awaitable<common::Result<GatewayClient>> {
      const int round = ++made;
      co_return co_await connect_with_fallback(round <= c.silent_rounds ? slow : env.settings);
    };
    int settled = 0;
    GatewaySlot::Settled settle = [&]() -> boost::asio::awaitable<void> {
      ++settled;
      co_return;
    };
    std::thread routes([&] {
      for (int i = 0; i < c.silent_rounds; ++i) {
        ASSERT_TRUE(silent.take()) << c.name;
        fresh_slot.drop();
      }
    });
    auto got = runner.run(fresh_slot.get(connect, {}, settle));
    routes.join();
    EXPECT_EQ(settled, c.settled) << c.name;
    if (c.gets_a_client) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().chain_text();
      EXPECT_TRUE(got->fresh) << c.name;
      EXPECT_EQ(got->client.address.text(), env.provider->address()) << c.name;
      EXPECT_EQ(made, c.silent_rounds + 1) << c.name;
      ASSERT_TRUE(fresh_slot.current().has_value()) << c.name << ": kept, no drop came meanwhile";
      ASSERT_TRUE(runner.run(got->client.get_my_ip()).ok()) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(test::api_error(got.error()).kind(), ApiError::Kind::Connect) << c.name;
      EXPECT_NE(got.error().chain_text().find("the routes changed while the connection to the gateway was made"),
                std::string::npos)
          << got.error().chain_text();
      EXPECT_EQ(made, c.silent_rounds) << c.name;
      EXPECT_FALSE(fresh_slot.current().has_value()) << c.name;
    }
    fresh_slot.drop();
  }
}

}  // namespace
}  // namespace qorvane::clientd::api
