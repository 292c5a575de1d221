/*
 * Builds a test network of client, router and gateway namespaces joined by veth links, with
 * nftables counters, a wireguard-go peer, echo servers, a one-name resolver and provider programs
 * run as child processes, then starts a daemon in each client namespace. SetUp must run first:
 * add_provider and add_client use router_, gateway_ and gateway_wg_, which it creates. TearDown
 * stops the running daemons before dropping the servers and the namespaces. Each local API helper
 * wraps one call in run_io and returns an empty string or the error's text. script, arrived and
 * provider_log keep in step with the provider by polling its log and counting phrases.
 */
#include "daemon_fixture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>

#include "adapters/wg/keys.hpp"
#include "qorvane/testing/build_tree.hpp"

namespace qorvane::clientd::netns_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DaemonProcess;
using testing::run_io;

namespace {

constexpr const char* kEndpoint = kEndpointAddress;
// The gateway's `wg set` listen-port and wireguard_endpoint() both take this value, so the two
// always agree.
constexpr int kEndpointPort = 51820;

// A resolver for one name: the A query for kGatewayName gets kApiAddress, any
// other query for it no answer, any other name NXDOMAIN; what is not a query
// comes back as it came (the echo that other tests use).
std::unique_ptr<Child> lan_resolver(const Namespace& router) {
  return std::make_unique<Child>(router, [] {
    return answer_datagrams(kLanPeer, 53, [](std::string_view message) -> std::optional<std::string> {
      // A message that is not a query, or whose question cannot be parsed, leaves `question` empty
      // and is echoed back unchanged.
      const auto question = is_dns_query(message) ? dns_question(message) : std::nullopt;
      if (!question) return std::string(message);
      const bool known = question->name == kGatewayName;
      std::vector<std::string> addresses;
      if (known && question->type == kDnsA) addresses.push_back(kApiAddress);
      // A known name always gets rcode 0, so a non-A query for it is answered with an empty answer
      // list; any other name gets 3.
      return dns_reply(message, *question, known ? 0 : 3, addresses, 1);
    });
  });
}

// An unreadable file, such as a log that does not exist yet, reads as empty, so the polling loops
// simply keep waiting.
std::string text_of(const fs::path& p) {
  try {
    return testing::read_file(p);
  } catch (const std::exception&) {
    return {};
  }
}

// Runs `argv` in place of the calling child, its output going to `log`.
int exec_logged(const std::vector<std::string>& argv, const std::string& log, std::vector<std::string> env = {}) {
  // dup2 clears FD_CLOEXEC on descriptors 1 and 2, so only the original fd is closed at exec and
  // the output still reaches the log.
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  // 126 means the log could not be opened or redirected, and execv is never reached.
  if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 126;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // putenv keeps the pointer into `env`, which stays alive in this frame until execv replaces the
  // process.
  for (auto& e : env) ::putenv(e.data());
  ::execv(args[0], args.data());
  // Reached only when execv fails.
  return 127;
}

template <class F>
std::string error_of(F&& call) {
  // Callers compare the result with "", so success must map to an empty string.
  auto result = run_io(std::forward<F>(call));
  return result.ok() ? std::string() : result.error().message();
}

}  // namespace

