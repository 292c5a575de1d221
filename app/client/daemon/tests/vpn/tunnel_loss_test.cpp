// A tunnel that ends on its own: the VPN manager's notification ends its
// connection as a disconnect does, and only that connection. And the policy
// changes that come beside a connection's end: each applies the policy of the
// state it finds, never one of a connection that has ended.

#include "daemon/app/connection_end.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/service_state.hpp"
#include "daemon/app/subsystems.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "support/fake_wireguard.hpp"
#include "support/log_capture.hpp"
#include "support/vpn_fakes.hpp"

namespace qorvane::clientd::app {
namespace {

using adapters::wg::Bytes;
using vpn::IpAddress;
using vpn::Ipv4Address;
using vpn::VpnState;

const killswitch::BypassEndpoint kApi{443, IpAddress(Ipv4Address(192, 0, 2, 10)), killswitch::BypassProtocol::Tcp};

class TunnelLossTest : public ::testing::Test {
 public:
  TunnelLossTest() {
    auto fw = std::make_unique<test::FakeFirewall>();
    firewall = fw->shared;
    kill_switch = std::make_shared<killswitch::KillSwitch>(std::vector{kApi}, std::move(fw));
    EXPECT_TRUE(kill_switch->configure(true, false).ok());
    auto dns_adapter = std::make_unique<test::FakeDns>();
    dns = dns_adapter->shared;
    vpn = std::make_shared<vpn::VpnManager>(wg);
    state = std::make_shared<ServiceState>(nullptr, kill_switch, std::move(dns_adapter), GatewayClientConfig{}, vpn,
                                           nullptr);
    backend = build_backend(state);
    watch_tunnel_loss(state, backend, io.get_executor(), nullptr);
  }

  // A connect that comes up, as the connect flow drives the manager; its generation.
  std::uint64_t connect(const std::string& server) {
    auto attempt = vpn->begin_connect(server);
    EXPECT_TRUE(attempt);
    if (!attempt) return 0;
    EXPECT_TRUE(vpn->connect_tunnel(server, Ipv4Address(10, 66, 77, 5), Bytes(32, 3), "wg.example.net",
                                    IpAddress(Ipv4Address(203, 0, 113, 7)), 51820, attempt->id)
                    .ok());
    auto info = vpn->connection_info();
    EXPECT_TRUE(info && kill_switch->apply_connected(*info).ok());
    return attempt->id;
  }

  // Runs what the notifications posted, to its end.
  void settle() {
    io.restart();
    io.run();
  }

  common::Status disconnect() {
    auto done = boost::asio::co_spawn(io, end_connection(state, backend, {}, ConnectionEnd{}), boost::asio::use_future);
    settle();
    return done.get();
  }

  std::size_t reverts() {
    std::lock_guard lock(dns->mutex);
    return dns->reverted.size();
  }

