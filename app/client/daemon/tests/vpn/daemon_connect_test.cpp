// The daemon as a process against the stand-in provider and the platform
// stand-ins: sign in, connect to a chosen server, status, disconnect; the
// tunnel at the daemon's stop and when it ends on its own; a kill-switch
// change while a connect is under way.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <cstdlib>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "qorvane/client_common/settings_store.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "support/log_capture.hpp"
#include "support/provider_fixture.hpp"

namespace qorvane::clientd {
namespace {

using namespace std::chrono_literals;
using qorvane::testing::DaemonProcess;
using qorvane::testing::run_io;
using test::in_order;

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every filter name the filtering-engine stand-in holds, as one text.
std::string firewall_text(const DaemonProcess& d) {
  std::string out;
  for (const auto& root : {d.platform_dir(), d.dir() / "platform-run"}) {
    if (!std::filesystem::exists(root)) continue;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().string().find("wfp") != std::string::npos) out += read_all(e.path());
    }
  }
  return out;
}

// Whether `text` holds each of `needles`, in this order.
// The daemon started against `env`'s provider.
void start_against(DaemonProcess& d, const test::ProviderEnv& env) {
  {
    std::ofstream config(d.config_file(), std::ios::trunc);
    config << qorvane::testing::provider_config(env.provider->ca_path(), env.provider->address());
  }
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
}

// Signs in and connects to "nl-ams-1".
common::Result<rpc::Response<client::v1::ConnectVpnResponse>> sign_in_and_connect(DaemonProcess& d) {
  auto login = run_io([&](auto ex) {
    client::v1::LoginRequest request{"demo@example.net", "demo-password"};
    return d.client(ex).login(std::move(request));
  });
  if (!login.ok()) return common::Error(login.error().message());
  auto connected = run_io([&](auto ex) {
    client::v1::ConnectVpnRequest request{"nl-ams-1"};
    return d.client(ex).connect_vpn(std::move(request));
  });
  if (!connected.ok()) return common::Error(connected.error().message());
  return std::move(connected).value();
}

TEST(DaemonConnect, ChosenServerEndToEnd) {
  test::ProviderEnv env;
  DaemonProcess d;
  d.set_env("QORVANE_PLATFORM_RUN_DIR", (d.dir() / "platform-run").string());
  ASSERT_NO_FATAL_FAILURE(start_against(d, env));

  const std::string api_bypass = "allow bypass 127.0.0.1:" + std::to_string(env.provider->port()) + " Tcp";
  const std::string wg_bypass = "allow bypass 127.0.0.1:51820 Udp";
  EXPECT_NE(firewall_text(d).find(api_bypass), std::string::npos);

  auto connected = sign_in_and_connect(d);
  ASSERT_TRUE(connected.ok()) << connected.error().message() << "\n" << d.log();
  EXPECT_EQ(connected->message.server_id, "nl-ams-1");
  EXPECT_EQ(connected->message.assigned_ip, "10.8.0.2");
  EXPECT_EQ(connected->message.external_ip, "127.0.0.1");

  auto status = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  ASSERT_TRUE(status.ok());
  ASSERT_TRUE(status->message.connection);
  EXPECT_EQ(status->message.connection->state, client::v1::ConnectionState::Connected);
  EXPECT_EQ(status->message.connection->server_id, "nl-ams-1");
  EXPECT_EQ(status->message.connection->assigned_ip, "10.8.0.2");
  EXPECT_EQ(status->message.connection->external_ip, "127.0.0.1");

  // The tunnel, its DNS and the connected policy, as the stand-ins recorded them.
  const auto adapter = d.platform_dir() / "wireguard" / "adapters" / "qorvane0.json";
  ASSERT_TRUE(std::filesystem::exists(adapter)) << d.log();
  auto record = nlohmann::json::parse(read_all(adapter));
  EXPECT_EQ(record["addresses"], nlohmann::json::array({"10.8.0.2/32"}));
  EXPECT_EQ(record["peer"]["allowed_ips"], nlohmann::json::array({"0.0.0.0/0", "::/0"}));
  const auto dns = d.platform_dir() / "netsh" / "interfaces" / "qorvane0.json";
  auto dns_record = nlohmann::json::parse(read_all(dns));
  EXPECT_EQ(dns_record["dns"]["servers"], nlohmann::json::array({"10.8.0.1"}));
  EXPECT_EQ(dns_record["metric"], 5);
  std::string rules = firewall_text(d);
  EXPECT_NE(rules.find(wg_bypass), std::string::npos);
  EXPECT_NE(rules.find("allow tunnel"), std::string::npos);
  EXPECT_EQ(rules.find(api_bypass), std::string::npos);

  auto disconnected = run_io([&](auto ex) { return d.client(ex).disconnect_vpn(client::v1::DisconnectVpnRequest{}); });
  ASSERT_TRUE(disconnected.ok()) << disconnected.error().message() << "\n" << d.log();
  EXPECT_FALSE(std::filesystem::exists(adapter));
  EXPECT_FALSE(std::filesystem::exists(dns));  // its settings went with the interface
  // The DNS went back before the interface did: a plain disconnect warns of nothing.
  EXPECT_TRUE(d.wait_for_log("DNS reverted on interface qorvane0")) << d.log();
  EXPECT_EQ(d.log().find("Failed to revert DNS"), std::string::npos) << d.log();
  rules = firewall_text(d);
  EXPECT_NE(rules.find(api_bypass), std::string::npos);
  EXPECT_EQ(rules.find(wg_bypass), std::string::npos);
  EXPECT_EQ(rules.find("allow tunnel"), std::string::npos);

  auto after = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->message.connection->state, client::v1::ConnectionState::Disconnected);

  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
  if (std::getenv("QV_PRINT_DAEMON_LOG") != nullptr) std::cerr << d.log();
}

