// The daemon's own firewall mark at start: taken from the platform setting on
// the Linux backend, never on the stand-ins, and a value naming no mark stops
// the start with an error that names the setting.

#include <gtest/gtest.h>

#include "daemon/app/subsystems.hpp"
#include "qorvane/platform/socket_mark.hpp"
#include "qorvane/testing/env.hpp"

namespace qorvane::clientd {
namespace {

TEST(OwnMark, TheSettingGivesTheLinuxBackendItsMarkAndABadValueStopsTheStart) {
  struct Row {
    const char* backend;
    const char* mark;  // the setting's value ("" unset)
    bool starts;
    std::optional<platform::SocketMark> own;
  };
  const Row rows[] = {
      {"linux", "", true, platform::kDefaultSocketMark},
      {"linux", "0x00100000/0x00f00000", true, platform::SocketMark{0x00100000u, 0x00f00000u}},
      {"linux", "0x100/0xff", false, std::nullopt},
      {"linux", "mark", false, std::nullopt},
      {"standin", "", true, std::nullopt},
      {"standin", "0x0", false, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.backend) + " " + row.mark);
    testing::ScopedEnv backend(platform::kBackendVariable, row.backend);
    testing::ScopedEnv mark(platform::kSocketMarkVariable, row.mark);
    platform::set_own_socket_mark(std::nullopt);
    const common::Status st = app::set_up_own_traffic(common::config::ClientdConfig{});
    EXPECT_EQ(st.ok(), row.starts) << (st.ok() ? "" : st.error().message());
    if (!st.ok()) {
      EXPECT_NE(st.error().message().find(platform::kSocketMarkVariable), std::string::npos) << st.error().message();
      EXPECT_NE(st.error().message().find(std::string("'") + row.mark + "'"), std::string::npos) << st.error().message();
    }
    EXPECT_EQ(platform::own_socket_mark(), row.own);
  }
  platform::set_own_socket_mark(std::nullopt);
}

}  // namespace
}  // namespace qorvane::clientd