  boost::asio::io_context io;
  std::shared_ptr<test::FakeFirewall::Shared> firewall;
  std::shared_ptr<killswitch::KillSwitch> kill_switch;
  std::shared_ptr<test::FakeDns::Shared> dns;
  std::shared_ptr<test::FakeWireGuard> wg = std::make_shared<test::FakeWireGuard>();
  std::shared_ptr<vpn::VpnManager> vpn;
  std::shared_ptr<ServiceState> state;
  std::shared_ptr<grpc::Backend> backend;
};

TEST_F(TunnelLossTest, ALostTunnelEndsItsConnectionAsADisconnectDoes) {
  connect("nl-ams-1");
  ASSERT_EQ(firewall->applied.back().tunnel_interface, std::optional<std::string>("qorvane0"));
  test::LogCapture logs;
  ASSERT_TRUE(wg->shared->lose(0, "signal 9"));
  settle();

  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
  EXPECT_FALSE(vpn->connection_info());
  EXPECT_EQ(wg->shared->live_tunnels, 0);
  // The key went with the record: a tunnel cannot be built without a new one.
  EXPECT_EQ(vpn->connect_tunnel("x", Ipv4Address(10, 0, 0, 2), Bytes(32, 3), "wg", IpAddress(Ipv4Address(1, 2, 3, 4)),
                                51820)
                .error()
                .message(),
            "No private key - generate_keypair must be called first");
  EXPECT_EQ(dns->reverted, std::vector<std::string>{"qorvane0"});
  // The blocked policy of the kill switch, as after a disconnect.
  EXPECT_EQ(firewall->applied.back(), killswitch::blocked_policy({kApi}, false));
  EXPECT_EQ(logs.count("VPN tunnel lost (signal 9); disconnecting"), 1) << logs.peek();
}

// A notification that comes late, after its connection has ended through a
// disconnect and a newer connection is up, leaves the newer one alone.
TEST_F(TunnelLossTest, ALateNotificationOfAnEarlierTunnelLeavesTheNewerConnection) {
  connect("nl-ams-1");
  adapters::wg::TunnelLost first;
  {
    std::lock_guard lock(wg->shared->mutex);
    first = wg->shared->lost_listeners.at(0);
  }
  ASSERT_TRUE(first);
  ASSERT_TRUE(disconnect().ok());
  connect("us-nyc-1");
  const std::size_t policies = firewall->applied.size();
  const std::size_t reverted = reverts();

  first("signal 9");  // its tunnel went just before the disconnect released it
  settle();
  EXPECT_EQ(vpn->state(), VpnState::Connected);
  EXPECT_EQ(vpn->connection_info()->server_id, "us-nyc-1");
  EXPECT_EQ(wg->shared->live_tunnels, 1);
  EXPECT_EQ(reverts(), reverted);
  EXPECT_EQ(firewall->applied.size(), policies);

  // The newer tunnel's own loss still counts.
  ASSERT_TRUE(wg->shared->lose(1, "exit status 1"));
  settle();
  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
}

// A loss and a user's disconnect at once: one of them takes the connection
// down, the other finds it gone; the DNS goes back once.
TEST_F(TunnelLossTest, ALossBesideADisconnectTakesTheConnectionDownOnce) {
  connect("nl-ams-1");
  ASSERT_TRUE(wg->shared->lose(0, "signal 9"));  // posted, not yet run
  auto asked = boost::asio::co_spawn(io, end_connection(state, backend, {}, ConnectionEnd{}), boost::asio::use_future);
  settle();
  const common::Status reply = asked.get();
  if (!reply.ok()) {
    EXPECT_EQ(reply.error().message(), "Not connected");
  }
  EXPECT_EQ(vpn->state(), VpnState::Disconnected);
  EXPECT_EQ(reverts(), 1u);
  EXPECT_EQ(wg->shared->live_tunnels, 0);
  EXPECT_EQ(firewall->applied.back(), killswitch::blocked_policy({kApi}, false));
}

// The connected policy asked for by a check that read the connection before a
// disconnect ended it (a reconciliation after a DNS change) is not applied: the
// disconnect's blocked policy stays.
TEST_F(TunnelLossTest, AConnectedPolicyOfAConnectionThatHasEndedIsNotApplied) {
  connect("nl-ams-1");
  const std::optional<vpn::ConnectionInfo> seen = backend->connection_info();
  ASSERT_TRUE(seen);
  ASSERT_TRUE(disconnect().ok());
  ASSERT_EQ(firewall->applied.back(), killswitch::blocked_policy({kApi}, false));
  const std::size_t policies = firewall->applied.size();

  EXPECT_FALSE(backend->apply_connected(*seen).ok());
  EXPECT_EQ(firewall->applied.size(), policies);

  // Nor that of an earlier connection once a newer one is up.
  connect("us-nyc-1");
  const std::size_t newer = firewall->applied.size();
  EXPECT_FALSE(backend->apply_connected(*seen).ok());
  EXPECT_EQ(firewall->applied.size(), newer);
  EXPECT_TRUE(backend->apply_connected(*backend->connection_info()).ok());
}

// A kill-switch change takes the VPN state as it finds it once it holds the
// kill switch, connected or not.
TEST_F(TunnelLossTest, AKillSwitchChangeAppliesThePolicyOfTheStateItFinds) {
  connect("nl-ams-1");
  const std::optional<vpn::ConnectionInfo> info = vpn->connection_info();
  ASSERT_TRUE(info);
  ASSERT_TRUE(backend->configure_kill_switch(true, true).ok());
  EXPECT_EQ(firewall->applied.back(), killswitch::connected_policy(*info, true).value());
  ASSERT_TRUE(disconnect().ok());
  ASSERT_TRUE(backend->configure_kill_switch(true, false).ok());
  EXPECT_EQ(firewall->applied.back(), killswitch::blocked_policy({kApi}, false));
}

}  // namespace
}  // namespace qorvane::clientd::app