TEST(DaemonConnect, WhatAKilledDaemonLeftOfItsTunnelIsRemovedAtStart) {
  test::ProviderEnv env;
  DaemonProcess d;
  ASSERT_NO_FATAL_FAILURE(start_against(d, env));
  auto connected = sign_in_and_connect(d);
  ASSERT_TRUE(connected.ok()) << connected.error().message() << "\n" << d.log();

  // Killed while connected: the interface and its DNS setting stay behind.
  const auto adapter = d.platform_dir() / "wireguard" / "adapters" / "qorvane0.json";
  const auto dns = d.platform_dir() / "netsh" / "interfaces" / "qorvane0.json";
  ASSERT_EQ(::kill(d.pid(), SIGKILL), 0);
  EXPECT_EQ(d.wait_exit(), 128 + SIGKILL);
  ASSERT_TRUE(std::filesystem::exists(adapter));
  ASSERT_TRUE(std::filesystem::exists(dns));

  // The next start removes both before it serves.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_FALSE(std::filesystem::exists(adapter)) << d.log();
  EXPECT_FALSE(std::filesystem::exists(dns)) << d.log();
  EXPECT_NE(d.log().find("DNS reverted on interface qorvane0"), std::string::npos) << d.log();
  auto status = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->message.connection->state, client::v1::ConnectionState::Disconnected);
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

client::v1::ConnectionState connection_state(DaemonProcess& d) {
  auto status = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  if (!status.ok() || !status->message.connection) return client::v1::ConnectionState::Unspecified;
  return status->message.connection->state;
}

// Polls `done` until it holds or a generous minute passes.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A daemon on the stand-in platform with a tunnel folder of its own, started
// against `env`'s provider, signed in and connected.
void start_connected(DaemonProcess& d, const test::ProviderEnv& env) {
  d.set_env("QORVANE_PLATFORM_RUN_DIR", (d.dir() / "platform-run").string());
  ASSERT_NO_FATAL_FAILURE(start_against(d, env));
  auto connected = sign_in_and_connect(d);
  ASSERT_TRUE(connected.ok()) << connected.error().message() << "\n" << d.log();
}

// Ctrl+C and SIGTERM (the service stop) stop the daemon alike: the tunnel and
// its DNS go, the firewall keeps its policy while the daemon is down.
TEST(DaemonConnect, AStopWhileConnectedRemovesTheTunnelAndKeepsTheFirewall) {
  for (const int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    test::ProviderEnv env;
    DaemonProcess d;
    ASSERT_NO_FATAL_FAILURE(start_connected(d, env));
    const auto adapter = d.platform_dir() / "wireguard" / "adapters" / "qorvane0.json";
    ASSERT_TRUE(std::filesystem::exists(adapter));
    const std::string rules = firewall_text(d);
    ASSERT_NE(rules.find("allow tunnel"), std::string::npos);

    EXPECT_EQ(d.signal_and_wait(sig), 0) << d.log();
    const std::string log = d.log();
    EXPECT_TRUE(in_order(log, {"Received Ctrl+C, initiating graceful shutdown",
                               "Shutdown coordinator triggering cancellation", "DNS reverted on interface qorvane0",
                               "Daemon stopped"}))
        << log;
    EXPECT_FALSE(std::filesystem::exists(adapter)) << log;
    EXPECT_FALSE(std::filesystem::exists(d.platform_dir() / "netsh" / "interfaces" / "qorvane0.json"));
    EXPECT_EQ(firewall_text(d), rules);
  }
}

