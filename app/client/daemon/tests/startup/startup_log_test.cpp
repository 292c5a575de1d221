// Start-up steps whose outcome is only a log line.

#include <gtest/gtest.h>

#include "adapters/wg/nt_wireguard.hpp"
#include "daemon/app/subsystems.hpp"
#include "daemon/vpn/vpn_manager.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd {
namespace {

// Installs the process logger once, before any test runs, so the start-up error reaches standard
// error, where the test captures it.
class Logging : public ::testing::Environment {
 public:
  void SetUp() override { log::init_logging("clientd"); }
};
const auto* const kLogging = ::testing::AddGlobalTestEnvironment(new Logging);

// Each apply and clear fails with a message and is counted, so the test can tell that start-up
// made exactly one firewall call.
class RefusingFirewall final : public killswitch::FirewallAdapter {
 public:
  killswitch::FirewallResult apply(const killswitch::FirewallPolicy&) override {
    ++applied;
    return std::string("add filter failed with status 0x80320009 (engine refused)");
  }
  killswitch::FirewallResult clear() override {
    ++cleared;
    return std::string("delete filter failed with status 0x80320009 (engine refused)");
  }
  int applied = 0;
  int cleared = 0;
};

TEST(StartUpKillSwitch, AFailedConfigureIsLoggedAtErrorAndStartUpGoesOn) {
  struct Case {
    killswitch::KillSwitchChoice choice;
    std::string context;
  };
  // The expected contexts tie a choice whose first field is true to applying the blocked policy,
  // and false to clearing the rules.
  const Case cases[] = {
      {{true, false}, "apply blocked firewall policy"},
      {{false, false}, "clear firewall rules"},
  };
  for (const auto& c : cases) {
    auto firewall = std::make_unique<RefusingFirewall>();
    auto* fw = firewall.get();
    auto vpn = std::make_shared<vpn::VpnManager>(adapters::wg::new_wireguard_adapter());
    ::testing::internal::CaptureStderr();
    auto kill_switch = app::build_kill_switch({}, std::move(firewall), c.choice, vpn);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_NE(kill_switch, nullptr);
    // A retry or a second firewall step would make this 2.
    EXPECT_EQ(fw->applied + fw->cleared, 1);
    EXPECT_NE(err.find("ERROR"), std::string::npos) << err;
    EXPECT_NE(err.find("Failed to configure kill switch at start-up: " + c.context), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qorvane::clientd
