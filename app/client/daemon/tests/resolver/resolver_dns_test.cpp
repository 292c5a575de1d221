// DNS through the resolver file: the tunnel's first server replaces the file
// atomically, and the entry that was there (a file or a link) comes back on
// revert and at the next start-up; a file pinned by a bind mount is written in
// place both ways; one that cannot be written is left as it was. Runs on a
// temporary file, never /etc.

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

// A resolver file that cannot be written (a container's read-only bind mount
// of the file, or of its whole folder): configure fails, naming the file and
// the cause, and leaves everything as it was, with no kept copy for a later
// revert or start to put back.
TEST_F(ResolverDnsTest, AFileThatCannotBeWrittenLeavesNothingBehind) {
  if (::geteuid() != 0) GTEST_SKIP() << "a bind mount needs root";
  struct Case {
    const char* label;
    bool whole_folder;
  };
  for (const Case c : {Case{"the file alone read-only", false}, Case{"its folder read-only", true}}) {
    SCOPED_TRACE(c.label);
    testing::TempDir dir;
    const fs::path host = dir / "host";
    const fs::path etc = dir / "etc";
    fs::create_directories(host);
    fs::create_directories(etc);
    const fs::path file = etc / "resolv.conf";
    const fs::path saved = etc / "resolv.conf.qorvane-saved";
    testing::write_file(host / "resolv.conf", "nameserver 192.0.2.53\n");
    testing::write_file(file, "");
    const std::string failure = in_own_mount_namespace([&]() -> std::string {
      const fs::path target = c.whole_folder ? etc : file;
      const fs::path source = c.whole_folder ? host : host / "resolv.conf";
      if (c.whole_folder) fs::remove(file);
      if (::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          ::mount(nullptr, target.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
        return std::string("read-only bind mount: ") + std::strerror(errno);
      }
      ResolverDns here{nullptr, ResolverDns::Mode::ResolvConf, file};
      auto st = here.configure_now("qorvane0", {"10.66.64.1"});
      std::string out;
      if (st.ok()) return "configure succeeded on a read-only file";
      const std::string text = st.error().chain_text();
      if (text.find(file.string()) == std::string::npos || text.find(std::strerror(EROFS)) == std::string::npos) {
        out += "the error names neither the file nor the cause: " + text + "; ";
      }
      if (fs::exists(fs::symlink_status(saved))) out += "a kept copy stayed; ";
      if (fs::exists(etc / "resolv.conf.tmp")) out += "the new text stayed beside the file; ";
      // What the failed connect and the next start do.
      here.revert_now("qorvane0");
      ResolverDns{nullptr, ResolverDns::Mode::ResolvConf, file}.restore_leftover();
      if (testing::read_file(file) != "nameserver 192.0.2.53\n") out += "changed: " + testing::read_file(file) + "; ";
      return out;
    });
    EXPECT_EQ(failure, "");
    EXPECT_EQ(testing::read_file(host / "resolv.conf"), "nameserver 192.0.2.53\n");
    EXPECT_FALSE(fs::exists(fs::symlink_status(saved)));
  }
}

}  // namespace
}  // namespace qorvane::clientd::adapters::dns