// The tunnel's adapter goes away under the daemon (as when the tunnel process
// is killed): the daemon ends the connection as a disconnect does.
TEST(DaemonConnect, ATunnelThatEndsOnItsOwnEndsTheConnection) {
  test::ProviderEnv env;
  DaemonProcess d;
  ASSERT_NO_FATAL_FAILURE(start_connected(d, env));
  const std::string api_bypass = "allow bypass 127.0.0.1:" + std::to_string(env.provider->port()) + " Tcp";
  ASSERT_NE(firewall_text(d).find("allow tunnel"), std::string::npos);

  const auto adapter = d.platform_dir() / "wireguard" / "adapters" / "qorvane0.json";
  ASSERT_TRUE(std::filesystem::remove(adapter));
  ASSERT_TRUE(eventually([&] { return connection_state(d) != client::v1::ConnectionState::Connected; })) << d.log();
  auto status = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->message.connection->state, client::v1::ConnectionState::Disconnected);
  EXPECT_EQ(status->message.connection->server_id, "");
  EXPECT_EQ(status->message.connection->assigned_ip, "");
  // Logged at error; the blocked policy is back (the kill switch is on).
  EXPECT_TRUE(d.wait_for_log("ERROR clientd qorvane_clientd::daemon::app] VPN tunnel lost (")) << d.log();
  EXPECT_TRUE(eventually([&] {
    const std::string rules = firewall_text(d);
    return rules.find(api_bypass) != std::string::npos && rules.find("allow tunnel") == std::string::npos;
  })) << firewall_text(d) << d.log();

  // Nothing of the lost connection is left in the way of the next one.
  auto again = run_io([&](auto ex) {
    client::v1::ConnectVpnRequest request{"nl-ams-1"};
    return d.client(ex).connect_vpn(std::move(request));
  });
  ASSERT_TRUE(again.ok()) << again.error().message() << "\n" << d.log();
  EXPECT_TRUE(std::filesystem::exists(adapter));
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
  if (std::getenv("QV_PRINT_DAEMON_LOG") != nullptr) std::cerr << d.log();
}

// The kill switch turned on while a connect waits for the gateway: the
// connecting policy goes in at once (the gateway let through), the choice is
// saved, and the connect, not cut, comes up under the connected policy.
TEST(DaemonConnect, AKillSwitchTurnedOnWhileConnectingGovernsTheConnection) {
  test::ProviderEnv env;
  DaemonProcess d;
  d.set_env("QORVANE_PLATFORM_RUN_DIR", (d.dir() / "platform-run").string());
  ASSERT_NO_FATAL_FAILURE(start_against(d, env));
  auto off = run_io([&](auto ex) {
    client::v1::SetKillSwitchRequest request{false, false};
    return d.client(ex).set_kill_switch(std::move(request));
  });
  ASSERT_TRUE(off.ok()) << off.error().message();
  auto login = run_io([&](auto ex) {
    client::v1::LoginRequest request{"demo@example.net", "demo-password"};
    return d.client(ex).login(std::move(request));
  });
  ASSERT_TRUE(login.ok()) << login.error().message();

  // The gateway holds its answer long enough for the change below.
  qorvane::testing::Script held;
  held.delay = 8s;
  env.provider->script("ConnectVpn", held);
  auto connecting = std::async(std::launch::async, [&] {
    return run_io([&](auto ex) {
      client::v1::ConnectVpnRequest request{"nl-ams-1"};
      return d.client(ex).connect_vpn(std::move(request));
    });
  });
  ASSERT_TRUE(eventually([&] { return env.provider->calls("ConnectVpn") == 1; })) << d.log();
  ASSERT_EQ(connection_state(d), client::v1::ConnectionState::Connecting);

  auto on = run_io([&](auto ex) {
    client::v1::SetKillSwitchRequest request{true, false};
    return d.client(ex).set_kill_switch(std::move(request));
  });
  ASSERT_TRUE(on.ok()) << on.error().message();
  auto kept = run_io([&](auto ex) { return d.client(ex).get_kill_switch_status(client::v1::GetKillSwitchStatusRequest{}); });
  ASSERT_TRUE(kept.ok());
  EXPECT_TRUE(kept->message.enabled);
  EXPECT_FALSE(kept->message.allow_lan);
  const std::string connecting_rules = firewall_text(d);
  EXPECT_NE(connecting_rules.find("block-all"), std::string::npos) << connecting_rules;
  EXPECT_EQ(connecting_rules.find("allow tunnel"), std::string::npos) << connecting_rules;
  auto saved = client_common::SettingsStore::load_blocking(d.data_dir() / "settings.json");
  ASSERT_TRUE(saved.ok() && saved.value());
  EXPECT_EQ(saved.value()->killswitch, (client_common::KillSwitchSettings{true, false}));

  auto connected = connecting.get();
  ASSERT_TRUE(connected.ok()) << connected.error().message() << "\n" << d.log();
  const std::string rules = firewall_text(d);
  EXPECT_NE(rules.find("allow tunnel"), std::string::npos) << rules;
  EXPECT_NE(rules.find("allow bypass 127.0.0.1:51820 Udp"), std::string::npos) << rules;
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

}  // namespace
}  // namespace qorvane::clientd
