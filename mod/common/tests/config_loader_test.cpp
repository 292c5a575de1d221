/*
 * Tests configuration loading. They cover how a system file, a user file or a given file and
 * environment variables are layered, and how the system and user paths are found. They also cover
 * parser choice by extension, error wording and a log note said once per process. Each test runs
 * in the ConfigLoad fixture, which makes a fresh temporary folder the current directory and points
 * PROGRAMDATA, USERPROFILE and APPDATA into it. It also hands the loader a KnownFolders whose
 * callbacks read the fixture's known_profile_ and known_roaming_ members, so a test can change
 * them between loads. Every change made through set_env or unset_env is undone in TearDown.
 */
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_subprocess.hpp"
#include "qorvane/common/config.hpp"
#include "qorvane/common/log.hpp"

namespace cfg = qorvane::common::config;
namespace fs = std::filesystem;
using qorvane::platform::KnownFolders;

namespace {

// A temporary folder as the current directory, and an environment in which every
// variable the loader reads is ours: all set ones are restored afterwards.
class ConfigLoad : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the XXXXXX in place, so it is given the string's own writable buffer; on
    // failure ASSERT_NE returns from SetUp and the test does not run.
    std::string tmpl = (fs::temp_directory_path() / "qv_config_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    old_cwd_ = fs::current_path();
    // Relative paths in the tests, such as write("given.toml") or .config = "plain", resolve
    // against this folder, and error messages name files relative to it.
    fs::current_path(dir_);

    // The three folder variables are always cleared; every QORVANE_ variable is found by comparing
    // an upper-cased copy of the name, because the loader also reads prefixes in lower or mixed
    // case (see EnvironmentValuesAreTypedByContent).
    std::vector<std::string> names = {"PROGRAMDATA", "USERPROFILE", "APPDATA"};
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      std::string name = entry.substr(0, entry.find('='));
      std::string upper = name;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper.rfind("QORVANE_", 0) == 0) names.push_back(name);
    }
    // Names are unset only after the walk over environ, since unsetting during the walk would
    // change the array being read; unset_env also records each old value for TearDown.
    for (const std::string& n : names) unset_env(n);

    // system_file() and user_file() compute their paths under these values, so both files land
    // inside the temporary folder.
    set_env("PROGRAMDATA", (dir_ / "programdata").string());
    set_env("USERPROFILE", (dir_ / "home").string());
    set_env("APPDATA", (dir_ / "appdata").string());
    // The lambdas capture this and read the members on every call, so assigning known_profile_ or
    // known_roaming_ later changes the next lookup; both start empty, meaning no known folder.
    folders_.profile = [this] { return known_profile_; };
    folders_.roaming_app_data = [this] { return known_roaming_; };
  }

  void TearDown() override {
    // Each saved name is put back to its value from before the test, or removed if it had none.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    // The old directory is restored before removal so the process is not left inside a deleted
    // folder; remove_all takes an error_code so a failed cleanup does not throw.
    fs::current_path(old_cwd_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Only the first value seen for a name is kept: SetUp sets USERPROFILE and a test may set it
  // again, and TearDown must restore the value from before SetUp, not the one from SetUp.
  void remember(const std::string& name) {
    for (const auto& s : saved_) {
      if (s.first == name) return;
    }
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  void set_env(const std::string& name, const std::string& value) {
    remember(name);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  void unset_env(const std::string& name) {
    remember(name);
    ::unsetenv(name.c_str());
  }

  // Relative paths go under dir_, absolute ones are used as given; binary mode writes bytes such
  // as a byte order mark or \xFF to disk unchanged.
  fs::path write(const fs::path& path, std::string_view content) {
    fs::path full = path.is_absolute() ? path : dir_ / path;
    fs::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
  // Matches the PROGRAMDATA set in SetUp, giving programdata/qorvane/clientd.toml by default.
  fs::path system_file(std::string_view component = "clientd") {
    return dir_ / "programdata" / "qorvane" / (std::string(component) + ".toml");
  }
  // The user file sits under the roaming folder as qorvane/qorvane/config/<component>.toml, the
  // same layout UserFolderLookup expects from user_config_dir.
  fs::path user_file(std::string_view component = "clientd") {
    return dir_ / "appdata" / "qorvane" / "qorvane" / "config" / (std::string(component) + ".toml");
  }

  template <class R>
  qorvane::common::Result<R> load(std::string_view component, cfg::ConfigArgs args = {}) {
    return cfg::load_config<R>(component, args, folders_);
  }
  qorvane::common::Result<cfg::Value> tree(std::string_view component, cfg::ConfigArgs args = {}) {
    return cfg::load_config_tree(component, args, folders_);
  }

  fs::path dir_;
  fs::path old_cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::optional<fs::path> known_profile_;
  std::optional<fs::path> known_roaming_;
  KnownFolders folders_;
};

// The smallest text that satisfies ClientdConfig's required keys, server_verification_ca_path and
// gateway.address.
constexpr std::string_view kRequired = "server_verification_ca_path = 'ca.pem'\n[gateway]\naddress = 'gw.example'\n";

TEST_F(ConfigLoad, LaterLayersWinKeyByKey) {
  // The bootstrap_addresses line follows the [gateway] header inside kRequired, so it sets
  // gateway.bootstrap_addresses.
  write(system_file(), std::string(kRequired) +
                           "bootstrap_addresses = ['s1', 's2']\n"
                           "[grpc]\nconnect_timeout_secs = 1\nrequest_timeout_secs = 1\ntcp_keepalive_secs = 1\n");
  write(user_file(), "socket_path = 'user-pipe'\n[gateway]\nbootstrap_addresses = ['u1']\n"
                     "[grpc]\nconnect_timeout_secs = 2\nrequest_timeout_secs = 2\n");
  // The lower-case name is still matched. connect_timeout_secs goes 1 in the system file, then 2
  // in the user file, then 20 from the environment; tcp_keepalive_secs stays 1 because no later
  // layer sets it.
  set_env("qorvane_clientd__grpc__connect_timeout_secs", "20");
  set_env("QORVANE_CLIENTD__GRPC__TCP_NODELAY", "false");

  auto r = load<cfg::ClientdConfig>("clientd");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, "user-pipe");
  EXPECT_EQ(r->server_verification_ca_path, "ca.pem");
  EXPECT_EQ(r->gateway.address, "gw.example");
  EXPECT_EQ(r->gateway.bootstrap_addresses, std::vector<std::string>{"u1"});  // lists replace whole
  EXPECT_EQ(r->grpc.connect_timeout_secs, 20u);
  EXPECT_EQ(r->grpc.request_timeout_secs, 2u);
  EXPECT_EQ(r->grpc.tcp_keepalive_secs, 1u);
  EXPECT_FALSE(r->grpc.tcp_nodelay);
  // Set by no layer, so it keeps its default of true.
  EXPECT_TRUE(r->grpc.keep_alive_while_idle);
}

TEST_F(ConfigLoad, NoSourcesGiveClientDefaults) {
  auto r = load<cfg::ClientConfig>("client");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // With no files and no variables, ClientConfig comes out as its defaults, but ClientdConfig
  // fails on its first required key.
  EXPECT_EQ(*r, cfg::ClientConfig{});
  auto d = load<cfg::ClientdConfig>("clientd");
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().message(), "missing configuration field \"server_verification_ca_path\"");
}

TEST_F(ConfigLoad, GivenFileReplacesTheUserFileEvenWhenMissing) {
  write(system_file("client"), "[killswitch]\nallow_lan = true\n");
  write(user_file("client"), "socket_path = 'from-user'\n");
  set_env("QORVANE_CLIENT__KILLSWITCH__ENABLED", "false");

  // A given file that does not exist is no error, and the user file is still skipped. The system
  // file and environment still apply, giving killswitch {enabled false from the environment,
  // allow_lan true from the system file}.
  auto missing = load<cfg::ClientConfig>("client", {.config = "nowhere.toml"});
  ASSERT_TRUE(missing.ok()) << missing.error().message();
  EXPECT_EQ(missing->socket_path, qorvane::common::kDefaultSocketPath);  // the user file was not read
  EXPECT_EQ(missing->killswitch, (cfg::KillSwitchConfig{false, true}));

  write("given.toml", "socket_path = 'from-given'\n");
  auto given = load<cfg::ClientConfig>("client", {.config = "given.toml"});
  ASSERT_TRUE(given.ok());
  EXPECT_EQ(given->socket_path, "from-given");
  EXPECT_TRUE(given->killswitch.allow_lan);
}

TEST_F(ConfigLoad, SkipSystemConfigLeavesTheSystemFileOut) {
  write(system_file("client"), "socket_path = 'system'\n[killswitch]\nallow_lan = true\n");
  auto with = load<cfg::ClientConfig>("client");
  // skip_system_config leaves out only the system file; with nothing else present the result
  // equals the defaults.
  auto without = load<cfg::ClientConfig>("client", {.config = std::nullopt, .skip_system_config = true});
  ASSERT_TRUE(with.ok());
  ASSERT_TRUE(without.ok());
  EXPECT_EQ(with->socket_path, "system");
  EXPECT_EQ(*without, cfg::ClientConfig{});

  // Not even a broken system file matters then.
  write(system_file("client"), "this is not toml");
  // The unparsable system file is not even read when skipped, but it fails an ordinary load.
  EXPECT_TRUE(load<cfg::ClientConfig>("client", {.config = std::nullopt, .skip_system_config = true}).ok());
  EXPECT_FALSE(load<cfg::ClientConfig>("client").ok());
}

TEST_F(ConfigLoad, SystemFileFollowsProgramData) {
  EXPECT_EQ(cfg::system_config_path("clientd"), system_file());
  // An empty PROGRAMDATA is treated like an unset one, and both fall back to /etc/qorvane.
  set_env("PROGRAMDATA", "");
  EXPECT_EQ(cfg::system_config_path("clientd"), fs::path("/etc/qorvane/clientd.toml"));
  unset_env("PROGRAMDATA");
  EXPECT_EQ(cfg::system_config_path("client"), fs::path("/etc/qorvane/client.toml"));
}

TEST_F(ConfigLoad, UserFolderLookup) {
  struct Case {
    std::optional<std::string> userprofile;  // nullopt: unset
    std::optional<std::string> appdata;
    std::optional<fs::path> known_profile;
    std::optional<fs::path> known_roaming;
    std::optional<fs::path> roaming;  // nullopt: the lookup fails
  };
  const fs::path p = "/profile";
  // The rows show the order: a home must first be found, from a non-empty USERPROFILE or else the
  // known profile. The roaming folder is then a non-empty APPDATA, else the known roaming folder,
  // else home/AppData/Roaming. Row six fails despite APPDATA because no home is found.
  const Case cases[] = {
      {"/up", "/ad", p, "/kr", fs::path("/ad")},
      {"/up", "", p, "/kr", fs::path("/kr")},
      {"/up", std::nullopt, std::nullopt, std::nullopt, fs::path("/up/AppData/Roaming")},
      {"", std::nullopt, p, std::nullopt, fs::path("/profile/AppData/Roaming")},
      {std::nullopt, "/ad", p, std::nullopt, fs::path("/ad")},
      // No home folder: the lookup fails even when APPDATA is set.
      {"", "/ad", std::nullopt, "/kr", std::nullopt},
      {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    // Both set_env and unset_env return void, so the conditional operator just picks one call;
    // each records the old value only once across all rows.
    c.userprofile ? set_env("USERPROFILE", *c.userprofile) : unset_env("USERPROFILE");
    c.appdata ? set_env("APPDATA", *c.appdata) : unset_env("APPDATA");
    known_profile_ = c.known_profile;
    known_roaming_ = c.known_roaming;
    auto dir = cfg::user_config_dir(folders_);
    if (c.roaming) {
      ASSERT_TRUE(dir.ok());
      EXPECT_EQ(dir.value(), *c.roaming / "qorvane" / "qorvane" / "config");
      EXPECT_EQ(cfg::user_config_path("client", folders_).value(), dir.value() / "client.toml");
    } else {
      ASSERT_FALSE(dir.ok());
      EXPECT_EQ(dir.error().message(), "Failed to determine app strategy: could not locate home directory");
    }
  }
}

TEST_F(ConfigLoad, NoHomeFailsTheLoadUnlessAFileIsGiven) {
  // An empty USERPROFILE, no APPDATA and no known profile leave no home folder.
  set_env("USERPROFILE", "");
  unset_env("APPDATA");
  known_profile_.reset();
  auto r = load<cfg::ClientConfig>("client");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "Failed to determine app strategy: could not locate home directory");
  // A given file bypasses the user-folder lookup, so the same setup succeeds even though
  // missing.toml does not exist.
  EXPECT_TRUE(load<cfg::ClientConfig>("client", {.config = "missing.toml"}).ok());
}

TEST_F(ConfigLoad, EnvironmentValuesAreTypedByContent) {
  write(user_file(), kRequired);
  // Environment text is typed by its content: "0123" becomes integer 123 and "TRUE" becomes
  // boolean true; the records then turn them back into text as "123" and "true".
  set_env("QORVANE_CLIENTD__GATEWAY__ADDRESS", "0123");
  set_env("QORVANE_CLIENTD__SOCKET_PATH", "TRUE");
  // The name is matched in any case. "0" converts to false, and "2.5" becomes a float that rounds
  // to 3 for the count.
  set_env("Qorvane_Clientd__Grpc__Keep_Alive_While_Idle", "0");
  set_env("QORVANE_CLIENTD__GRPC__REQUEST_TIMEOUT_SECS", "2.5");
  // Only variables whose component part is exactly CLIENTD followed by __ apply, so CLIENT and
  // CLIENTDX are ignored.
  set_env("QORVANE_CLIENT__GATEWAY__ADDRESS", "not for the daemon");
  set_env("QORVANE_CLIENTDX__SOCKET_PATH", "not ours either");

  auto t = tree("clientd");
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(*t->at({"gateway", "address"}), cfg::Value::integer(123));
  EXPECT_EQ(t->at({"gateway", "address"})->origin(), "the environment");
  EXPECT_EQ(*t->at({"socket_path"}), cfg::Value::boolean(true));

  auto r = load<cfg::ClientdConfig>("clientd");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->gateway.address, "123");
  EXPECT_EQ(r->socket_path, "true");
  EXPECT_FALSE(r->grpc.keep_alive_while_idle);
  EXPECT_EQ(r->grpc.request_timeout_secs, 3u);
}

TEST_F(ConfigLoad, EnvironmentErrorsNameTheEnvironment) {
  write(user_file(), kRequired);
  // Comma-separated text is not split into a list; this shape error names the key but not the
  // environment, while the scalar error below does.
  set_env("QORVANE_CLIENTD__GATEWAY__BOOTSTRAP_ADDRESSES", "a.example,b.example");
  auto r = load<cfg::ClientdConfig>("clientd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid type: string \"a.example,b.example\", expected a sequence for key `gateway.bootstrap_addresses`");

  unset_env("QORVANE_CLIENTD__GATEWAY__BOOTSTRAP_ADDRESSES");
  set_env("QORVANE_CLIENTD__GRPC__CONNECT_TIMEOUT_SECS", "-1");
  r = load<cfg::ClientdConfig>("clientd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid type: 64-bit integer `-1`, expected an unsigned 64 bit or less integer for key "
            "`grpc.connect_timeout_secs` in the environment");

  unset_env("QORVANE_CLIENTD__GRPC__CONNECT_TIMEOUT_SECS");
  // Bytes that are not valid UTF-8 fail the load, with an error naming both the variable and the
  // key.
  set_env("QORVANE_CLIENTD__SOCKET_PATH", "bad\xFF");
  r = load<cfg::ClientdConfig>("clientd");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "environment variable QORVANE_CLIENTD__SOCKET_PATH (key socket_path) does not hold valid Unicode: "
            "\"bad\\xFF\"");
}