void DaemonNetnsTest::SetUp() {
  NamespaceTest::SetUp();
  // When the base test skipped, nothing is built; TearDown then finds clients_ and servers_ empty,
  // and its resets act on null pointers.
  if (IsSkipped()) return;
  router_ = std::make_unique<Namespace>("router");
  gateway_ = std::make_unique<Namespace>("gateway");
  const std::string r = router_->name(), g = gateway_->name();
  // Runs from the test's own namespace and puts each end of the pair straight into its target
  // namespace.
  must({"ip", "link", "add", "qvg0", "netns", g, "type", "veth", "peer", "name", "qvr1", "netns", r});
  router_->must({"ip", "addr", "add", "198.51.100.10/32", "dev", "lo"});
  router_->must({"ip", "addr", "add", "10.232.0.1/24", "dev", "qvr1"});
  router_->must({"ip", "link", "set", "qvr1", "up"});
  router_->must({"ip", "route", "add", "203.0.113.0/24", "via", "10.232.0.2"});
  router_->must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  gateway_->must({"ip", "addr", "add", "10.232.0.2/24", "dev", "qvg0"});
  gateway_->must({"ip", "addr", "add", std::string(kEndpoint) + "/32", "dev", "lo"});
  gateway_->must({"ip", "link", "set", "qvg0", "up"});
  // Replies to the client LANs go back through the router.
  gateway_->must({"ip", "route", "add", "default", "via", "10.232.0.1"});
  gateway_->must({"sysctl", "-qw", "net.ipv4.ip_forward=1"});
  // The observer: what the client sends in clear, seen where it enters the router.
  router_->must({"nft", "-f", tmp_.write("observer.nft",
      "table inet qvobs {\n"
      "  counter replies {}\n  counter internet {}\n  counter dns {}\n"
      "  chain pre {\n    type filter hook prerouting priority -300; policy accept;\n"
      "    iifname \"qvr0\" ip saddr 10.231.0.2 udp sport 7000 counter name \"replies\"\n"
      "    iifname \"qvr0\" ip daddr 198.51.100.10 counter name \"internet\"\n"
      "    iifname \"qvr0\" udp dport 53 counter name \"dns\"\n  }\n}\n").string()});

  // The WireGuard peer, which masquerades the tunnel's traffic towards the internet.
  gateway_wg_ = "qvgw" + std::to_string(::getpid() % 100000);
  // The lambda runs in the child, so it captures the interface name and log path by value;
  // foreground mode keeps wireguard-go as the Child's own process.
  servers_.push_back(std::make_unique<Child>(*gateway_, [name = gateway_wg_, log = (tmp_ / "gateway-wg.log").string()] {
    return exec_logged({"/usr/bin/wireguard-go", name}, log, {"WG_PROCESS_FOREGROUND=1", "LOG_LEVEL=error"});
  }));
  // The `wg set` commands below need the interface that wireguard-go creates, so the test waits
  // for its socket for up to 20 s.
  ASSERT_TRUE(eventually([&] { return tunnel_socket_listening(*gateway_, gateway_wg_); }, 20s))
      << "the gateway's wireguard-go never came up: " << text_of(tmp_ / "gateway-wg.log");
  // A fresh key on each run, written to a file because `wg set private-key` reads the key from a
  // path.
  const auto key = tmp_.write("gateway.key", adapters::wg::to_base64(adapters::wg::new_keypair().private_key) + "\n");
  gateway_->must({"wg", "set", gateway_wg_, "private-key", key.string(), "listen-port", std::to_string(kEndpointPort)});
  gateway_->must({"ip", "addr", "add", "10.66.64.1/18", "dev", gateway_wg_});
  gateway_->must({"ip", "link", "set", gateway_wg_, "up"});
  gateway_->must({"nft", "-f", tmp_.write("gateway.nft",
      "table ip qvgw {\n  chain post {\n    type nat hook postrouting priority srcnat; policy accept;\n"
      "    oifname \"qvg0\" masquerade\n  }\n}\n").string()});

  // Echo servers: the internet host, a resolver on the LAN and the tunnel's DNS server.
  servers_.push_back(serve(*router_, {kInternet}, 0, kEchoPort));
  servers_.push_back(lan_resolver(*router_));
  servers_.push_back(serve(*gateway_, {kTunnelDns}, 0, 53));

  // An empty name makes the client and the provider use the bare address.
  const std::string name = gateway_by_name() ? kGatewayName : "";
  // The provider comes first because add_client reads the provider's ca.pem from provider-<api>.
  ASSERT_NO_FATAL_FAILURE(add_provider(kApiAddress, "10.66.77.5", name));
  ASSERT_NO_FATAL_FAILURE(add_client("client", 231, kApiAddress, name));
}

void DaemonNetnsTest::TearDown() {
  for (auto& c : clients_) {
    if (c.daemon == nullptr) continue;
    if (c.daemon->running()) {
      // A daemon must exit with status 0 when interrupted; its log is attached on failure.
      EXPECT_EQ(c.daemon->interrupt_and_wait(), 0) << c.daemon->log();
    }
    if (HasFailure()) std::cerr << "--- daemon in " << c.ns->name() << ":\n" << c.daemon->log();
  }
  // Clients and their namespaces go before the servers and the router and gateway namespaces they
  // are linked to.
  clients_.clear();
  servers_.clear();
  gateway_.reset();
  router_.reset();
}

