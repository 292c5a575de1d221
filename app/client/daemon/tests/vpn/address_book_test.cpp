// The gateway addresses kept from the last successful lookups, and the
// kill-switch bypass made with them when a lookup fails.

#include "api/address_book.hpp"

#include <gtest/gtest.h>

#include <filesystem>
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

common::Result<Addresses> answer(Addresses a) { return a; }
common::Result<Addresses> no_answer() { return common::Error("Temporary failure in name resolution"); }

TEST(GatewayAddressBook, KeepsTheLastSuccessfulLookupInItsFileAndUsesItWhenALookupFails) {
  testing::TempDir dir;
  const fs::path path = dir / "data" / "gateway-addresses.json";
  {
    GatewayAddressBook book(path);
    int told = 0;
    book.set_observer([&] { ++told; });
    auto first = book.resolve("gw.example.test", [] { return answer({ip("192.0.2.1"), ip("192.0.2.1"), ip("2001:db8::1")}); });
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(told, 1);
    // The same answer again writes nothing and tells nobody.
    fs::remove(path);
    ASSERT_TRUE(book.resolve("gw.example.test", [] { return answer({ip("192.0.2.1"), ip("2001:db8::1")}); }).ok());
    EXPECT_EQ(told, 1);
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(book.resolve("gw.example.test", [] { return answer({ip("192.0.2.9")}); }).ok());
    EXPECT_EQ(told, 2);
    ASSERT_TRUE(book.resolve("gw.example.test", [] { return answer({ip("192.0.2.1"), ip("2001:db8::1")}); }).ok());
    // Written whole: no temporary sibling stays beside it.
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
  }
  // A later run: a lookup that fails or finds nothing takes the kept addresses.
  GatewayAddressBook book(path);
  const Addresses kept{ip("192.0.2.1"), ip("2001:db8::1")};
  EXPECT_EQ(book.kept("gw.example.test"), kept);
  auto failed = book.resolve("gw.example.test", no_answer);
  ASSERT_TRUE(failed.ok());
  EXPECT_EQ(failed.value(), kept);
  auto empty = book.resolve("gw.example.test", [] { return answer({}); });
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty.value(), kept);
  // A name never resolved: the lookup's error, saying that nothing is kept.
  auto unknown = book.resolve("other.example.test", no_answer);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().chain(), (std::vector<std::string>{"no addresses of other.example.test are kept from an earlier lookup",
                                                               "Temporary failure in name resolution"}));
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

// Start-up: an address that neither resolves nor has kept addresses is left
// out of the bypass, with its error; the others stay.
TEST(GatewayAddressBook, TheBypassHoldsWhatResolvesOrIsKept) {
  testing::TempDir dir;
  auto book = std::make_shared<GatewayAddressBook>(dir / "gateway-addresses.json");
  book->record("kept.example.test", {ip("192.0.2.7"), ip("2001:db8::7")});
  int lookups = 0;
  const vpn::Resolver blocked = [&](const std::string& host, std::uint16_t) -> common::Result<Addresses> {
    ++lookups;
    if (auto literal = IpAddress::parse(host)) return Addresses{*literal};
    return common::Error("Temporary failure in name resolution");
  };
  const auto configured =
      clientd::test::addresses({"https://kept.example.test", "https://new.example.test:8443", "https://10.1.2.3:9443"});
  using vpn::BypassEndpoint;
  using vpn::BypassProtocol;
  const std::vector<BypassEndpoint> expected{{443, ip("192.0.2.7"), BypassProtocol::Tcp},
                                             {9443, ip("10.1.2.3"), BypassProtocol::Tcp}};

  auto bypass = vpn::resolve_available_bypass(configured, vpn::keeping_addresses(book, blocked));
  EXPECT_EQ(lookups, 3);
  EXPECT_EQ(bypass.endpoints, expected);
  ASSERT_EQ(bypass.failures.size(), 1u);
  EXPECT_EQ(bypass.failures[0].chain(),
            (std::vector<std::string>{"failed to resolve gateway address: https://new.example.test:8443",
                                      "no addresses of new.example.test are kept from an earlier lookup",
                                      "Temporary failure in name resolution"}));
  EXPECT_EQ(vpn::kept_bypass(configured, *book), expected);
  // Once the name resolves, the bypass made from the book has it too.
  book->record("new.example.test", {ip("192.0.2.8")});
  EXPECT_EQ(vpn::kept_bypass(configured, *book).size(), 3u);
  // Address literals never go into the book.
  EXPECT_TRUE(book->kept("10.1.2.3").empty());
}

}  // namespace
}  // namespace qorvane::clientd::api