TEST_F(ConfigLoad, EnvironmentValueStartingWithAByteOrderMarkIsValidUnicode) {
  write(user_file(), kRequired);
  // A byte order mark in an environment value is kept as part of the text, unlike in a file.
  set_env("QORVANE_CLIENTD__SOCKET_PATH", "\xEF\xBB\xBFpipe");
  auto r = load<cfg::ClientdConfig>("clientd");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, "\xEF\xBB\xBFpipe");
}

TEST_F(ConfigLoad, IniTextFillsTextAndNumberSettingsAlike) {
  // INI values are untyped text: "0123" stays "0123" for a text setting, while "7" still converts
  // to a count and "off" to false.
  write("c.ini",
        "server_verification_ca_path = ca.pem\nsocket_path = 0123\n[gateway]\naddress = gw.example\n"
        "[grpc]\nconnect_timeout_secs = 7\nkeep_alive_while_idle = off\n");
  auto r = load<cfg::ClientdConfig>("clientd", {.config = "c.ini", .skip_system_config = true});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, "0123");
  EXPECT_EQ(r->grpc.connect_timeout_secs, 7u);
  EXPECT_FALSE(r->grpc.keep_alive_while_idle);
}

TEST_F(ConfigLoad, EveryFormatIsReadByItsExtension) {
  struct Case {
    std::string_view file;
    std::string_view text;
  };
  // The extension alone picks the parser, and each text encodes the same two settings.
  const Case cases[] = {
      {"c.toml", "socket_path = 'p'\n[killswitch]\nallow_lan = true\n"},
      {"c.json", R"({"socket_path": "p", "killswitch": {"allow_lan": true}})"},
      {"c.yaml", "socket_path: p\nkillswitch:\n  allow_lan: true\n"},
      {"c.yml", "socket_path: p\nkillswitch: {allow_lan: yes}\n"},
      {"c.ini", "socket_path = p\n[killswitch]\nallow_lan = true\n"},
      {"c.ron", "(socket_path: \"p\", killswitch: (allow_lan: true))"},
      {"c.json5", "{socket_path: 'p', killswitch: {allow_lan: true,},}"},
  };
  for (const Case& c : cases) {
    write(c.file, c.text);
    auto r = load<cfg::ClientConfig>("client", {.config = std::string(c.file), .skip_system_config = true});
    ASSERT_TRUE(r.ok()) << c.file << ": " << r.error().message();
    EXPECT_EQ(r->socket_path, "p") << c.file;
    EXPECT_TRUE(r->killswitch.allow_lan) << c.file;
  }
}

