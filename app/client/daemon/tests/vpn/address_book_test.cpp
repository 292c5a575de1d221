// The gateway addresses kept from the last successful lookups, and the
// kill-switch bypass made with them when a lookup fails.

#include "api/address_book.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>

#include "daemon/vpn/endpoint_resolution.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd::api {
namespace {

using vpn::IpAddress;
namespace fs = std::filesystem;

IpAddress ip(const char* text) { return *IpAddress::parse(text); }
using Addresses = std::vector<IpAddress>;

common::Result<Addresses> no_answer() { return common::Error("Temporary failure in name resolution"); }

// A resolver that answers only when the test says: its lookups wait until then.
struct HeldLookups {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::function<void(PendingLookup::Answer)>>> waiting;
  int started = 0;
  GatewayAddressBook::Lookup lookup() {
    return [this](const std::string& host, std::uint16_t, std::function<void(PendingLookup::Answer)> done) {
      std::lock_guard lock(mutex);
      ++started;
      waiting.emplace_back(host, std::move(done));
    };
  }
  // Answers every lookup of `host` waiting now.
  void answer(const std::string& host, PendingLookup::Answer answer) {
    std::vector<std::function<void(PendingLookup::Answer)>> now;
    {
      std::lock_guard lock(mutex);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (it->first == host) {
          now.push_back(std::move(it->second));
          it = waiting.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& done : now) done(answer);
  }
};

// Only an address whose handshake verified the name is kept; a lookup's
// answer (a claim: a captive portal or a hijacking network answers any name)
// never replaces it.
TEST(GatewayAddressBook, KeepsOnlyVerifiedAddressesInItsFile) {
  testing::TempDir dir;
  const fs::path path = dir / "data" / "gateway-addresses.json";
  {
    GatewayAddressBook book(path);
    int told = 0;
    book.set_observer([&] { ++told; });
    book.verified("gw.example.test", ip("192.0.2.1"));
    EXPECT_EQ(told, 1);
    // The same address again writes nothing and tells nobody.
    fs::remove(path);
    book.verified("gw.example.test", ip("192.0.2.1"));
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(fs::exists(path));
    // A newly verified address goes first; the earlier one stays behind it.
    book.verified("gw.example.test", ip("192.0.2.9"));
    EXPECT_EQ(told, 2);
    EXPECT_EQ(book.kept("gw.example.test"), (Addresses{ip("192.0.2.9"), ip("192.0.2.1")}));
    // Written whole: no temporary sibling stays beside it.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
    // Once the name has a proved address, a lookup's answer is not offered for it.
    book.offer("gw.example.test", {ip("10.231.0.1")});
    EXPECT_EQ(told, 2);
    EXPECT_EQ(book.kept("gw.example.test"), (Addresses{ip("192.0.2.9"), ip("192.0.2.1")}));
    EXPECT_EQ(book.candidates("gw.example.test"), (Addresses{ip("192.0.2.9"), ip("192.0.2.1")}));
  }
  // A later run has what was verified, and nothing of the offer.
  GatewayAddressBook book(path);
  EXPECT_EQ(book.kept("gw.example.test"), (Addresses{ip("192.0.2.9"), ip("192.0.2.1")}));
  EXPECT_EQ(book.candidates("gw.example.test"), (Addresses{ip("192.0.2.9"), ip("192.0.2.1")}));
  EXPECT_TRUE(book.candidates("other.example.test").empty());
}

// The cap counts what the kill switch's bypass can carry: IPv4 first.
TEST(GatewayAddressBook, TheCapCountsIpv4AddressesFirst) {
  testing::TempDir dir;
  GatewayAddressBook book(dir / "gateway-addresses.json");
  Addresses answer;  // 17 AAAA before one A, as a dual-stack machine sorts them
  for (int i = 1; i <= 17; ++i) answer.push_back(ip(("2001:db8::" + std::to_string(i)).c_str()));
  answer.push_back(ip("192.0.2.18"));
  book.record("gw.example.test", answer);
  const Addresses kept = book.kept("gw.example.test");
  ASSERT_EQ(kept.size(), GatewayAddressBook::kMaxAddresses);
  EXPECT_EQ(kept.front(), ip("192.0.2.18"));
  book.offer("v6first.example.test", answer);
  EXPECT_EQ(book.candidates("v6first.example.test").front(), ip("192.0.2.18"));
  // A verified IPv6 address goes behind the IPv4 ones.
  book.verified("gw.example.test", ip("2001:db8::99"));
  EXPECT_EQ(book.kept("gw.example.test").front(), ip("192.0.2.18"));
  // Twenty IPv4 answers: sixteen are let through, also from an offer.
  Addresses twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(ip(("198.51.100." + std::to_string(i)).c_str()));
  book.offer("many.example.test", twenty);
  EXPECT_EQ(book.candidates("many.example.test").size(), GatewayAddressBook::kMaxAddresses);
  EXPECT_EQ(vpn::kept_bypass(clientd::test::addresses({"https://many.example.test"}), book).size(),
            GatewayAddressBook::kMaxAddresses);
}

// One lookup per name at a time, without a thread of its own; its answer is not kept.
TEST(GatewayAddressBook, OneLookupPerNameAtATimeKeepsNothing) {
  testing::TempDir dir;
  HeldLookups resolver;
  GatewayAddressBook book(dir / "gateway-addresses.json", {}, resolver.lookup());
  auto first = book.look_up("gw.example.test", 443);
  auto second = book.look_up("gw.example.test", 443);
  EXPECT_EQ(first, second);
  EXPECT_FALSE(first->answer().has_value());
  std::optional<Addresses> told;
  first->on_done([&](const PendingLookup::Answer& a) { told = a.value(); });
  resolver.answer("gw.example.test", Addresses{ip("192.0.2.5")});
  EXPECT_EQ(told, Addresses{ip("192.0.2.5")});
  EXPECT_EQ(resolver.started, 1);
  EXPECT_TRUE(book.kept("gw.example.test").empty());
  // Once it has answered, the next look_up is a fresh lookup.
  auto third = book.look_up("gw.example.test", 443);
  EXPECT_NE(third, first);
  EXPECT_GT(third->serial(), first->serial());
  EXPECT_EQ(resolver.started, 2);
  // Without a resolver a lookup fails at once.
  GatewayAddressBook none(dir / "other.json");
  EXPECT_FALSE(none.look_up("gw.example.test", 443)->answer().value().ok());
}

// What a lookup offered (a captive portal may have answered) is tried and
// let through, and kept in the file across a stop (the next start may be
// unable to look the name up), until a handshake proves the name, one
// disproves the address, or a later lookup's answer replaces it.
TEST(GatewayAddressBook, AnOfferLastsUntilAProofADisproofOrTheNextAnswer) {
  const IpAddress portal = ip("198.51.100.10"), real = ip("203.0.113.6"), other = ip("192.0.2.44");
  using Step = std::function<void(GatewayAddressBook&)>;
  const auto offer = [](Addresses a, std::uint64_t serial = 0) -> Step {
    return [a, serial](GatewayAddressBook& b) { b.offer("gw.example.test", a, serial); };
  };
  const auto prove = [](IpAddress a) -> Step { return [a](GatewayAddressBook& b) { b.verified("gw.example.test", a); }; };
  const auto disprove = [](IpAddress a) -> Step {
    return [a](GatewayAddressBook& b) { b.disproved("gw.example.test", a); };
  };
  const Step stop = [](GatewayAddressBook& b) { b.stop(); };
  const struct {
    const char* what;
    std::vector<Step> steps;
    Addresses candidates;  // also after a restart (read from the file)
    Addresses offered;
  } cases[] = {
      {"an offer outlives the stop", {offer({portal, real}), stop}, {portal, real}, {portal, real}},
      {"the next answer replaces the offer", {offer({portal}), offer({real, other})}, {real, other}, {real, other}},
      {"an answer without addresses keeps it", {offer({portal}), offer({})}, {portal}, {portal}},
      {"an answer without IPv4 addresses keeps IPv4 ones", {offer({real}), offer({ip("2001:db8::6")})}, {real}, {real}},
      {"a proof ends it", {offer({portal, real}), prove(real)}, {real}, {}},
      {"a disproof drops that address at once", {offer({portal, real}), disprove(portal)}, {real}, {real}},
      {"the last address disproved ends it", {offer({portal}), disprove(portal)}, {}, {}},
      {"a proved address is never disproved", {prove(real), disprove(real)}, {real}, {}},
      {"no answer is offered once the name is proved", {prove(real), offer({portal})}, {real}, {}},
      {"an earlier lookup's late answer is not offered", {offer({real}, 7), offer({portal}, 6)}, {real}, {real}},
      {"nothing is offered after the stop", {stop, offer({portal})}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    const fs::path path = dir / "gateway-addresses.json";
    {
      GatewayAddressBook book(path);
      for (const auto& step : c.steps) step(book);
      EXPECT_EQ(book.candidates("gw.example.test"), c.candidates);
      EXPECT_EQ(book.offered("gw.example.test"), c.offered);
    }
    GatewayAddressBook again(path);
    EXPECT_EQ(again.candidates("gw.example.test"), c.candidates);
    EXPECT_EQ(again.offered("gw.example.test"), c.offered);
  }

  // Twenty dead addresses ahead of the good one in the resolver's order: the good one stays among the sixteen.
  testing::TempDir dir;
  GatewayAddressBook book(dir / "gateway-addresses.json");
  Addresses answer;
  for (int i = 1; i <= 21; ++i) answer.push_back(ip(("198.51.100." + std::to_string(i)).c_str()));
  book.offer("many.example.test", answer);
  const Addresses offered = book.offered("many.example.test");
  EXPECT_EQ(offered.size(), GatewayAddressBook::kMaxAddresses);
  EXPECT_EQ(offered.front(), ip("198.51.100.1"));
  EXPECT_EQ(offered.back(), ip("198.51.100.21"));
  // Each change is told to the observer.
  int told = 0;
  book.set_observer([&] { ++told; });
  book.offer("many.example.test", {real});
  book.disproved("many.example.test", real);
  book.disproved("many.example.test", real);
  EXPECT_EQ(told, 2);

  // A file of an earlier version (no offers) reads; an offer in the file for a proved name is not.
  const fs::path old = dir.write("old.json", "{\"hosts\": [{\"host\": \"gw.example.test\", \"addresses\": [\"203.0.113.6\"]}]}");
  EXPECT_EQ(GatewayAddressBook(old).candidates("gw.example.test"), Addresses{real});
  const fs::path both = dir.write(
      "both.json",
      "{\"hosts\": [{\"host\": \"gw.example.test\", \"addresses\": [\"203.0.113.6\"]}],"
      " \"offered\": [{\"host\": \"gw.example.test\", \"addresses\": [\"198.51.100.10\"]},"
      " {\"host\": \"new.example.test\", \"addresses\": [\"192.0.2.44\"]}]}");
  GatewayAddressBook read(both);
  EXPECT_EQ(read.candidates("gw.example.test"), Addresses{real});
  EXPECT_EQ(read.candidates("new.example.test"), Addresses{other});
}

// The stop ends every lookup still running at once (the resolver's own
// lookups are cancelled too), and later ones fail at once; lookups of many
// names at once are bounded.
TEST(GatewayAddressBook, TheStopEndsEveryLookupAtOnce) {
  testing::TempDir dir;
  HeldLookups resolver;
  int cancelled = 0;
  GatewayAddressBook book(dir / "gateway-addresses.json", {}, resolver.lookup(), [&] { ++cancelled; });
  std::vector<std::shared_ptr<PendingLookup>> held;
  for (std::size_t i = 0; i < GatewayAddressBook::kMaxLookups + 2; ++i) {
    held.push_back(book.look_up("host" + std::to_string(i) + ".example.test", 443));
  }
  const auto ended = std::count_if(held.begin(), held.end(), [](const auto& l) { return l->answer().has_value(); });
  EXPECT_EQ(static_cast<std::size_t>(ended), 2u) << "lookups past the bound fail at once";
  EXPECT_EQ(static_cast<std::size_t>(resolver.started), GatewayAddressBook::kMaxLookups);

  book.stop();
  EXPECT_EQ(cancelled, 1);
  for (const auto& lookup : held) {
    ASSERT_TRUE(lookup->answer().has_value());
    EXPECT_FALSE(lookup->answer()->ok());
  }
  EXPECT_FALSE(book.look_up("later.example.test", 443)->answer().value().ok());
  // A late answer of a cancelled lookup changes nothing.
  resolver.answer("host0.example.test", Addresses{ip("192.0.2.5")});
  EXPECT_FALSE(held.front()->answer()->ok());
  EXPECT_TRUE(book.candidates("host0.example.test").empty());
}

// The endpoint's name: a kept address is taken when the lookup does not
// answer at once (also with the kill switch off); with none kept the wait is
// bounded and its failure names the name.
TEST(GatewayAddressBook, TheEndpointNeverWaitsLongOnASilentLookup) {
  testing::TempDir dir;
  HeldLookups resolver;
  auto book = std::make_shared<GatewayAddressBook>(dir / "gateway-addresses.json", std::vector<std::string>{},
                                                   resolver.lookup());
  book->set_lookup_limit(std::chrono::milliseconds(200));
  book->verified("wg.example.test", ip("203.0.113.5"));
  const auto find = [&](const std::string& host) {
    boost::asio::io_context io;
    std::optional<common::Result<IpAddress>> found;
    auto run = [&]() -> boost::asio::awaitable<void> {
      found.emplace(co_await vpn::find_peer_endpoint(book, host, 51820, {}));
    };
    boost::asio::co_spawn(io, run(), boost::asio::detached);
    io.run();
    return std::move(found).value();
  };
  auto kept = find("wg.example.test");
  ASSERT_TRUE(kept.ok()) << kept.error().chain_text();
  EXPECT_EQ(kept.value(), ip("203.0.113.5"));
  auto unknown = find("new.example.test");
  ASSERT_FALSE(unknown.ok());
  EXPECT_THAT(unknown.error().chain_text(), ::testing::HasSubstr("no answer for new.example.test within 0.2 s"));
  // A fresh answer that comes at once wins over the kept address (the endpoint moved).
  resolver.answer("wg.example.test", Addresses{});
  resolver.answer("new.example.test", Addresses{});
  boost::asio::io_context io;
  std::optional<common::Result<IpAddress>> moved;
  auto run = [&]() -> boost::asio::awaitable<void> {
    moved.emplace(co_await vpn::find_peer_endpoint(book, "wg.example.test", 51820, {}));
  };
  boost::asio::co_spawn(io, run(), boost::asio::detached);
  io.run_one();  // the lookup has started
  resolver.answer("wg.example.test", Addresses{ip("198.51.100.77")});
  io.run();
  ASSERT_TRUE(moved.has_value() && moved->ok());
  EXPECT_EQ(moved->value(), ip("198.51.100.77"));
}

TEST(GatewayAddressBook, ADamagedFileIsIgnoredAndReplaced) {
  testing::TempDir dir;
  const char* damaged[] = {
      "",
      "{\"hosts\": [",
      "[]",
      "{\"hosts\": {}}",
      "{\"hosts\": [{\"host\": \"gw.example.test\"}]}",
      "{\"hosts\": [{\"host\": \"gw.example.test\", \"addresses\": []}]}",
      "{\"hosts\": [{\"host\": \"gw.example.test\", \"addresses\": [\"not-an-address\"]}]}",
      "{\"hosts\": [{\"host\": \"\", \"addresses\": [\"192.0.2.1\"]}]}",
      "{\"hosts\": [{\"host\": \"gw.example.test\", \"addresses\": [\"192.0.2.1\"]},"
      " {\"host\": \"gw.example.test\", \"addresses\": [\"192.0.2.2\"]}]}",
      "\xff\xfe",
  };
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    const fs::path path = dir.write("gateway-addresses.json", text);
    GatewayAddressBook book(path);
    EXPECT_TRUE(book.kept("gw.example.test").empty());
    book.record("gw.example.test", {ip("192.0.2.3")});
    EXPECT_EQ(GatewayAddressBook(path).kept("gw.example.test"), Addresses{ip("192.0.2.3")});
  }
  // Too large to be a file of ours.
  const fs::path big = dir.write("big.json", std::string(GatewayAddressBook::kMaxFileSize + 1, ' '));
  EXPECT_TRUE(GatewayAddressBook(big).kept("gw.example.test").empty());
}

TEST(GatewayAddressBook, HoldsABoundedNumberOfNamesAndAddresses) {
  testing::TempDir dir;
  const fs::path path = dir / "gateway-addresses.json";
  GatewayAddressBook book(path, {"gw.example.test"});
  Addresses many;
  for (int i = 1; i <= 40; ++i) many.push_back(ip(("192.0.2." + std::to_string(i)).c_str()));
  book.record("gw.example.test", many);
  EXPECT_EQ(book.kept("gw.example.test").size(), GatewayAddressBook::kMaxAddresses);
  book.record("first.example.test", {ip("198.51.100.2")});
  for (std::size_t i = 0; i < GatewayAddressBook::kMaxHosts; ++i) {
    book.record("h" + std::to_string(i) + ".example.test", {ip("198.51.100.1")});
  }
  // The one recorded longest ago goes first, but never the configured gateway's.
  EXPECT_TRUE(book.kept("first.example.test").empty());
  EXPECT_TRUE(book.kept("h0.example.test").empty());
  GatewayAddressBook again(path);
  EXPECT_EQ(again.kept("gw.example.test").size(), GatewayAddressBook::kMaxAddresses);
  EXPECT_EQ(again.kept("h1.example.test"), Addresses{ip("198.51.100.1")});
  EXPECT_EQ(again.kept("h31.example.test"), Addresses{ip("198.51.100.1")});
}

// Start-up: an address with neither kept nor offered addresses is left out
// of the bypass, with its error; the others stay. No lookup is made.
TEST(GatewayAddressBook, TheBypassHoldsWhatIsKeptOrOffered) {
  testing::TempDir dir;
  auto book = std::make_shared<GatewayAddressBook>(dir / "gateway-addresses.json");
  book->record("kept.example.test", {ip("192.0.2.7"), ip("2001:db8::7")});
  const auto configured =
      clientd::test::addresses({"https://kept.example.test", "https://new.example.test:8443", "https://10.1.2.3:9443"});
  using vpn::BypassEndpoint;
  using vpn::BypassProtocol;
  const std::vector<BypassEndpoint> expected{{443, ip("192.0.2.7"), BypassProtocol::Tcp},
                                             {9443, ip("10.1.2.3"), BypassProtocol::Tcp}};

  auto bypass = vpn::known_bypass(configured, *book);
  EXPECT_EQ(bypass.endpoints, expected);
  ASSERT_EQ(bypass.failures.size(), 1u);
  EXPECT_EQ(bypass.failures[0].chain(),
            (std::vector<std::string>{"failed to resolve gateway address: https://new.example.test:8443",
                                      "no addresses of new.example.test are kept from an earlier lookup",
                                      "the kill switch blocked its lookup"}));
  // Once the name is offered (or verified), the bypass has it too.
  book->offer("new.example.test", {ip("192.0.2.8")});
  EXPECT_EQ(vpn::kept_bypass(configured, *book).size(), 3u);
  // Address literals never go into the book.
  EXPECT_TRUE(book->kept("10.1.2.3").empty());
}

// Where a blocking policy holds lookups up, a name's candidates are taken
// without one; elsewhere a fresh lookup comes first, the candidates when it
// fails. Neither keeps what the lookup answered.
TEST(GatewayAddressBook, ResolversTakeCandidatesOrALookupFirst) {
  testing::TempDir dir;
  auto book = std::make_shared<GatewayAddressBook>(dir / "gateway-addresses.json");
  book->verified("gw.example.test", ip("192.0.2.1"));
  int lookups = 0;
  bool fail = false;
  const vpn::Resolver lookup = [&](const std::string& host, std::uint16_t) -> common::Result<Addresses> {
    ++lookups;
    if (fail) return no_answer().error();
    if (auto literal = IpAddress::parse(host)) return Addresses{*literal};
    return Addresses{ip("10.231.0.1")};
  };
  const auto known = vpn::known_first(book, lookup);
  EXPECT_EQ(known("gw.example.test", 443).value(), Addresses{ip("192.0.2.1")});
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(known("other.example.test", 443).value(), Addresses{ip("10.231.0.1")});
  EXPECT_EQ(lookups, 1);
  const auto fresh = vpn::lookup_first(book, lookup);
  EXPECT_EQ(fresh("gw.example.test", 443).value(), Addresses{ip("10.231.0.1")});
  EXPECT_EQ(book->kept("gw.example.test"), Addresses{ip("192.0.2.1")});
  EXPECT_TRUE(book->kept("other.example.test").empty());
  fail = true;
  EXPECT_EQ(fresh("gw.example.test", 443).value(), Addresses{ip("192.0.2.1")});
  auto unknown = fresh("other.example.test", 443);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().chain(), (std::vector<std::string>{"no addresses of other.example.test are kept from an earlier lookup",
                                                               "Temporary failure in name resolution"}));
}

}  // namespace
}  // namespace qorvane::clientd::api
