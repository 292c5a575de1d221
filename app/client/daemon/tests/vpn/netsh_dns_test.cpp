#include "adapters/dns/netsh/netsh_dns.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "qorvane/platform/program_files.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "support/log_capture.hpp"

namespace qorvane::clientd::adapters::dns {
namespace {

using Args = std::vector<std::string>;

template <class F>
common::Status run(F make) {
  boost::asio::io_context io;
  auto fut = boost::asio::co_spawn(io, make(), boost::asio::use_future);
  io.run();
  return fut.get();
}

// Records every run; answers by program name with a scripted outcome.
struct Script {
  std::vector<std::pair<std::string, Args>> runs;
  std::map<std::string, platform::ProcessOutput> outcome;  // by first argument after the program ("dns", "interface", "/flushdns")
  NetshDns adapter() {
    // The adapter joins the tool directory with the program name, so runs are recorded as
    // /opt/tools/netsh and /opt/tools/ipconfig.
    return NetshDns("/opt/tools", [this](const std::filesystem::path& p, const Args& a) {
      runs.emplace_back(p.string(), a);
      // The key is the fourth argument when there are more than three, else the first. So
      // "interface ip set dns …" maps to dns, "interface ip set interface …" maps to interface,
      // and ipconfig's single /flushdns maps to itself. Unscripted runs exit 0 with no output.
      const std::string key = a.size() > 3 ? a[3] : a.empty() ? "" : a[0];
      auto it = outcome.find(key);
      if (it != outcome.end()) return it->second;
      platform::ProcessOutput ok;
      ok.exit_code = 0;
      return ok;
    });
  }
};

platform::ProcessOutput exited(int code, std::string out, std::string err) {
  platform::ProcessOutput o;
  o.exit_code = code;
  o.stdout_bytes = std::move(out);
  o.stderr_bytes = std::move(err);
  return o;
}

TEST(NetshDns, ConfigureArgumentLists) {
  Script s;
  test::LogCapture logs;
  NetshDns dns = s.adapter();
  auto st = run([&] { return dns.configure("Wi Fi 2", {"10.66.64.1", "10.66.64.2"}); });
  ASSERT_TRUE(st.ok());
  // Only the first server is passed, as primary, and the second is dropped. The interface name
  // stays one argument with its space: name=Wi Fi 2 for the DNS step and bare for the metric step.
  // The flush runs last.
  const std::vector<std::pair<std::string, Args>> expected = {
      {"/opt/tools/netsh", {"interface", "ip", "set", "dns", "name=Wi Fi 2", "static", "10.66.64.1", "primary"}},
      {"/opt/tools/netsh", {"interface", "ip", "set", "interface", "Wi Fi 2", "metric=5"}},
      {"/opt/tools/ipconfig", {"/flushdns"}},
  };
  EXPECT_EQ(s.runs, expected);
  EXPECT_EQ(logs.count("DNS configured: 10.66.64.1 on interface Wi Fi 2"), 1);
}

TEST(NetshDns, ToolsRunOnTheGivenPoolNotOnTheCallersThread) {
  // A one-thread pool: every run must land on its thread, not on the test thread that runs the
  // io_context. The join at the end waits for the pool before the captured vector goes out of
  // scope.
  boost::asio::thread_pool pool(1);
  std::vector<std::thread::id> threads;
  NetshDns dns("/opt/tools",
               [&](const std::filesystem::path&, const Args&) {
                 threads.push_back(std::this_thread::get_id());
                 platform::ProcessOutput ok;
                 ok.exit_code = 0;
                 return ok;
               },
               &pool);
  ASSERT_TRUE(run([&] { return dns.configure("qorvane0", {"10.66.64.1"}); }).ok());
  ASSERT_TRUE(run([&] { return dns.revert("qorvane0"); }).ok());
  ASSERT_EQ(threads.size(), 5u);  // set dns, metric, flush; set dns, flush
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
  pool.join();
}

TEST(NetshDns, ConfigureOutcomes) {
  struct Case {
    const char* name;
    std::vector<std::string> servers;
    std::map<std::string, platform::ProcessOutput> outcome;
    std::optional<std::string> error;  // none: success
    std::size_t runs;
    const char* log;  // a line expected in the log
  };
  platform::ProcessOutput cannot_start;
  cannot_start.start_error = "No such file or directory";
  // Error texts traced: netsh's arguments joined by spaces, then "failed:" and stderr trimmed of
  // surrounding whitespace. Whitespace-only stderr falls back to trimmed stdout, and when both are
  // empty nothing follows. A process that cannot start gives "run …:" followed by its start error.
  // A DNS failure stops after one run. A metric failure is only logged, with the invalid byte
  // replaced, and the flush still runs, for three runs. An address containing a space is refused
  // before any run.
  const Case cases[] = {
      {"no servers", {}, {}, std::nullopt, 0, "No DNS servers provided; skipping DNS configuration"},
      {"dns fails with stderr",
       {"10.0.0.1"},
       {{"dns", exited(1, "out", "  The parameter is incorrect.\r\n")}},
       "netsh interface ip set dns name=qorvane0 static 10.0.0.1 primary failed: The parameter is incorrect.",
       1,
       ""},
      {"dns fails, stdout only", {"10.0.0.1"}, {{"dns", exited(1, " from stdout \n", " \n")}},
       "netsh interface ip set dns name=qorvane0 static 10.0.0.1 primary failed: from stdout", 1, ""},
      {"dns fails, nothing printed", {"10.0.0.1"}, {{"dns", exited(1, "", "")}},
       "netsh interface ip set dns name=qorvane0 static 10.0.0.1 primary failed: ", 1, ""},
      {"netsh cannot start", {"10.0.0.1"}, {{"dns", cannot_start}},
       "run netsh interface ip set dns name=qorvane0 static 10.0.0.1 primary: No such file or directory", 1, ""},
      {"metric fails", {"10.0.0.1"}, {{"interface", exited(1, "", "bad \xff metric")}}, std::nullopt, 3,
       "Failed to set interface metric: netsh interface ip set interface qorvane0 metric=5 failed: bad \xEF\xBF\xBD metric"},
      {"not an address", {"10.0.0.1 primary"}, {}, "invalid DNS server address: 10.0.0.1 primary", 0, ""},
  };
  for (const auto& c : cases) {
    Script s;
    s.outcome = c.outcome;
    test::LogCapture logs;
    NetshDns dns = s.adapter();
    auto st = run([&] { return dns.configure("qorvane0", c.servers); });
    if (c.error) {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), *c.error) << c.name;
      EXPECT_EQ(logs.count("DNS configured"), 0) << c.name;
    } else {
      EXPECT_TRUE(st.ok()) << c.name;
    }
    EXPECT_EQ(s.runs.size(), c.runs) << c.name;
    if (*c.log) {
      EXPECT_EQ(logs.count(c.log), 1) << c.name << "\n" << logs.text();
    }
  }
}

