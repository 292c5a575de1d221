// DNS through the resolver file: the tunnel's first server replaces the file
// atomically, and the entry that was there (a file or a link) comes back on
// revert and at the next start-up. Runs on a temporary file, never /etc.

#include "adapters/dns/resolver/resolver_dns.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::adapters::dns {
namespace {

namespace fs = std::filesystem;

class ResolverDnsTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  const fs::path conf = tmp / "resolv.conf";
  ResolverDns dns{nullptr, ResolverDns::Mode::ResolvConf, conf};
};

TEST_F(ResolverDnsTest, FirstServerReplacesTheFileAndRevertPutsThePreviousBack) {
  testing::write_file(conf, "nameserver 192.0.2.53\n");
  ASSERT_TRUE(dns.configure_now("qorvane0", {"10.66.64.1", "10.66.64.2"}).ok());
  const std::string written = testing::read_file(conf);
  EXPECT_NE(written.find("\nnameserver 10.66.64.1\n"), std::string::npos) << written;
  EXPECT_EQ(written.find("10.66.64.2"), std::string::npos);
  EXPECT_EQ(testing::read_file(tmp / "resolv.conf.qorvane-saved"), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(tmp / "resolv.conf.tmp"));

  // A second configure (the event loop's reconciliation) keeps the first saved file.
  ASSERT_TRUE(dns.configure_now("qorvane0", {"10.66.64.1"}).ok());
  EXPECT_EQ(testing::read_file(tmp / "resolv.conf.qorvane-saved"), "nameserver 192.0.2.53\n");

  dns.revert_now("qorvane0");
  EXPECT_EQ(testing::read_file(conf), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(tmp / "resolv.conf.qorvane-saved"));
  dns.revert_now("qorvane0");  // nothing kept: nothing changes
  EXPECT_EQ(testing::read_file(conf), "nameserver 192.0.2.53\n");
}

TEST_F(ResolverDnsTest, ALinkComesBackAsALinkAndALeftoverIsRestoredAtStart) {
  testing::write_file(tmp / "stub.conf", "nameserver 127.0.0.53\n");
  fs::create_symlink(tmp / "stub.conf", conf);
  ASSERT_TRUE(dns.configure_now("qorvane0", {"10.66.64.1"}).ok());
  EXPECT_FALSE(fs::is_symlink(conf));
  EXPECT_EQ(testing::read_file(tmp / "stub.conf"), "nameserver 127.0.0.53\n");

  // The daemon ended with the tunnel's DNS in place; the next start puts the link back.
  ResolverDns next{nullptr, ResolverDns::Mode::ResolvConf, conf};
  next.restore_leftover();
  EXPECT_TRUE(fs::is_symlink(conf));
  EXPECT_EQ(fs::read_symlink(conf), tmp / "stub.conf");
}

TEST_F(ResolverDnsTest, NoServerChangesNothing) {
  testing::write_file(conf, "nameserver 192.0.2.53\n");
  EXPECT_TRUE(dns.configure_now("qorvane0", {}).ok());
  EXPECT_EQ(testing::read_file(conf), "nameserver 192.0.2.53\n");
  EXPECT_FALSE(fs::exists(tmp / "resolv.conf.qorvane-saved"));
}

}  // namespace
}  // namespace qorvane::clientd::adapters::dns
