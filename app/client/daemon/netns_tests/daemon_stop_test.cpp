// The daemon's stop (SIGTERM, as the service manager sends it) during a
// connect, the whole daemon on the Linux backend with the kill switch on, on a
// network that drops UDP to the WireGuard endpoint's port (as many hotel and
// company networks do), so that the tunnel carries nothing: the stop ends the
// connect at once and rolls it back (no tunnel, the resolver file as before,
// the blocked policy in force), and the connect's caller is told the daemon
// is stopping, never "connected".

#include <iostream>
#include <thread>

#include <gmock/gmock.h>

#include "daemon_fixture.hpp"

namespace qorvane::clientd::netns_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resolver file is a bind mount of a file of the test's own (see
// BoundResolverFileTest).
class StopDuringConnectTest : public BoundResolverFileTest {
 protected:
  std::vector<std::string> provider_options() const override { return {"--script-dir", scripts().string()}; }

  std::string kill_switch_table() {
    std::string table;
    client().ns->run({"nft", "list", "table", "inet", "qorvane"}, &table);
    return table;
  }
};

TEST_F(StopDuringConnectTest, ASigtermEndsAConnectAtOnceAndRollsItBack) {
  testing::DaemonProcess& d = *client().daemon;
  const Namespace& ns = *client().ns;
  struct Case {
    const char* name;
    const char* script;  // the provider's answers ("": as usual)
    // Whether the connect is where the case wants it: the daemon's log, the provider's.
    const char* daemon_says;
    const char* provider_says;
  };
  const Case cases[] = {
      // The tunnel is up, its DNS in the resolver file, and the probe through it gets no answer.
      {"during the probe over a dead tunnel", "", "Post-connect gateway reconnect attempt 1/", ""},
      {"while the gateway takes 4 s to answer ConnectVpn", "ConnectVpn delay=4000", "",
       "scripted ConnectVpn call arrived"},
  };
  ASSERT_EQ(sign_in(d), "");
  ASSERT_EQ(set_kill_switch(d, true, false), "");
  router_->must({"nft", "add table ip qvdrop; add chain ip qvdrop onward { type filter hook forward priority -10; }; "
                        "add rule ip qvdrop onward ip daddr " + std::string(kEndpointAddress) + " udp dport 51820 drop"});
  const std::string blocked = kill_switch_table();
  ASSERT_THAT(blocked, ::testing::HasSubstr(kApiAddress));

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.script) {
      ASSERT_NO_FATAL_FAILURE(script(c.script));
    }
    std::string answer = "(no answer)";
    std::thread connecting([&] { answer = connect(d); });
    const bool under_way = *c.daemon_says ? d.wait_for_log(c.daemon_says, 60s)
                                          : eventually([&] { return count(provider_log(), c.provider_says) > 0; }, 60s);
    if (under_way && *c.daemon_says) {
      EXPECT_THAT(resolver_file(), ::testing::HasSubstr(std::string("nameserver ") + kTunnelDns));
    }
    const auto start = Clock::now();
    const int status = d.signal_and_wait(SIGTERM, 60s);
    const double stopped_after = std::chrono::duration<double>(Clock::now() - start).count();
    connecting.join();
    ASSERT_TRUE(under_way) << d.log() << provider_log();
    std::cout << "[ measured ] SIGTERM " << c.name << ": the daemon gone after " << stopped_after << " s\n";

    EXPECT_EQ(status, 0) << d.log();
    EXPECT_LT(stopped_after, 5.0) << "the stop waited on the connect";
    EXPECT_THAT(answer, ::testing::HasSubstr("The daemon is stopping"));
    EXPECT_THAT(d.log(), ::testing::HasSubstr("Daemon stopped"));
    const auto interface_left = [&] { return ns.run({"ip", "link", "show", kTunnelName}) == 0; };
    EXPECT_TRUE(eventually([&] { return tunnel_processes(ns).empty() && !interface_left(); }, 10s))
        << tunnel_processes(ns).size() << " tunnel process(es) left, interface "
        << (interface_left() ? "still there" : "gone");
    EXPECT_EQ(resolver_file(), kHostResolver);
    const std::string table = kill_switch_table();
    EXPECT_TRUE(table == blocked) << "not the blocked policy:\n" << table;

    // The next case with the next daemon, under the table this one left.
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
  }
}

}  // namespace
}  // namespace qorvane::clientd::netns_test