// Revert reports success whether netsh fails or not and still flushes. It logs the reverted line
// either way and adds a warning with the netsh error only on failure.
TEST(NetshDns, RevertAlwaysSucceedsAndWarnsOnFailure) {
  for (bool fails : {false, true}) {
    Script s;
    if (fails) s.outcome["dns"] = exited(1, "", "Element not found.");
    test::LogCapture logs;
    NetshDns dns = s.adapter();
    EXPECT_TRUE(run([&] { return dns.revert("qorvane0"); }).ok());
    const std::vector<std::pair<std::string, Args>> expected = {
        {"/opt/tools/netsh", {"interface", "ip", "set", "dns", "name=qorvane0", "dhcp"}},
        {"/opt/tools/ipconfig", {"/flushdns"}},
    };
    EXPECT_EQ(s.runs, expected);
    EXPECT_EQ(logs.count("DNS reverted on interface qorvane0"), 1);
    EXPECT_EQ(logs.count("Failed to revert DNS on interface qorvane0: netsh interface ip set dns name=qorvane0 dhcp "
                         "failed: Element not found."),
              fails ? 1 : 0);
  }
}

TEST(NetshDns, AgainstTheStandInTools) {
  qorvane::testing::TempDir dir;
  qorvane::testing::ScopedEnv env("QORVANE_PLATFORM_DIR", dir.path().string());
  NetshDns dns;
  // No such interface: the stand-in refuses, and the text reaches the caller.
  auto missing = run([&] { return dns.configure("qorvane0", {"10.66.64.1"}); });
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("failed: The filename"), std::string::npos) << missing.error().message();

  dir.write("wireguard/adapters/qorvane0.json", R"({"name":"qorvane0"})");
  ASSERT_TRUE(run([&] { return dns.configure("qorvane0", {"10.66.64.1"}); }).ok());
  // Configure leaves a record for the interface holding the server list and metric 5. Revert
  // switches its DNS mode to dhcp.
  std::ifstream in(dir / "netsh" / "interfaces" / "qorvane0.json");
  auto record = nlohmann::json::parse(in);
  EXPECT_EQ(record["dns"]["servers"], nlohmann::json::array({"10.66.64.1"}));
  EXPECT_EQ(record["metric"], 5);
  ASSERT_TRUE(run([&] { return dns.revert("qorvane0"); }).ok());
  std::ifstream in2(dir / "netsh" / "interfaces" / "qorvane0.json");
  EXPECT_EQ(nlohmann::json::parse(in2)["dns"]["mode"], "dhcp");
}

}  // namespace
}  // namespace qorvane::clientd::adapters::dns