void DaemonNetnsTest::add_provider(const std::string& api, const std::string& assigned, const std::string& name) {
  const fs::path dir = tmp_ / ("provider-" + api);
  fs::create_directories(dir);
  gateway_->must({"ip", "addr", "add", api + "/32", "dev", "lo"});
  const std::string log = (dir / "provider.log").string();
  std::vector<std::string> argv{qorvane::testing::build_file(QV_TEST_PROVIDER_IN_BUILD), "--listen", api, "--port", "443", "--ca-dir", dir.string(),
                                "--wg-interface", gateway_wg_, "--wg-endpoint", wireguard_endpoint(),
                                "--wg-address", assigned};
  if (!name.empty()) argv.insert(argv.end(), {"--name", name});
  for (std::string& option : provider_options()) argv.push_back(std::move(option));
  servers_.push_back(std::make_unique<Child>(*gateway_, [argv, log] { return exec_logged(argv, log); }));
  // The provider counts as started only once its log says "listening on", with up to 60 s allowed.
  ASSERT_TRUE(eventually([&] { return text_of(log).find("listening on") != std::string::npos; }, 60s))
      << "the provider did not start: " << text_of(log);
}

std::string DaemonNetnsTest::wireguard_endpoint() const {
  return std::string(kEndpoint) + ":" + std::to_string(kEndpointPort);
}

Client& DaemonNetnsTest::add_client(const std::string& role, int lan, const std::string& api, const std::string& name) {
  // A deque keeps references to earlier clients valid when later ones are added.
  Client& c = clients_.emplace_back();
  c.ns = std::make_unique<Namespace>(role);
  const std::string net = "10." + std::to_string(lan) + ".0.";
  // The first client's link is the one the observer watches.
  const std::string router_side = clients_.size() == 1 ? "qvr0" : "qvr" + std::to_string(lan);
  must({"ip", "link", "add", "qvc0", "netns", c.ns->name(), "type", "veth", "peer", "name", router_side, "netns",
        router_->name()});
  c.ns->must({"ip", "addr", "add", net + "2/24", "dev", "qvc0"});
  c.ns->must({"ip", "link", "set", "qvc0", "up"});
  c.ns->must({"ip", "route", "add", "default", "via", net + "1"});
  // The machine's own stateful firewall, as most have: conntrack then tracks
  // flows also while the kill switch is off and the daemon's table is gone.
  c.ns->must({"nft", "add table inet qvhost; add chain inet qvhost in { type filter hook input priority 10; }; "
                     "add rule inet qvhost in ct state established,related accept"});
  // DNS queries of other processes than the daemon (without its mark) that leave on the LAN link.
  c.ns->must({"nft", "add counter inet qvhost others_dns; "
                     "add chain inet qvhost post { type filter hook postrouting priority 300; }; "
                     "add rule inet qvhost post oifname \"qvc0\" meta mark & 0xff000000 != 0x51000000 "
                     "meta l4proto { tcp, udp } th dport 53 counter name \"others_dns\""});
  // The router-side address becomes the client's default gateway.
  router_->must({"ip", "addr", "add", net + "1/24", "dev", router_side});
  router_->must({"ip", "link", "set", router_side, "up"});

  c.daemon = std::make_unique<DaemonProcess>();
  DaemonProcess& d = *c.daemon;
  // With a name, the URL uses it, so the daemon resolves the name and checks the certificate
  // against it.
  testing::write_file(d.config_file(), testing::provider_config(tmp_ / ("provider-" + api) / "ca.pem",
                                                                "https://" + (name.empty() ? api : name) + ":443") +
                                    daemon_config());
  // Inside the namespace, with /etc (the resolver file) under an overlay of
  // its own: fresh folders for each start, since a tunnel process that
  // outlived a killed daemon may still hold the last ones. A gateway named
  // by host name is looked up through the resolver on the LAN.
  const std::string resolver_file =
      name.empty() ? ""
                   : "printf 'nameserver " + resolver_address() + "\\n" +
                         (resolver_options().empty() ? "" : resolver_options() + "\\n") +
                         "' > \"$o/upper/resolv.conf\" && ";
  // Under sh -c, $0 is the daemon's directory and "$@" is the daemon command. resolv.conf is
  // written into the upper folder before the mount, so it shadows /etc/resolv.conf for the daemon
  // alone.
  d.set_launcher({"ip", "netns", "exec", c.ns->name(), "sh", "-c",
                  "o=$(mktemp -d -p \"$0\") && mkdir \"$o/upper\" \"$o/work\" && " + resolver_file +
                  "mount -t overlay overlay -o \"lowerdir=/etc,upperdir=$o/upper,workdir=$o/work\" /etc && " +
                  daemon_mounts() + (daemon_mounts().empty() ? "" : " && ") + "exec \"$@\"",
                  d.dir().path().string()});
  d.set_env("QORVANE_PLATFORM_BACKEND", "linux");
  before_daemon_start(*c.ns);
  // EXPECT rather than ASSERT because ASSERT cannot be used in a function that returns a
  // reference.
  EXPECT_TRUE(d.start());
  EXPECT_TRUE(d.wait_ready()) << d.log();
  return c;
}

