/*
 * Checks how upstream_resolvers builds the DNS server list from a resolv.conf-style file and a
 * second file of upstream servers. It also checks how is_loopback_resolver tells a local stub from
 * other servers. Each row writes only the files it names into a fresh folder, so a missing file is
 * tested by its absence. The expected lists show the rules: repeats are dropped, order is kept, a
 * loopback entry gives way to the second file's non-loopback servers when that file exists, and
 * lines that hold no address are skipped.
 */
#include "qorvane/platform/system_resolvers.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::platform {
namespace {

TEST(UpstreamResolvers, ALocalStubIsReplacedByItsUpstreamServersWhereTheyCanBeRead) {
  struct Row {
    const char* name;
    const char* resolv_conf;                  // null: no such file
    std::optional<const char*> resolved_conf;  // none: no such file
    std::vector<std::string> expected;
  };
  const Row rows[] = {
      {"plain servers in order, repeats dropped",
       "# generated\nsearch example.test\nnameserver 192.0.2.53\nnameserver 2001:db8::53\nnameserver 192.0.2.53\n"
       "options edns0\nnameserver 198.51.100.1\n",
       std::nullopt,
       {"192.0.2.53", "2001:db8::53", "198.51.100.1"}},
      {"systemd-resolved's stub gives its upstream servers in its place",
       "nameserver 127.0.0.53\noptions edns0 trust-ad\n",
       "nameserver 10.0.0.1\nnameserver fe80::1%eth0\nnameserver 10.0.0.1\n",
       {"10.0.0.1", "fe80::1%eth0"}},
      {"a stub between servers keeps their order",
       "nameserver 192.0.2.1\nnameserver 127.0.0.53\nnameserver 192.0.2.2\n",
       "nameserver 192.0.2.2\nnameserver 198.51.100.9\n",
       {"192.0.2.1", "192.0.2.2", "198.51.100.9"}},
      {"a stub with no readable upstream list stays",
       "nameserver 127.0.0.1\nnameserver ::1\nnameserver 192.0.2.1\n",
       std::nullopt,
       {"127.0.0.1", "::1", "192.0.2.1"}},
      {"the upstream list's own loopback entries are left out",
       "nameserver 127.0.0.53\n",
       "nameserver 127.0.0.53\nnameserver 192.0.2.7\n",
       {"192.0.2.7"}},
      {"what is no address is skipped",
       "nameserver\nnameserver resolver.example.test\nnameserver 300.1.1.1\nnameserver 192.0.2.1%eth0\n"
       "  nameserver   192.0.2.9   # trailing words\nnameservers 192.0.2.8\n",
       std::nullopt,
       {"192.0.2.9"}},
      {"no resolver file, no servers", nullptr, "nameserver 192.0.2.7\n", {}},
  };
  for (const Row& row : rows) {
    // Each row gets a new folder, so files from one row are never read by the next.
    testing::TempDir tmp;
    const auto resolv = tmp / "resolv.conf";
    const auto resolved = tmp / "resolved.conf";
    if (row.resolv_conf != nullptr) tmp.write("resolv.conf", row.resolv_conf);
    if (row.resolved_conf) tmp.write("resolved.conf", *row.resolved_conf);
    // Both paths are passed even when no file was written at them.
    EXPECT_EQ(upstream_resolvers(resolv, resolved), row.expected) << row.name;
  }
}

TEST(SystemResolvers, ALoopbackResolverIsALocalStub) {
  for (const char* stub : {"127.0.0.53", "127.0.0.1", "::1"}) EXPECT_TRUE(is_loopback_resolver(stub)) << stub;
  // Text that is no address is not loopback either, so only parsed loopback addresses count as
  // stubs.
  for (const char* upstream : {"192.0.2.53", "10.0.0.1", "2001:db8::53", "fe80::1%eth0", "not an address"}) {
    EXPECT_FALSE(is_loopback_resolver(upstream)) << upstream;
  }
}

}  // namespace
}  // namespace qorvane::platform
