/*
 * Tests VpnManager against the fake WireGuard adapter, whose shared record lists each connect
 * configuration it received and counts the tunnels still alive. The tests follow the manager's
 * cycle: generate a key pair, mark a server as connecting, build the tunnel, then disconnect,
 * which drops both the connection record and the private key. They also check that an adapter
 * failure leaves state, record and key as they were. Steps tagged with an attempt id that a
 * disconnect or a newer begin_connect has superseded must write nothing.
 */
#include "daemon/vpn/vpn_manager.hpp"

#include <gtest/gtest.h>

#include "support/fake_wireguard.hpp"

namespace qorvane::clientd::vpn {
namespace {

using adapters::wg::Bytes;

class VpnManagerTest : public ::testing::Test {
 protected:
  // Builds a tunnel without an attempt id, with a fixed assigned address, gateway key, endpoint
  // and port; only the server varies.
  common::Status connect_tunnel(const std::string& server = "gw-1") {
    return vpn.connect_tunnel(server, Ipv4Address(10, 66, 77, 5), Bytes(32, 3), "wg.example.net",
                              IpAddress(Ipv4Address(203, 0, 113, 7)), 51820);
  }
  // Declared before vpn so it is initialised first: vpn's initialiser reads it.
  std::shared_ptr<test::FakeWireGuard> adapter = std::make_shared<test::FakeWireGuard>();
  VpnManager vpn{adapter};
};

// One full cycle: the key kept from generate_keypair reaches the adapter, the record fills on
// connect, and disconnect takes both away.
TEST_F(VpnManagerTest, ConnectKeepsKeyBuildsConfigAndFillsRecord) {
  const Bytes pub = vpn.generate_keypair();
  EXPECT_EQ(pub, Bytes(32, 0x81));
  ASSERT_TRUE(vpn.try_mark_connecting("gw-1"));
  EXPECT_EQ(vpn.state(), VpnState::Connecting);
  vpn.set_external_ip("198.51.100.1");  // before the tunnel: dropped by the new record
  ASSERT_TRUE(connect_tunnel().ok());

  ASSERT_EQ(adapter->shared->connects.size(), 1u);
  const auto& c = adapter->shared->connects[0];
  EXPECT_EQ(c.private_key, Bytes(32, 1));
  EXPECT_EQ(c.gateway_public_key, Bytes(32, 3));
  // The helper passes neither keepalive nor MTU, so 25 and the missing MTU come from the manager's
  // own configuration.
  EXPECT_EQ(c.persistent_keepalive, 25u);
  EXPECT_FALSE(c.mtu);
  EXPECT_EQ(c.endpoint_port, 51820);

  EXPECT_EQ(vpn.state(), VpnState::Connected);
  auto info = vpn.connection_info().value();
  EXPECT_EQ(info.server_id, "gw-1");
  EXPECT_EQ(info.endpoint, "wg.example.net");
  EXPECT_EQ(info.interface, "qorvane0");
  EXPECT_FALSE(info.external_ip);
  EXPECT_EQ(info.assigned_ip, Ipv4Address(10, 66, 77, 5));
  vpn.set_external_ip("198.51.100.1");
  EXPECT_EQ(vpn.connection_info()->external_ip, "198.51.100.1");

  // The key survives the connect; a second tunnel beside the first is refused.
  auto again = connect_tunnel();
  // The second tunnel is refused before the adapter builds anything, so the live count stays 1.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(adapter->shared->live_tunnels, 1);

  ASSERT_TRUE(vpn.disconnect().ok());
  EXPECT_EQ(vpn.state(), VpnState::Disconnected);
  EXPECT_FALSE(vpn.connection_info());
  EXPECT_EQ(adapter->shared->live_tunnels, 0);
  // The key was dropped with the record, so a reconnect needs a new generate_keypair first.
  EXPECT_EQ(connect_tunnel().error().message(), "No private key - generate_keypair must be called first");
}

TEST_F(VpnManagerTest, StateTransitionsWithoutTunnel) {
  // disconnect when Disconnected refuses; reset when Disconnected changes nothing.
  EXPECT_EQ(vpn.disconnect().error().message(), "Not connected");
  vpn.reset();
  EXPECT_EQ(vpn.state(), VpnState::Disconnected);

  // set_peer_endpoint / set_external_ip without a record change nothing.
  vpn.set_peer_endpoint("x", IpAddress(Ipv4Address(1, 2, 3, 4)), 1);
  vpn.set_external_ip("1.1.1.1");
  EXPECT_FALSE(vpn.connection_info());

  // Disconnect from Connecting drops record and key.
  vpn.generate_keypair();
  // Unlike try_mark_connecting, mark_connecting creates a record here, so set_peer_endpoint now
  // has somewhere to write.
  vpn.mark_connecting("a");
  vpn.set_peer_endpoint("wg", IpAddress(Ipv4Address(1, 2, 3, 4)), 51820);
  EXPECT_EQ(vpn.connection_info()->endpoint_port, 51820);
  ASSERT_TRUE(vpn.disconnect().ok());
  EXPECT_EQ(vpn.state(), VpnState::Disconnected);
  EXPECT_EQ(connect_tunnel().error().message(), "No private key - generate_keypair must be called first");

  // mark_connecting twice keeps the key and resets the record to the new identifier.
  vpn.generate_keypair();
  vpn.mark_connecting("first");
  vpn.set_peer_endpoint("wg", IpAddress(Ipv4Address(1, 2, 3, 4)), 51820);
  // A second mark_connecting replaces the record outright, so the endpoint written for "first" is
  // lost.
  vpn.mark_connecting("second");
  EXPECT_EQ(vpn.connection_info()->server_id, "second");
  EXPECT_EQ(vpn.connection_info()->endpoint, "");
  // try_mark_connecting refuses while already Connecting and leaves the record untouched.
  EXPECT_FALSE(vpn.try_mark_connecting("third"));
  EXPECT_EQ(vpn.connection_info()->server_id, "second");
  // The key from the earlier generate_keypair survived both mark_connecting calls.
  EXPECT_TRUE(connect_tunnel("second").ok());
}

TEST_F(VpnManagerTest, FailingAdapterLeavesEverythingAsItWas) {
  // The fake's connect fails with this message for as long as fail_with is set.
  adapter->shared->fail_with = "create WireGuard interface: boom";
  vpn.generate_keypair();
  vpn.mark_connecting("gw-1");
  vpn.set_peer_endpoint("wg", IpAddress(Ipv4Address(1, 2, 3, 4)), 51820);
  auto r = connect_tunnel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "create WireGuard interface: boom");
  // A failed build keeps the Connecting state and the endpoint already recorded, so the same
  // attempt can be retried.
  EXPECT_EQ(vpn.state(), VpnState::Connecting);
  EXPECT_EQ(vpn.connection_info()->endpoint, "wg");
  adapter->shared->fail_with.reset();
  EXPECT_TRUE(connect_tunnel().ok());  // the key is still there
}

TEST_F(VpnManagerTest, AnAttemptThatADisconnectEndedWritesNothing) {
  auto a = vpn.begin_connect("a");
  ASSERT_TRUE(a);
  // Each begin_connect issues an id; only the newest one counts as current.
  EXPECT_TRUE(vpn.is_current(a->id));
  auto ended = vpn.disconnect();
  ASSERT_TRUE(ended.ok());
  EXPECT_FALSE(vpn.is_current(a->id));
  // A disconnect issues an id of its own, which stays current until the next begin_connect.
  EXPECT_TRUE(vpn.is_current(ended.value()));
  auto b = vpn.begin_connect("b");
  ASSERT_TRUE(b);
  EXPECT_FALSE(vpn.is_current(ended.value()));  // a connect came after the disconnect

  // A's late steps leave B's record, tunnel and state alone.
  vpn.set_peer_endpoint("wg-a", IpAddress(Ipv4Address(1, 2, 3, 4)), 1111, a->id);
  EXPECT_EQ(vpn.connection_info()->endpoint, "");
  EXPECT_EQ(vpn.check_current(a->id).error().message(), ATTEMPT_ENDED);
  auto late = vpn.connect_tunnel("a", Ipv4Address(10, 0, 0, 9), Bytes(32, 3), "wg-a",
                                 IpAddress(Ipv4Address(1, 2, 3, 4)), 1111, a->id);
  EXPECT_EQ(late.error().message(), ATTEMPT_ENDED);
  // The stale connect_tunnel is refused before the adapter is ever called.
  EXPECT_TRUE(adapter->shared->connects.empty());
  // A stale reset_attempt reports false and leaves B's Connecting state as it is.
  EXPECT_FALSE(vpn.reset_attempt(a->id));
  EXPECT_EQ(vpn.state(), VpnState::Connecting);
  EXPECT_EQ(vpn.connection_info()->server_id, "b");

  ASSERT_TRUE(vpn.connect_tunnel("b", Ipv4Address(10, 66, 77, 5), Bytes(32, 3), "wg-b",
                                 IpAddress(Ipv4Address(203, 0, 113, 7)), 51820, b->id)
                  .ok());
  // Even after B is connected, A's id cannot write the external IP.
  vpn.set_external_ip("198.51.100.1", a->id);
  EXPECT_FALSE(vpn.connection_info()->external_ip);
  vpn.set_external_ip("198.51.100.2", b->id);
  EXPECT_EQ(vpn.connection_info()->external_ip, "198.51.100.2");
  EXPECT_EQ(vpn.connection_info()->endpoint, "wg-b");
}

}  // namespace
}  // namespace qorvane::clientd::vpn
