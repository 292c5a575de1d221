// The kill switch's defaults are read from the daemon's own clientd.toml and
// the environment only. A [killswitch] section written into the other file
// the daemon reads (the --config file, or else the user's own file) would be
// silently ignored: a reader who turns the kill switch off there to stay safe
// is locked out. Start-up warns once, naming the file they are read from.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "daemon/app/daemon_config.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::clientd::app {
namespace {

namespace fs = std::filesystem;

TEST(IgnoredKillSwitchSection, AKillSwitchSectionOutsideTheDaemonsOwnFileIsWarnedAbout) {
  testing::TempDir tmp;
  const fs::path own = tmp.write("programdata/qorvane/clientd.toml", "[killswitch]\nenabled = true\n");
  const fs::path with_section = tmp.write("mine.toml", "[gateway]\naddress = \"https://gw.example.test:443\"\n\n"
                                                       "[killswitch]\nenabled = false\n");
  const fs::path json_section = tmp.write("mine.json", R"({"killswitch": {"allow_lan": true}})");
  const fs::path without = tmp.write("plain.toml", "[gateway]\naddress = \"https://gw.example.test:443\"\n");
  const fs::path user_file = tmp.write("appdata/qorvane/qorvane/config/clientd.toml", "[killswitch]\nenabled = false\n");
  const platform::KnownFolders folders{[&] { return std::optional<fs::path>(tmp / "home"); },
                                       [&] { return std::optional<fs::path>(tmp / "appdata"); }};
  testing::ScopedEnv no_appdata("APPDATA", std::nullopt);
  testing::ScopedEnv no_profile("USERPROFILE", std::nullopt);

  struct Case {
    std::string what;
    std::optional<fs::path> config;
    std::optional<std::string> env_enabled;
    std::optional<fs::path> warned_about;
  };
  const Case cases[] = {
      {"the --config file's section", with_section, std::nullopt, with_section},
      {"a section in another format", json_section, std::nullopt, json_section},
      {"the user's own file, without --config", std::nullopt, std::nullopt, user_file},
      {"no section; the environment's keys count", without, "false", std::nullopt},
      {"the daemon's own file given with --config", own, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::ScopedEnv env("QORVANE_CLIENTD__KILLSWITCH__ENABLED", c.env_enabled);
    common::config::ConfigArgs args;
    if (c.config) args.config = c.config->string();
    ::testing::internal::CaptureStderr();
    const bool warned = warn_ignored_killswitch_table(args, own, folders);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(warned, c.warned_about.has_value()) << err;
    if (!c.warned_about) continue;
    EXPECT_NE(err.find("WARN"), std::string::npos) << err;
    EXPECT_NE(err.find("The [killswitch] section of " + c.warned_about->string() + " is not read"), std::string::npos)
        << err;
    EXPECT_NE(err.find("the kill switch's defaults come from " + own.string()), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qorvane::clientd::app
