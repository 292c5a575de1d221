// DNS through the resolver file: the tunnel's first server replaces the file
// atomically, and the entry that was there (a file or a link) comes back on
// revert and at the next start-up; a file pinned by a bind mount is written in
// place both ways. Runs on a temporary file, never /etc.

#include "adapters/dns/resolver/resolver_dns.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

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

// Runs `body` in a child with a mount namespace of its own (mounts made there
// vanish with it); `body` returns "" or what went wrong. Needs root.
std::string in_own_mount_namespace(const std::function<std::string()>& body) {
  int out[2];
  if (::pipe(out) != 0) return std::string("pipe: ") + std::strerror(errno);
  const pid_t pid = ::fork();
  if (pid < 0) return std::string("fork: ") + std::strerror(errno);
  if (pid == 0) {
    ::close(out[0]);
    std::string failure;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("a mount namespace: ") + std::strerror(errno);
    } else {
      failure = body();
    }
    (void)!::write(out[1], failure.data(), failure.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string failure;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    failure.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return failure + " (the child did not end normally)";
  return failure;
}

// As in a container: the resolver file is a bind mount of a file elsewhere,
// so neither a rename onto it nor a link of it works. Its content is kept and
// written in place; revert, or the next start after a daemon that was killed,
// puts the content back, and the mount stays.
TEST_F(ResolverDnsTest, ABindMountedFileIsKeptByContentAndWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  const fs::path source = tmp / "host-resolv.conf";
  testing::write_file(source, "nameserver 192.0.2.53\n");
  testing::write_file(conf, "");
  const std::string failure = in_own_mount_namespace([&]() -> std::string {
    if (::mount(source.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      return std::string("bind mount: ") + std::strerror(errno);
    }
    const fs::path saved = tmp / "resolv.conf.qorvane-saved";
    for (const bool killed : {false, true}) {
      if (auto st = dns.configure_now("qorvane0", {"10.66.64.1"}); !st.ok()) return "configure: " + st.error().chain_text();
      const std::string written = testing::read_file(source);
      if (written.find("\nnameserver 10.66.64.1\n") == std::string::npos) return "not written in place: " + written;
      if (testing::read_file(saved) != "nameserver 192.0.2.53\n") return "not kept: " + testing::read_file(saved);
      if (killed) {
        ResolverDns{nullptr, ResolverDns::Mode::ResolvConf, conf}.restore_leftover();
      } else {
        dns.revert_now("qorvane0");
      }
      if (testing::read_file(source) != "nameserver 192.0.2.53\n") return "not restored: " + testing::read_file(source);
      if (fs::exists(saved)) return "the kept copy stayed";
    }
    return "";
  });
  EXPECT_EQ(failure, "");
  EXPECT_EQ(testing::read_file(source), "nameserver 192.0.2.53\n");
}

}  // namespace
}  // namespace qorvane::clientd::adapters::dns
