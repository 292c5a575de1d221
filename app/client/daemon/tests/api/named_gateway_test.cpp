// A gateway named by host name, with its address book: the addresses the
// book knows are tried at once beside the lookup, an address that fails the
// handshake is passed over, and only one whose handshake verified the name
// is kept.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "api/address_book.hpp"
#include "api/api_error.hpp"
#include "api/gateway_connect.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api {
namespace {

using test::AsyncRunner;
using vpn::IpAddress;
using Addresses = std::vector<IpAddress>;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// The answers of the name's lookups: none until released. Shared with the
// lookups, which may outlive a case.
class ScriptedLookup {
 public:
  void start(std::function<void(PendingLookup::Answer)> done) {
    std::unique_lock lock(mutex_);
    if (!released_) {
      waiting_.push_back(std::move(done));
      return;
    }
    PendingLookup::Answer answer = answer_;
    lock.unlock();
    done(std::move(answer));
  }
  void release(PendingLookup::Answer answer) {
    std::vector<std::function<void(PendingLookup::Answer)>> waiting;
    {
      std::lock_guard lock(mutex_);
      answer_ = answer;
      released_ = true;
      waiting.swap(waiting_);
    }
    for (auto& done : waiting) done(answer);
  }
  void set(PendingLookup::Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  std::mutex mutex_;
  PendingLookup::Answer answer_ = Addresses{};
  bool released_ = false;
  std::vector<std::function<void(PendingLookup::Answer)>> waiting_;
};

// The gateway "gw.example.test" on 127.0.0.1, and at the same port on
// 127.0.0.3 a server whose certificate names another host (what a hijacked
// answer leads to).
struct NamedGateway {
  NamedGateway() {
    testing::ProviderOptions good = test::provider_options(dir);
    good.cert_dns_names = {"gw.example.test"};
    gateway = std::make_unique<testing::TestProvider>(good);
    testing::ProviderOptions other = test::provider_options(dir);
    other.ca_dir.clear();
    other.listen_host = "127.0.0.3";
    other.port = gateway->port();
    other.cert_dns_names = {"portal.invalid"};
    other.cert_ip_addresses = {};
    impostor = std::make_unique<testing::TestProvider>(other);
    book = std::make_shared<GatewayAddressBook>(
        dir / "gateway-addresses.json", std::vector<std::string>{},
        [lookup = lookup](const std::string&, std::uint16_t, std::function<void(PendingLookup::Answer)> done) {
          lookup->start(std::move(done));
        });
    settings = test::gateway_settings({fmt::format("https://gw.example.test:{}", gateway->port())},
                                      gateway->ca_path());
    settings.connect_timeout = std::chrono::seconds(3);
    settings.address_book = book;
  }
  ~NamedGateway() { lookup->release(Addresses{}); }

  testing::TempDir dir;
  std::unique_ptr<testing::TestProvider> gateway, impostor;
  std::shared_ptr<ScriptedLookup> lookup = std::make_shared<ScriptedLookup>();
  std::shared_ptr<GatewayAddressBook> book;
  app::GatewayClientConfig settings;
};

TEST(NamedGateway, AKeptAddressIsTriedAtOnceWhileTheLookupNeverAnswers) {
  NamedGateway env;
  env.book->verified("gw.example.test", ip("127.0.0.1"));
  AsyncRunner runner;
  auto client = runner.run(connect_with_fallback(env.settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  EXPECT_TRUE(runner.run(client->list_gateways(std::nullopt, std::nullopt)).ok());
}

TEST(NamedGateway, AnAddressThatFailsTheHandshakeIsPassedOverAndNeverKept) {
  NamedGateway env;
  // A lookup made before any blocking policy answered with the impostor first.
  env.book->offer("gw.example.test", {ip("127.0.0.3"), ip("127.0.0.1")});
  AsyncRunner runner;
  auto client = runner.run(connect_with_fallback(env.settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  ASSERT_TRUE(test::eventually([&] { return !env.book->kept("gw.example.test").empty(); }));
  EXPECT_EQ(env.book->kept("gw.example.test"), Addresses{ip("127.0.0.1")});
}

// What was offered leaves at once where a handshake fails to verify the
// name (the impostor's certificate names another host); an address that
// refuses the connection proved nothing either way and stays offered.
TEST(NamedGateway, AnOfferedAddressLeavesOnlyWhenItsCertificateDoesNotVerifyTheName) {
  NamedGateway env;
  env.lookup->release(Addresses{});
  env.book->offer("gw.example.test", {ip("127.0.0.3"), ip("127.0.0.4")});
  AsyncRunner runner;
  auto failed = runner.run(connect_with_fallback(env.settings));
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(test::eventually([&] { return env.book->offered("gw.example.test").size() < 2; }));
  EXPECT_EQ(env.book->offered("gw.example.test"), Addresses{ip("127.0.0.4")});
  EXPECT_TRUE(env.book->kept("gw.example.test").empty());
}

TEST(NamedGateway, ALookupsAnswerIsTriedAfterTheKeptAddressesAndKeptOnlyOnceVerified) {
  NamedGateway env;
  // A lying answer with nothing known: the connect fails and keeps nothing.
  env.lookup->release(Addresses{ip("127.0.0.3")});
  AsyncRunner runner;
  auto lied = runner.run(connect_with_fallback(env.settings));
  ASSERT_FALSE(lied.ok());
  EXPECT_EQ(test::api_error(lied.error()).kind(), ApiError::Kind::Connect);
  EXPECT_TRUE(env.book->kept("gw.example.test").empty());

  // The gateway's own address, once a handshake verified it, is kept.
  env.lookup->set(Addresses{ip("127.0.0.3"), ip("127.0.0.1")});
  auto client = runner.run(connect_with_fallback(env.settings));
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  ASSERT_TRUE(test::eventually([&] { return !env.book->kept("gw.example.test").empty(); }));
  EXPECT_EQ(env.book->kept("gw.example.test"), Addresses{ip("127.0.0.1")});
}

// A kept address where a listener takes the connection and never answers
// (as an address the gateway moved away from can swallow what is sent to
// it): the next address is tried beside it, well within the time limit.
TEST(NamedGateway, AKeptAddressThatNeverAnswersDoesNotHoldUpTheNext) {
  NamedGateway env;
  const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(env.gateway->port());
  ::inet_pton(AF_INET, "127.0.0.4", &a.sin_addr);
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(silent, 16), 0);
  env.book->record("gw.example.test", {ip("127.0.0.4"), ip("127.0.0.1")});
  AsyncRunner runner;
  auto client = runner.run(connect_with_fallback(env.settings));
  ::close(silent);
  ASSERT_TRUE(client.ok()) << client.error().chain_text();
  ASSERT_TRUE(test::eventually([&] { return env.book->kept("gw.example.test").front() == ip("127.0.0.1"); }));
}

TEST(NamedGateway, NothingKnownAndASilentLookupEndsAtTheConnectTimeLimit) {
  NamedGateway env;
  env.settings.connect_timeout = std::chrono::seconds(1);
  AsyncRunner runner;
  const auto start = std::chrono::steady_clock::now();
  auto failed = runner.run(connect_with_fallback(env.settings));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(test::api_error(failed.error()).kind(), ApiError::Kind::Connect);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace qorvane::clientd::api