TEST_F(ConfigLoad, ExtensionProbing) {
  // A missing user file is looked for with each extension appended.
  write(user_file("client").string() + ".json", R"({"socket_path": "probed-json"})");
  auto r = load<cfg::ClientConfig>("client");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->socket_path, "probed-json");

  // toml comes before json; a path without an extension gets one directly.
  write("plain.yaml", "socket_path: yaml\n");
  write("plain.toml", "socket_path = 'toml'\n");
  r = load<cfg::ClientConfig>("client", {.config = "plain"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->socket_path, "toml");

  // A file that exists is read by its own extension or not at all: no probing.
  write("upper.TOML", "not toml at all [");
  write("upper.TOML.toml", "socket_path = 'sibling'\n");
  r = load<cfg::ClientConfig>("client", {.config = "upper.TOML"});
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, qorvane::common::kDefaultSocketPath);

  // A folder is not a file: its siblings are probed.
  fs::create_directories(dir_ / "folder");
  write("folder.ini", "socket_path = from-ini\n");
  r = load<cfg::ClientConfig>("client", {.config = "folder"});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->socket_path, "from-ini");
}

TEST_F(ConfigLoad, ParseErrorsNameTheFileRelativeToTheCurrentFolder) {
  // The empty value is a parse error, whose message ends with the file path relative to the
  // current folder.
  write(system_file(), "socket_path = \n");
  auto r = tree("clientd");
  ASSERT_FALSE(r.ok());
  const std::string& msg = r.error().message();
  const std::string suffix = " in programdata/qorvane/clientd.toml";
  ASSERT_GE(msg.size(), suffix.size());
  EXPECT_EQ(msg.substr(msg.size() - suffix.size()), suffix) << msg;

  // From a sibling folder the name climbs with "..".
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  r = tree("clientd");
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message().find(" in ../programdata/qorvane/clientd.toml"), std::string::npos)
      << r.error().message();

  // Values carry the same name.
  write(system_file(), "socket_path = 5\n");
  r = tree("clientd");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->at({"socket_path"})->origin(), "../programdata/qorvane/clientd.toml");
}