std::string DaemonNetnsTest::sign_in(DaemonProcess& d) {
  return error_of([&](auto ex) {
    client::v1::LoginRequest request{"demo@example.net", "demo-password"};
    return d.client(ex).login(std::move(request));
  });
}

std::string DaemonNetnsTest::connect(DaemonProcess& d) { return connect(d, "nl-ams-1"); }

std::string DaemonNetnsTest::connect(DaemonProcess& d, const std::string& server) {
  return error_of([&](auto ex) {
    client::v1::ConnectVpnRequest request{server};
    return d.client(ex).connect_vpn(std::move(request));
  });
}

std::string DaemonNetnsTest::disconnect(DaemonProcess& d) {
  return error_of([&](auto ex) { return d.client(ex).disconnect_vpn(client::v1::DisconnectVpnRequest{}); });
}

std::string DaemonNetnsTest::set_kill_switch(DaemonProcess& d, bool enabled, bool allow_lan) {
  return error_of([&](auto ex) {
    client::v1::SetKillSwitchRequest request{enabled, allow_lan};
    return d.client(ex).set_kill_switch(std::move(request));
  });
}

client::v1::ConnectionState DaemonNetnsTest::state(DaemonProcess& d) {
  auto status = run_io([&](auto ex) { return d.client(ex).status(client::v1::StatusRequest{}); });
  // Unspecified stands for both a failed call and a status without a connection.
  if (!status.ok() || !status->message.connection) return client::v1::ConnectionState::Unspecified;
  return status->message.connection->state;
}

void DaemonNetnsTest::bring_up(Client& c, bool kill_switch, bool allow_lan) {
  // Each ASSERT ends bring_up at the first step that fails.
  ASSERT_EQ(sign_in(*c.daemon), "");
  ASSERT_EQ(set_kill_switch(*c.daemon, kill_switch, allow_lan), "");
  ASSERT_EQ(connect(*c.daemon), "");
  ASSERT_TRUE(through_tunnel(*c.ns)) << "no traffic through the tunnel";
}

std::string DaemonNetnsTest::provider_log() const {
  return text_of(tmp_.path() / (std::string("provider-") + kApiAddress) / "provider.log");
}

std::size_t DaemonNetnsTest::count(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  // The search resumes one past each hit, so overlaps count: "aaa" holds "aa" twice, and an empty
  // needle counts text.size() + 1.
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

void DaemonNetnsTest::script(const std::string& line) {
  fs::create_directories(scripts());
  // The count is taken before the script is written, so an earlier "script taken" cannot end the
  // wait.
  const std::size_t taken = count(provider_log(), "script taken");
  const std::string name = "s" + std::to_string(++scripted_);
  tmp_.write("provider-scripts/" + name + ".tmp", line + "\n");
  // The file is written as .tmp and then renamed, so the provider never sees a partly written
  // .script.
  fs::rename(scripts() / (name + ".tmp"), scripts() / (name + ".script"));
  ASSERT_TRUE(eventually([&] { return count(provider_log(), "script taken") > taken; }, 20s)) << provider_log();
}

bool DaemonNetnsTest::arrived(const std::string& method, std::size_t n) {
  // The count covers the whole log, so `n` is cumulative across the test.
  return eventually([&] { return count(provider_log(), "scripted " + method + " call arrived") >= n; }, 30s);
}

bool DaemonNetnsTest::through_tunnel(const Namespace& ns, std::chrono::seconds limit) {
  // Each probe waits up to 1 s; warm_up repeats it until one passes or `limit` runs out.
  return warm_up([&] { return probe_udp(ns, kInternet, kEchoPort, 1000ms); }, limit);
}

}  // namespace qorvane::clientd::netns_test
