#pragma once
// The whole daemon on the Linux backend inside network namespaces: a client
// namespace running qorvane_clientd (its /etc under an overlay of its own),
// a router holding the LAN peer 10.231.0.1 and the "internet" host
// 198.51.100.10, and a gateway with a WireGuard peer (wireguard-go) and the
// stand-in provider, which hands that peer out on ConnectVpn. The router's
// nftables counters see every clear-text packet the client sends; the
// daemon is driven through its local API as a front end would.

#include <sys/types.h>

#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "netns.hpp"
#include "qorvane/proto/client_v1.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::netns_test {

inline constexpr const char* kInternet = "198.51.100.10";
inline constexpr int kEchoPort = 9000;         // UDP echo on the internet host
inline constexpr const char* kLanPeer = "10.231.0.1";
inline constexpr const char* kClientLan = "10.231.0.2";
inline constexpr const char* kTunnelDns = "10.66.64.1";  // the gateway's own address in the tunnel
inline constexpr const char* kTunnelName = "qorvane0";
inline constexpr const char* kApiAddress = "203.0.113.6";  // the first provider, on the gateway
inline constexpr const char* kEndpointAddress = "203.0.113.5";  // the WireGuard peer
// The name the resolver on the LAN (kLanPeer:53) gives kApiAddress for.
inline constexpr const char* kGatewayName = "gw.example.test";

// A client namespace and its daemon.
struct Client {
  std::unique_ptr<Namespace> ns;
  std::unique_ptr<testing::DaemonProcess> daemon;
};

class DaemonNetnsTest : public NamespaceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The first client's gateway by host name (kGatewayName) instead of its
  // address, looked up through the resolver at `resolver_address()`.
  virtual bool gateway_by_name() const { return false; }
  virtual std::string resolver_address() const { return kLanPeer; }
  // The options line of the client's resolver file ("" for the system's
  // defaults: 5 s a try, two tries).
  virtual std::string resolver_options() const { return "options timeout:1 attempts:1"; }
  // The WireGuard endpoint the providers hand out, HOST:PORT.
  virtual std::string wireguard_endpoint() const;
  // Runs in each client namespace before its daemon first starts.
  virtual void before_daemon_start(const Namespace&) {}
  // Shell commands run in the daemon's mount namespace once its /etc is in place.
  virtual std::string daemon_mounts() const { return ""; }
  // More options for every provider program (e.g. "--access-lifetime", "40").
  virtual std::vector<std::string> provider_options() const { return {}; }
  // More of each daemon's configuration file, after its gateway (e.g. "[grpc]\n...").
  virtual std::string daemon_config() const { return ""; }

  // Scripted answers of the first provider, when provider_options() give it
  // "--script-dir" and scripts(): script() hands it a line of that format
  // (METHOD [status=N] [delay=MS] [hold=NAME] [drop] [times=N]) and returns
  // once the provider has taken it; release() lets a call held by
  // "hold=NAME" go on; arrived() waits until `n` scripted calls of `method`
  // have reached it. provider_log() is that provider's log.
  std::filesystem::path scripts() const { return tmp_.path() / "provider-scripts"; }
  void script(const std::string& line);
  void release(const std::string& name) { tmp_.write("provider-scripts/" + name, "go\n"); }
  bool arrived(const std::string& method, std::size_t n = 1);
  std::string provider_log() const;
  // The occurrences of `needle` in `text`.
  static std::size_t count(const std::string& text, std::string_view needle);

  // A client namespace on the router's LAN 10.<lan>.0.0/24 whose daemon talks
  // to the provider at `api` (an address on the gateway, see add_provider),
  // or by `name` when one is given (the LAN resolver is then its resolver);
  // the daemon is started and serving.
  Client& add_client(const std::string& role, int lan, const std::string& api, const std::string& name = {});
  // A provider listening on `api`:443 in the gateway that hands out
  // `assigned`; with `name`, its certificate covers the name and its server
  // list gives it.
  void add_provider(const std::string& api, const std::string& assigned, const std::string& name = {});

  // The local API; each returns "" or the error's text.
  static std::string sign_in(testing::DaemonProcess& d);
  static std::string connect(testing::DaemonProcess& d);
  // A connect to `server`: a server ID, or an endpoint ("198.51.100.10:8443").
  static std::string connect(testing::DaemonProcess& d, const std::string& server);
  static std::string disconnect(testing::DaemonProcess& d);
  static std::string set_kill_switch(testing::DaemonProcess& d, bool enabled, bool allow_lan);
  static client::v1::ConnectionState state(testing::DaemonProcess& d);

  // Signs in, sets the kill switch and connects; then waits until the tunnel carries traffic.
  void bring_up(Client& c, bool kill_switch = true, bool allow_lan = false);

  // A UDP exchange with the internet host, which only the tunnel can carry
  // while connected with the kill switch on; waits until it passes.
  bool through_tunnel(const Namespace& ns, std::chrono::seconds limit = std::chrono::seconds(20));
  // The wireguard-go processes inside the namespace.
  static std::vector<pid_t> tunnel_processes(const Namespace& ns) { return processes_in(ns, "wireguard-go"); }

  // The observer's counters on the router: "replies" (client port 7000 to the
  // router), "internet" (anything to the internet host) and "dns" (UDP to port 53).
  std::uint64_t observed(const std::string& counter) { return counter_packets(*router_, "inet qvobs", counter); }
  void reset_observer() {
    router_->must({"nft", "reset", "counters", "table", "inet", "qvobs"});
    if (!clients_.empty()) clients_.front().ns->run({"nft", "reset", "counters", "table", "inet", "qvhost"});
  }
  // The DNS queries of other processes than the first client's daemon (its
  // own queries carry its mark and pass the table by design) that left that
  // client since the last reset_observer().
  std::uint64_t others_dns() { return counter_packets(*clients_.front().ns, "inet qvhost", "others_dns"); }

  Client& client() { return clients_.front(); }

  testing::TempDir tmp_;
  std::unique_ptr<Namespace> router_, gateway_;
  std::string gateway_wg_;  // the gateway peer's interface
  std::vector<std::unique_ptr<Child>> servers_;
  std::deque<Client> clients_;
  int scripted_ = 0;
};

// The daemon's /etc/resolv.conf is a bind mount of a file of the test's own
// (as in a container): it can be neither replaced by a rename nor linked, and
// what the daemon leaves in it is seen after the daemon (and its mount
// namespace) has gone.
class BoundResolverFileTest : public DaemonNetnsTest {
 protected:
  void SetUp() override {
    testing::write_file(host_file_, kHostResolver);
    DaemonNetnsTest::SetUp();
  }
  std::string daemon_mounts() const override { return "mount --bind '" + host_file_.string() + "' /etc/resolv.conf"; }
  std::string resolver_file() const { return testing::read_file(host_file_); }

  static constexpr const char* kHostResolver = "# the machine's resolver\nnameserver 10.231.0.1\n";
  testing::TempDir host_dir_;
  const std::filesystem::path host_file_ = host_dir_ / "resolv.conf";
};

}  // namespace qorvane::clientd::netns_test
