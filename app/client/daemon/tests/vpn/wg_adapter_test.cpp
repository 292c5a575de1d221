/*
 * Tests the WireGuard adapter layer: X25519 key derivation and base64, the adapter from
 * new_wireguard_adapter, and TunnelProcess. With QORVANE_PLATFORM_DIR set to a temporary
 * directory, the adapter keeps one JSON record per interface under wireguard/adapters. The tests
 * read that record, delete it or block it to drive connect, configuration, release and loss.
 * Lost-tunnel listeners must be called when the interface or the process ends from outside, even
 * if it ended before they were attached. They must not be called when the handle itself is
 * released or stopped.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <future>

#include <nlohmann/json.hpp>

#include "adapters/wg/keys.hpp"
#include "adapters/wg/nt_wireguard.hpp"
#include "adapters/wg/wireguard_go.hpp"
#include "qorvane/platform/program_files.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace qorvane::clientd::adapters::wg {
namespace {

using qorvane::testing::ScopedEnv;
using qorvane::testing::TempDir;

Bytes bytes_of(std::size_t n, std::uint8_t fill) { return Bytes(n, fill); }

// A configuration that connects; each test changes only the field it is about.
TunnelConfig good_config() {
  TunnelConfig c;
  c.gateway_public_key = bytes_of(32, 7);
  c.private_key = bytes_of(32, 9);
  c.persistent_keepalive = 25;
  c.assigned_ip = vpn::Ipv4Address(10, 66, 77, 5);
  c.endpoint_port = 51820;
  c.endpoint_ip = vpn::IpAddress(vpn::Ipv4Address(203, 0, 113, 7));
  return c;
}

class NtWireGuardTest : public ::testing::Test {
 protected:
  std::filesystem::path record_path() const { return dir / "wireguard" / "adapters" / "qorvane0.json"; }
  nlohmann::json record() const {
    std::ifstream in(record_path());
    return nlohmann::json::parse(in);
  }
  TempDir dir;
  // Members are built in declaration order, so the variable is already set when adapter is made.
  // They are destroyed in reverse order, so adapter goes before the variable is restored and the
  // directory is removed.
  ScopedEnv env{"QORVANE_PLATFORM_DIR", dir.path().string()};
  std::shared_ptr<WireGuardAdapter> adapter = new_wireguard_adapter();
};

TEST(WireGuardKeys, X25519AndBase64) {
  // RFC 7748, section 6.1: Alice's key pair.
  const Bytes priv = {0x77, 0x07, 0x6d, 0x0a, 0x73, 0x18, 0xa5, 0x7d, 0x3c, 0x16, 0xc1, 0x72, 0x51, 0xb2, 0x66, 0x45,
                      0xdf, 0x4c, 0x2f, 0x87, 0xeb, 0xc0, 0x99, 0x2a, 0xb1, 0x77, 0xfb, 0xa5, 0x1d, 0xb9, 0x2c, 0x2a};
  const Bytes pub = {0x85, 0x20, 0xf0, 0x09, 0x89, 0x30, 0xa7, 0x54, 0x74, 0x8b, 0x7d, 0xdc, 0xb4, 0x3e, 0xf7, 0x5a,
                     0x0d, 0xbf, 0x3a, 0x0d, 0x26, 0x38, 0x1a, 0xf4, 0xeb, 0xa4, 0xa9, 0x8e, 0xaa, 0x9b, 0x4e, 0x6a};
  EXPECT_EQ(derive_public_key(priv), pub);
  // A key of the wrong length gives an empty result rather than a failure.
  EXPECT_TRUE(derive_public_key(bytes_of(31, 1)).empty());

  const std::string text = to_base64(pub);
  // 32 bytes make 10 full groups of 3 plus 2 bytes left over: 11 groups of 4 characters, 44 in
  // all, with one '=' of padding.
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
  EXPECT_EQ(from_base64(text), pub);
  EXPECT_EQ(from_base64("AAE="), (Bytes{0, 1}));
  EXPECT_EQ(from_base64("AA=="), (Bytes{0}));
  // A character outside the alphabet, or a length that is not a multiple of 4, yields no value.
  EXPECT_FALSE(from_base64("AA*A"));
  EXPECT_FALSE(from_base64("AAA"));

  // Key generation succeeds even with a loader pointed at a directory that does not exist.
  NtWireGuard wg("qorvane0", library_loader("/nonexistent"));
  auto a = wg.generate_keypair();
  auto b = wg.generate_keypair();
  ASSERT_EQ(a.private_key.size(), 32u);
  EXPECT_EQ(a.public_key, derive_public_key(a.private_key));
  EXPECT_NE(a.private_key, b.private_key);
}

TEST_F(NtWireGuardTest, KeyLengthsAreCheckedBeforeAnythingIsCreated) {
  struct Case {
    std::size_t priv, gw;
    const char* text;
  };
  // With both lengths wrong, the private key is reported, so it is checked first.
  const Case cases[] = {
      {31, 32, "parse client private key: Invalid input length: 31"},
      {32, 33, "parse gateway public key: Invalid input length: 33"},
      {0, 0, "parse client private key: Invalid input length: 0"},
  };
  for (const auto& c : cases) {
    TunnelConfig config = good_config();
    config.private_key = bytes_of(c.priv, 1);
    config.gateway_public_key = bytes_of(c.gw, 2);
    test::LogCapture logs;
    auto r = adapter->connect(config);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.text);
    // Validation happens before any interface is created: there is no creation log line and no
    // record.
    EXPECT_EQ(logs.count("Creating WireGuard interface"), 0);
    EXPECT_FALSE(std::filesystem::exists(record_path()));
  }
}

TEST_F(NtWireGuardTest, TunnelConfigurationAsRecordedAndRemovedOnRelease) {
  {
    test::LogCapture logs;
    auto tunnel = adapter->connect(good_config());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    EXPECT_EQ(tunnel.value()->interface_name(), "qorvane0");
    EXPECT_EQ(logs.count("Setting peer endpoint: 203.0.113.7:51820"), 1);
    EXPECT_EQ(logs.count("Configuring WireGuard interface: address=10.66.77.5, gateway_pubkey=" +
                         to_base64(bytes_of(32, 7))),
              1);

    auto r = record();
    EXPECT_EQ(r["name"], "qorvane0");
    EXPECT_EQ(r["up"], true);
    EXPECT_TRUE(r["luid"].is_number_unsigned());
    EXPECT_EQ(r["addresses"], nlohmann::json::array({"10.66.77.5/32"}));
    EXPECT_EQ(r["listen_port"], 0);
    // good_config sets no MTU, so the record holds null.
    EXPECT_TRUE(r["mtu"].is_null());
    EXPECT_EQ(r["peers"].size(), 1u);
    EXPECT_EQ(r["peer"]["public_key"], to_base64(bytes_of(32, 7)));
    EXPECT_EQ(r["peer"]["endpoint"], "203.0.113.7:51820");
    EXPECT_EQ(r["peer"]["persistent_keepalive"], 25);
    // IPv6 must not pass beside the tunnel.
    EXPECT_EQ(r["peer"]["allowed_ips"], nlohmann::json::array({"0.0.0.0/0", "::/0"}));
  }
  // The tunnel handle went out of scope: the interface is gone.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
}

TEST_F(NtWireGuardTest, Ipv6EndpointIsBracketed) {
  TunnelConfig config = good_config();
  config.endpoint_ip = *vpn::IpAddress::parse("2001:db8::7");
  test::LogCapture logs;
  auto tunnel = adapter->connect(config);
  ASSERT_TRUE(tunnel.ok()) << tunnel.error();
  EXPECT_EQ(logs.count("Setting peer endpoint: [2001:db8::7]:51820"), 1);
  EXPECT_EQ(record()["peer"]["endpoint"], "[2001:db8::7]:51820");
}

// A removal that fails is logged with its error, and the release still returns normally.
TEST_F(NtWireGuardTest, FailedRemovalIsLoggedAndTheReleaseCompletes) {
  auto tunnel = adapter->connect(good_config());
  ASSERT_TRUE(tunnel.ok()) << tunnel.error();
  std::filesystem::remove(record_path());  // someone removed the adapter under us
  test::LogCapture logs;
  // Resetting the handle releases the tunnel, which tries to delete the record that is now gone.
  tunnel.value().reset();
  EXPECT_EQ(logs.count("Removing WireGuard interface 'qorvane0'"), 1);
  EXPECT_EQ(logs.count("Failed to remove WireGuard interface: Failed to delete adapter: Element not found. (1168)"), 1);
}

TEST_F(NtWireGuardTest, LibraryThatCannotBeLoadedIsAnOrdinaryConnectFailure) {
  TempDir empty;
  NtWireGuard wg("qorvane0", library_loader(empty.path()));
  test::LogCapture logs;
  auto r = wg.connect(good_config());
  ASSERT_FALSE(r.ok());
  // rfind with position 0 returns 0 only when the error starts with this prefix.
  EXPECT_EQ(r.error().rfind("create WireGuard interface: Failed to load WireGuard library: ", 0), 0u) << r.error();
  // Nothing was created, so nothing is removed.
  EXPECT_EQ(logs.count("Removing WireGuard interface"), 0);

  // The library is looked for beside the executable, not in the working directory.
  EXPECT_EQ(platform::binaries_dir(), platform::executable_dir() / "binaries");
}

TEST_F(NtWireGuardTest, ConfigureFailureLeavesNoRemovalLine) {
  // A record that cannot be rewritten makes the configuration step fail.
  ASSERT_TRUE(std::filesystem::create_directories(record_path()));
  test::LogCapture logs;
  auto r = adapter->connect(good_config());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("configure WireGuard interface: ", 0), 0u) << r.error();
  // The interface was created, but a failed configuration still logs no removal line.
  EXPECT_EQ(logs.count("Removing WireGuard interface"), 0);
}

// A listener that keeps what it was told, once.
struct LostListener {
  // Shared with every listener made by listener(), so the promise outlives this object. A second
  // report would throw from set_value.
  std::shared_ptr<std::promise<std::string>> told = std::make_shared<std::promise<std::string>>();
  std::future<std::string> how = told->get_future();
  TunnelLost listener() {
    return [told = told](std::string text) { told->set_value(std::move(text)); };
  }
  // A limit of 0 polls without blocking.
  bool told_within(std::chrono::seconds limit) { return how.wait_for(limit) == std::future_status::ready; }
};

TEST_F(NtWireGuardTest, AnAdapterRemovedUnderUsIsReportedLost) {
  // Removed after the listener is in place, and before.
  for (const bool removed_first : {false, true}) {
    auto tunnel = adapter->connect(good_config());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    LostListener lost;
    if (removed_first) {
      ASSERT_TRUE(std::filesystem::remove(record_path()));
    }
    tunnel.value()->on_lost(lost.listener());
    if (!removed_first) {
      // Nothing is reported while the record is still in place.
      EXPECT_FALSE(lost.told_within(std::chrono::seconds(0)));
      ASSERT_TRUE(std::filesystem::remove(record_path()));
    }
    // The report can arrive asynchronously, so wait up to 60 seconds.
    ASSERT_TRUE(lost.told_within(std::chrono::seconds(60)));
    EXPECT_EQ(lost.how.get(), "the adapter was removed");
  }
}

TEST_F(NtWireGuardTest, ItsOwnReleaseIsNoLoss) {
  LostListener lost;
  {
    auto tunnel = adapter->connect(good_config());
    ASSERT_TRUE(tunnel.ok()) << tunnel.error();
    tunnel.value()->on_lost(lost.listener());
  }
  // Releasing the handle removes the record, yet the listener is never told.
  EXPECT_FALSE(std::filesystem::exists(record_path()));
  EXPECT_FALSE(lost.told_within(std::chrono::seconds(0)));
}

// The tunnel process's end, with a process that stands in for wireguard-go
// ("sleep 600": the interface name is its only argument).
TEST(TunnelProcess, AnEndOnItsOwnIsReportedAndAStopIsNot) {
  {
    auto process = TunnelProcess::spawn("/bin/sleep", "600");
    ASSERT_TRUE(process.ok()) << process.error();
    LostListener lost;
    process.value()->on_exit(lost.listener());
    test::LogCapture logs;
    // SIGKILL ends the process from outside; the report names the signal as "signal 9".
    ASSERT_EQ(::kill(process.value()->pid(), SIGKILL), 0);
    ASSERT_TRUE(lost.told_within(std::chrono::seconds(60)));
    EXPECT_EQ(lost.how.get(), "signal 9");
    EXPECT_EQ(logs.count("ended on its own (signal 9)"), 1);
    // Ended before anyone listened: told at once.
    LostListener late;
    // A listener attached after the end is called at once with the same text.
    process.value()->on_exit(late.listener());
    ASSERT_TRUE(late.told_within(std::chrono::seconds(0)));
    EXPECT_EQ(late.how.get(), "signal 9");
  }
  auto process = TunnelProcess::spawn("/bin/sleep", "600");
  ASSERT_TRUE(process.ok()) << process.error();
  LostListener lost;
  process.value()->on_exit(lost.listener());
  // stop ends the process with SIGTERM, recorded as "signal 15", and does not call the listener.
  process.value()->stop();
  EXPECT_EQ(process.value()->ended(), "signal 15");
  EXPECT_FALSE(lost.told_within(std::chrono::seconds(0)));
}

}  // namespace
}  // namespace qorvane::clientd::adapters::wg
