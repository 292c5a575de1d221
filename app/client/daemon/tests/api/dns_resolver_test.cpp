// The daemon's own lookups against name servers the test runs on loopback:
// A and AAAA from the servers it is given (read again for each lookup, a
// change told before the first query to them), a bound on a silent server,
// and a stop that ends a lookup at once.

#include "api/dns_resolver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "qorvane/testing/dns_server.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api::resolver_tests {
namespace {

using namespace std::chrono_literals;
using vpn::IpAddress;
using Addresses = std::vector<IpAddress>;
using testing::LoopbackDnsServer;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }

// An event loop on a thread of its own, and the resolver on it.
struct Loop {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// The answer of one lookup, waited for up to a generous limit.
DnsResolver::Answer resolve(DnsResolver& resolver, const std::string& host) {
  auto promise = std::make_shared<std::promise<DnsResolver::Answer>>();
  auto answered = promise->get_future();
  resolver.resolve(host, [promise](DnsResolver::Answer answer) { promise->set_value(std::move(answer)); });
  if (answered.wait_for(60s) != std::future_status::ready) return common::Error("the test gave up waiting");
  return answered.get();
}

DnsResolver::Options quick() {
  DnsResolver::Options options;
  options.hosts_file = false;
  return options;
}

TEST(DnsResolver, AnswersAAndAaaaFromTheServersItIsGiven) {
  LoopbackDnsServer server(LoopbackDnsServer::answering({"192.0.2.7", "2001:db8::7", "192.0.2.8"}));
  Loop loop;
  auto resolver = DnsResolver::create(loop.io.get_executor(), [&] { return std::vector{server.address()}; }, quick());
  auto answer = resolve(*resolver, "gw.example.test");
  ASSERT_TRUE(answer.ok()) << answer.error().chain_text();
  EXPECT_THAT(answer.value(), ::testing::UnorderedElementsAre(ip("192.0.2.7"), ip("192.0.2.8"), ip("2001:db8::7")));
  EXPECT_THAT(server.questions(), ::testing::IsSupersetOf({"gw.example.test A", "gw.example.test AAAA"}));
  EXPECT_TRUE(test::eventually([&] { return resolver->running() == 0; }));
}

// A resolver that drops AAAA queries (or A ones) holds up no lookup whose
// other family answered: its addresses come long before any timeout would.
TEST(DnsResolver, AFamilyThatNeverAnswersDoesNotHoldUpTheOther) {
  for (const auto dropped : {testing::kDnsAaaa, testing::kDnsA}) {
    SCOPED_TRACE(dropped == testing::kDnsA ? "A dropped" : "AAAA dropped");
    LoopbackDnsServer server([dropped](std::string_view query) -> std::optional<std::string> {
      const auto question = testing::dns_question(query);
      if (!question || question->type == dropped) return std::nullopt;
      return testing::dns_reply(query, *question, 0, {"192.0.2.9", "2001:db8::9"}, 5);
    });
    Loop loop;
    DnsResolver::Options options = quick();
    options.limit = 600s;
    options.try_timeout = 300s;
    auto resolver = DnsResolver::create(loop.io.get_executor(), [&] { return std::vector{server.address()}; }, options);
    auto answer = resolve(*resolver, "gw.example.test");
    ASSERT_TRUE(answer.ok()) << answer.error().chain_text();
    EXPECT_EQ(answer.value(), Addresses{ip(dropped == testing::kDnsA ? "2001:db8::9" : "192.0.2.9")});
  }
}

// The servers are read before each lookup; the first list and every change
// are told before any query goes to them, and the new list is asked.
TEST(DnsResolver, TellsAChangeOfItsServersBeforeTheFirstQueryToThem) {
  LoopbackDnsServer first(LoopbackDnsServer::answering({"192.0.2.1"}));
  LoopbackDnsServer second(LoopbackDnsServer::answering({"192.0.2.2"}));
  std::mutex mutex;
  std::vector<std::string> servers{first.address()};
  std::vector<std::pair<std::vector<std::string>, std::size_t>> told;  // the list, the questions its server had then
  Loop loop;
  auto resolver = DnsResolver::create(
      loop.io.get_executor(),
      [&] {
        std::lock_guard lock(mutex);
        return servers;
      },
      quick());
  resolver->set_servers_changed([&](const std::vector<std::string>& now) {
    std::lock_guard lock(mutex);
    told.emplace_back(now, (now.front() == first.address() ? first : second).questions().size());
  });
  EXPECT_EQ(resolve(*resolver, "gw.example.test").value(), Addresses{ip("192.0.2.1")});
  EXPECT_EQ(resolve(*resolver, "gw.example.test").value(), Addresses{ip("192.0.2.1")});
  {
    std::lock_guard lock(mutex);
    servers = {second.address()};
  }
  EXPECT_EQ(resolve(*resolver, "gw.example.test").value(), Addresses{ip("192.0.2.2")});
  std::lock_guard lock(mutex);
  ASSERT_EQ(told.size(), 2u);
  EXPECT_EQ(told[0], (std::pair{std::vector{first.address()}, std::size_t{0}}));
  EXPECT_EQ(told[1], (std::pair{std::vector{second.address()}, std::size_t{0}}));
}

// Failures name the host: a server that never answers (within the lookup's
// bound), one that knows no such name, and no server at all.
TEST(DnsResolver, AFailedLookupNamesTheHost) {
  LoopbackDnsServer silent([](std::string_view) { return std::nullopt; });
  LoopbackDnsServer unknown([](std::string_view query) -> std::optional<std::string> {
    const auto question = testing::dns_question(query);
    if (!question) return std::nullopt;
    return testing::dns_reply(query, *question, 3, {}, 5);  // NXDOMAIN
  });
  const struct {
    const char* what;
    std::vector<std::string> servers;
    const char* says;
  } cases[] = {
      {"silent", {silent.address()}, "no answer for gw.example.test within 0.5 s"},
      {"no such name", {unknown.address()}, "failed to look gw.example.test up"},
      {"no servers", {}, "cannot look gw.example.test up: no DNS resolvers are configured"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Loop loop;
    DnsResolver::Options options = quick();
    options.limit = 500ms;
    options.try_timeout = 100ms;
    auto resolver = DnsResolver::create(loop.io.get_executor(), [&] { return c.servers; }, options);
    auto answer = resolve(*resolver, "gw.example.test");
    ASSERT_FALSE(answer.ok());
    EXPECT_THAT(answer.error().chain_text(), ::testing::HasSubstr(c.says));
  }
}

// A stop ends a lookup that a silent server holds at once, long before its
// bound, closes its sockets, and later lookups fail at once.
TEST(DnsResolver, AStopEndsALookupAtOnce) {
  LoopbackDnsServer silent([](std::string_view) { return std::nullopt; });
  Loop loop;
  DnsResolver::Options options = quick();
  options.limit = 600s;
  options.try_timeout = 100s;
  auto resolver = DnsResolver::create(loop.io.get_executor(), [&] { return std::vector{silent.address()}; }, options);
  auto promise = std::make_shared<std::promise<DnsResolver::Answer>>();
  auto answered = promise->get_future();
  resolver->resolve("gw.example.test", [promise](DnsResolver::Answer answer) { promise->set_value(std::move(answer)); });
  ASSERT_TRUE(test::eventually([&] { return !silent.questions().empty(); }));
  resolver->stop();
  ASSERT_EQ(answered.wait_for(60s), std::future_status::ready);
  auto answer = answered.get();
  ASSERT_FALSE(answer.ok());
  EXPECT_THAT(answer.error().message(), ::testing::HasSubstr("stopping"));
  EXPECT_TRUE(test::eventually([&] { return resolver->running() == 0; }));
  bool failed_in_place = false;
  resolver->resolve("gw.example.test", [&](DnsResolver::Answer later) { failed_in_place = !later.ok(); });
  EXPECT_TRUE(failed_in_place);
}

}  // namespace
}  // namespace qorvane::clientd::api::resolver_tests