TEST_F(ConfigLoad, ByteOrderMarkIsDroppedAndInvalidBytesReplaced) {
  // The leading byte order mark is dropped before parsing, and the invalid \xFF becomes U+FFFD,
  // encoded as EF BF BD.
  write(user_file("client"), "\xEF\xBB\xBFsocket_path = \"pipe\xFF\"\n");
  auto r = load<cfg::ClientConfig>("client");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->socket_path, "pipe\xEF\xBF\xBD");
}

TEST_F(ConfigLoad, LaterTableKeepsUntouchedKeysOfEarlierLayers) {
  // The user file's grpc table adds tcp_nodelay without erasing connect_timeout_secs and
  // keep_alive_while_idle from the system file.
  write(system_file(), std::string(kRequired) + "[grpc]\nconnect_timeout_secs = 9\nkeep_alive_while_idle = false\n");
  write(user_file(), "[grpc]\ntcp_nodelay = false\n");
  auto r = load<cfg::ClientdConfig>("clientd");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->grpc.connect_timeout_secs, 9u);
  EXPECT_FALSE(r->grpc.keep_alive_while_idle);
  EXPECT_FALSE(r->grpc.tcp_nodelay);
}

// A front end loads its configuration for every command: the note about the
// user's file is said once per process, at info, never as a warning.
TEST_F(ConfigLoad, TheUserFileIsNotedOncePerProcess) {
  // The note's wording depends on whether the user file exists, so both cases are checked.
  const struct {
    bool exists;
    std::string_view line;
  } cases[] = {{false, "User configuration file "}, {true, "Loading user configuration from "}};
  for (const auto& c : cases) {
    if (c.exists) write(user_file("client"), "socket_path = 'pipe'\n");
    for (const char* filter : {"info", "debug"}) {
      SCOPED_TRACE(std::string(c.line) + filter);
      // A child process gives each run fresh logging and fresh once-per-process state; it loads
      // three times and exits with 1 on any failure.
      auto child = qorvane::test::Subprocess::start([&](qorvane::test::Subprocess::Ready&) {
        ::setenv("QORVANE_LOG", filter, 1);
        ::setenv("NO_COLOR", "1", 1);
        qorvane::log::init_logging("client");
        for (int i = 0; i < 3; ++i) {
          if (!load<cfg::ClientConfig>("client").ok()) return 1;
        }
        return 0;
      });
      ASSERT_TRUE(qorvane::test::exited_with(child.wait(), 0));
      const std::string err = child.stderr_text();
      // Lines are matched on the note's prefix followed by the absolute user file path.
      const std::string said = std::string(c.line) + user_file("client").string();
      std::vector<std::string> lines;
      std::istringstream in(err);
      for (std::string line; std::getline(in, line);) {
        if (line.find(said) != std::string::npos) lines.push_back(line);
      }
      // At debug all three loads print the note, the first at INFO and the rest at DEBUG; at info
      // only the first appears.
      ASSERT_EQ(lines.size(), filter == std::string("debug") ? 3u : 1u) << err;
      EXPECT_NE(lines[0].find("INFO"), std::string::npos) << lines[0];
      for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_NE(lines[i].find("DEBUG"), std::string::npos) << lines[i];
      EXPECT_EQ(err.find("WARN"), std::string::npos) << err;
    }
  }
}

}  // namespace
