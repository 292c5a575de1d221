/*
 * Runs the netsh and ipconfig programs from the build's binaries folder as child processes. It
 * then checks the JSON records they leave under the folder named by QORVANE_PLATFORM_DIR. Each
 * fixture test gets its own temporary folder and environment value, and SetUp writes adapter
 * records before any program runs, because netsh refuses names with no record. The run_process
 * tests check three things: only absolute paths start, arguments arrive without a shell, and a
 * parent's ignored SIGPIPE does not carry over to the child.
 */
#include <gtest/gtest.h>

#include <csignal>

#include <string>
#include <vector>

#include "qorvane/platform/process.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "standin_state.hpp"

namespace qorvane::platform {
namespace {

using qorvane::testing::ScopedEnv;
using qorvane::testing::TempDir;

// Built once at static initialisation from the build-tree folder, so every test runs programs from
// the same place.
const std::filesystem::path kBin = qorvane::testing::build_file(QV_PLATFORM_BINARIES_IN_BUILD);

class StandinToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The interfaces the tools may change exist as adapter records.
    for (const char* name : {"qorvane0", "Wi Fi"}) {
      // A name with no adapter record is refused, as the "missing0" case shows. "Wi Fi" carries a
      // space, so the name= form must keep it as one argument.
      ASSERT_TRUE(standin::write_json(standin::adapter_record_path(name), {{"name", name}}));
    }
  }
  nlohmann::json dns(const char* name) { return standin::read_json(standin::dns_record_path(name)).value(); }
  ProcessOutput netsh(std::vector<std::string> args) { return run_process(kBin / "netsh", args); }

  // dir is declared before env, so it exists when env takes its path. Members are destroyed in
  // reverse order, so the variable is restored before the folder is removed.
  TempDir dir;
  ScopedEnv env{"QORVANE_PLATFORM_DIR", dir.path().string()};
};

TEST_F(StandinToolsTest, NetshKnownFormsAreRecorded) {
  auto r = netsh({"interface", "ip", "set", "dns", "name=Wi Fi", "static", "10.66.64.1", "primary"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(dns("Wi Fi")["dns"]["mode"], "static");
  EXPECT_EQ(dns("Wi Fi")["dns"]["servers"], nlohmann::json::array({"10.66.64.1"}));

  // Setting the metric leaves the servers set just before in place, so each netsh form updates its
  // own part of one record.
  r = netsh({"interface", "ip", "set", "interface", "Wi Fi", "metric=5"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(dns("Wi Fi")["metric"], 5);
  EXPECT_EQ(dns("Wi Fi")["dns"]["servers"], nlohmann::json::array({"10.66.64.1"}));

  // Going back to dhcp empties the recorded server list.
  r = netsh({"interface", "ip", "set", "dns", "name=Wi Fi", "dhcp"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  EXPECT_EQ(dns("Wi Fi")["dns"]["mode"], "dhcp");
  EXPECT_TRUE(dns("Wi Fi")["dns"]["servers"].empty());
}

TEST_F(StandinToolsTest, NetshRefusesEverythingElse) {
  // Every case must exit with 1 and a message. The cases are: no name= prefix, a missing
  // "primary", a non-address, "secondary", a non-numeric metric, an extra word, an adapter with no
  // record, a name with path parts, and the whole command passed as one argument.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"interface", "ip", "show", "config"},
      {"interface", "ip", "set", "dns", "qorvane0", "dhcp"},
      {"interface", "ip", "set", "dns", "name=qorvane0", "static", "10.0.0.1"},
      {"interface", "ip", "set", "dns", "name=qorvane0", "static", "not-an-ip", "primary"},
      {"interface", "ip", "set", "dns", "name=qorvane0", "static", "10.0.0.1", "secondary"},
      {"interface", "ip", "set", "interface", "qorvane0", "metric=five"},
      {"interface", "ip", "set", "interface", "qorvane0", "metric=5", "extra"},
      {"interface", "ip", "set", "dns", "name=missing0", "dhcp"},
      {"interface", "ip", "set", "dns", "name=../../etc", "dhcp"},
      {"interface ip set dns name=qorvane0 dhcp"},
  };
  for (const auto& args : cases) {
    std::string joined;
    // The "|" separators show where argument boundaries fell, which is how the last case differs
    // from a valid command.
    for (const auto& a : args) joined += a + "|";
    auto r = netsh(args);
    EXPECT_EQ(r.exit_code, 1) << joined;
    EXPECT_FALSE(r.stderr_bytes.empty()) << joined;
  }
  // None of the refused qorvane0 commands may have written a DNS record, not even partly.
  EXPECT_FALSE(std::filesystem::exists(standin::dns_record_path("qorvane0")));
}

TEST_F(StandinToolsTest, IpconfigFlushesOnlyWithItsOneArgument) {
  auto r = run_process(kBin / "ipconfig", {"/flushdns"});
  ASSERT_EQ(r.exit_code, 0) << r.stderr_bytes;
  r = run_process(kBin / "ipconfig", {"/flushdns"});
  ASSERT_EQ(r.exit_code, 0);
  // Each accepted /flushdns adds one to the counter, so two runs give 2.
  EXPECT_EQ(standin::read_json(dir / "ipconfig" / "flushdns.json").value()["flushes"], 2);
  // No argument, another switch and an extra argument are each refused.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"/all"}, {"/flushdns", "x"}}) {
    r = run_process(kBin / "ipconfig", args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.stderr_bytes.empty());
  }
}

TEST(RunProcess, NeedsAnAbsolutePathAndReportsStartFailures) {
  // A bare program name such as "netsh" gets a start_error.
  EXPECT_FALSE(run_process("netsh", {}).start_error.empty());
  TempDir dir;
  auto r = run_process(dir / "nothing-here", {});
  // A missing file may fail before the child starts, or inside the child, which then exits with
  // 127. Both outcomes pass.
  EXPECT_TRUE(!r.start_error.empty() || r.exit_code == 127);
  // Arguments reach the program as they are, one each, with no shell in between.
  auto echo = run_process("/bin/echo", {"a b", "$HOME", ";", "c"});
  // echo joins its arguments with single spaces. "$HOME" comes back literally and ";" splits
  // nothing, which could only hold without a shell.
  EXPECT_EQ(echo.exit_code, 0);
  EXPECT_EQ(echo.stdout_bytes, "a b $HOME ; c\n");
}

TEST(RunProcess, TheProgramGetsSigpipeAtItsDefault) {
  // A daemon ignores SIGPIPE; what it runs must not inherit that.
  auto* const old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // grep reads /proc/self/status in its own process, so the SigIgn line is the child's
  // ignored-signal mask. The parent's handling is put back at once for later tests.
  auto r = run_process("/bin/grep", {"^SigIgn:", "/proc/self/status"});
  ::signal(SIGPIPE, old_pipe);
  ASSERT_EQ(r.exit_code, 0) << r.start_error << r.stderr_bytes;
  // SigIgn is a hex mask where bit n-1 stands for signal n. For SIGPIPE, which is 13 on Linux,
  // that is bit 12, or 0x1000.
  const unsigned long long ignored = std::stoull(r.stdout_bytes.substr(r.stdout_bytes.find(':') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << r.stdout_bytes;
}

}  // namespace
}  // namespace qorvane::platform
