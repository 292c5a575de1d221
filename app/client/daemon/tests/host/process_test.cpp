// qorvane_clientd as a process: arguments and exit codes, the start-up and
// shut-down log, the configuration file, the one-shot modes, the pipe.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "daemon/app/daemon_config.hpp"
#include "qorvane/testing/daemon_harness.hpp"
#include "qorvane/testing/test_ca.hpp"
#include "support/log_capture.hpp"

namespace qorvane::clientd {
namespace {

namespace asio = boost::asio;
using testing::DaemonProcess;
using test::in_order;

// Each needle must appear after the one before it.
TEST(DaemonProcessTest, ArgumentsAndExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string in_stdout;
    std::string in_stderr;
  };
  const Case cases[] = {
      {{"--help"}, 0, "VPN client daemon", ""},
      {{"-h"}, 0, "--initialize-early-boot-firewall", ""},
      {{"--version"}, 2, "", "--version"},
      {{"-V"}, 2, "", "-V"},
      {{"serve"}, 2, "", "serve"},
      {{"--clear-firewall=yes"}, 2, "", "clear-firewall"},
      {{"--config"}, 2, "", "CONFIG"},
  };
  for (const auto& c : cases) {
    DaemonProcess d;
    // Every start in this loop passes false as the second argument, and each process has its own
    // data folder, so the clientd.toml check below sees only what this run wrote.
    ASSERT_TRUE(d.start(c.args, false));
    // Both help flags must exit 0 with their text on standard output; every other case is a usage
    // error that must exit 2 and name, in the log, the rejected argument or, for --config with no
    // value, its CONFIG placeholder.
    EXPECT_EQ(d.wait_exit(), c.status) << c.args.front();
    // An empty needle always matches, because find("") returns 0, so the stdout check applies only
    // to the help cases and the log check only to the usage errors.
    EXPECT_NE(d.output().find(c.in_stdout), std::string::npos) << c.args.front() << ": " << d.output();
    EXPECT_NE(d.log().find(c.in_stderr), std::string::npos) << c.args.front() << ": " << d.log();
    // A usage error must stop before the configuration is loaded, so no "clientd config loaded"
    // line may appear.
    if (c.status == 2) {
      EXPECT_EQ(d.log().find("clientd config loaded"), std::string::npos);
    }
    // No case, the help cases included, may create the default configuration file in the data
    // folder.
    EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "clientd.toml")) << c.args.front();
  }
  // The options of the help text, in their order.
  DaemonProcess d;
  // A fresh process runs --help again, because the loop's plain find cannot check the order of the
  // options.
  ASSERT_TRUE(d.start({"--help"}, false));
  ASSERT_EQ(d.wait_exit(), 0);
  // in_order passes only if each needle is found after the match of the one before it, so this
  // check fixes the order of the options in the help text.
  EXPECT_TRUE(in_order(d.output(), {"VPN client daemon", "--clear-firewall", "--config <CONFIG>", "--skip-system-config",
                                    "--initialize-early-boot-firewall", "--help"}));
}

TEST(DaemonProcessTest, StartsServesAndStopsOnInterrupt) {
  DaemonProcess d;
  // start() with no arguments is the ordinary serving start; wait_ready must succeed before the
  // pipe or the client is touched, and the log is printed if it does not.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();

  // The pipe: a socket every local user may open, in folders only root changes.
  struct stat st {};
  ASSERT_EQ(::stat((d.pipe_dir() / "qorvane" / "clientd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the socket must be
  // exactly 0666: read and write for every user, with no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0666u);
  // Both the pipe root and its qorvane subfolder must be 0755 and owned by the test's effective
  // user, so only that owner may add, rename or remove entries in them.
  for (const auto& folder : {d.pipe_dir(), d.pipe_dir() / "qorvane"}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
    EXPECT_EQ(st.st_uid, ::geteuid()) << folder;
  }

  // run_io drives the coroutine on the executor it passes in and hands back the coroutine's
  // result; the client is built on that same executor, so the call completes there.
  auto status = testing::run_io([&d](asio::any_io_executor ex) -> asio::awaitable<rpc::UnaryResult<client::v1::StatusResponse>> {
    auto client = d.client(ex);
    client::v1::StatusRequest request;
    co_return co_await client.status(request);
  });
  ASSERT_TRUE(status.ok()) << status.error().display_text();
  // With no connect requested, the daemon must report itself as running, give this fixed version
  // and hold a connection object in the Disconnected state.
  EXPECT_TRUE(status.value().message.running);
  EXPECT_EQ(status.value().message.version, "0.2.0");
  ASSERT_TRUE(status.value().message.connection.has_value());
  EXPECT_EQ(status.value().message.connection->state, client::v1::ConnectionState::Disconnected);

  // The call's lines are written just after its answer went out: the
  // interrupt comes after them, as a later event's lines do.
  ASSERT_TRUE(d.wait_for_log("grpc status response: ")) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
  // The log names the endpoint as a named pipe path even though the socket lies under pipe_dir();
  // the check pins the whole sequence from configuration load through one status call to the stop.
  EXPECT_TRUE(in_order(d.log(), {"clientd config loaded", R"(Starting daemon with socket: \\.\pipe\qorvane\clientd)",
                                 R"(Bound Windows named pipe at \\.\pipe\qorvane\clientd)", "Starting daemon event loop",
                                 "Daemon ready, waiting for connections...", "grpc status request: StatusRequest",
                                 "grpc status response: ", "Received Ctrl+C, initiating graceful shutdown",
                                 "Shutdown coordinator triggering cancellation", "Daemon stopped"}));
  // The stop must go through the interrupt and the shutdown coordinator listed above; the event
  // loop's own shutdown-signal line must not appear.
  EXPECT_EQ(d.log().find("Daemon event loop received shutdown signal"), std::string::npos);
  // Serving must write nothing at all to standard output; everything goes to the log.
  EXPECT_EQ(d.output(), "");
}

// On the stand-ins the Linux backend's libraries (libnftables and the five it
// brings) are never loaded.
TEST(DaemonProcessTest, StandInsLeaveTheLinuxBackendsLibrariesOut) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  // Every mapped shared library appears by its path in /proc/<pid>/maps, so a library name missing
  // from this text was not loaded into the process at that moment.
  std::ifstream maps("/proc/" + std::to_string(d.pid()) + "/maps");
  const std::string mapped((std::istreambuf_iterator<char>(maps)), std::istreambuf_iterator<char>());
  // An empty read would let every find below pass for no reason, so the map must have content
  // before the absences mean anything.
  ASSERT_FALSE(mapped.empty());
  for (const char* library : {"libnftables", "libnftnl", "libmnl", "libxtables", "libjansson", "libgmp"}) {
    EXPECT_EQ(mapped.find(library), std::string::npos) << library;
  }
  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
}

TEST(DaemonProcessTest, DefaultConfigurationFile) {
  // With no overrides, client_config_text must give exactly the default text; its length is pinned
  // at 93 bytes, so any edit to the default shows up here.
  EXPECT_EQ(app::client_config_text({}), app::DEFAULT_CLIENT_CONFIG);
  EXPECT_EQ(app::DEFAULT_CLIENT_CONFIG.size(), 93u);
  // The first start writes the kill-switch defaults in force, the
  // environment's included: the file never contradicts them.
  struct Case {
    const char* label;
    std::optional<std::string> enabled, allow_lan;  // QORVANE_CLIENTD__KILLSWITCH__*
    // The kill-switch status as {enabled, allow_lan}, compared with the answer of a
    // GetKillSwitchStatus call.
    client::v1::GetKillSwitchStatusResponse in_force;
    std::string written;
  };
  // With no environment, the daemon enforces {true, false} and writes the default text; with
  // enabled=false and allow_lan=true in the environment, it enforces {false, true} and writes
  // socket_path plus a [killswitch] section with those same values. The socket path's backslashes
  // are doubled once for C++ and again for the TOML string.
  const Case cases[] = {
      {"the built-in defaults", std::nullopt, std::nullopt, {true, false}, std::string(app::DEFAULT_CLIENT_CONFIG)},
      {"the environment's", "false", "true", {false, true},
       "socket_path = \"\\\\\\\\.\\\\pipe\\\\qorvane\\\\clientd\"\n\n[killswitch]\nenabled = false\nallow_lan = true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    DaemonProcess d;
    // Each optional is handed to set_env exactly as the case holds it, so the first case leaves
    // both variables out.
    d.set_env("QORVANE_CLIENTD__KILLSWITCH__ENABLED", c.enabled);
    d.set_env("QORVANE_CLIENTD__KILLSWITCH__ALLOW_LAN", c.allow_lan);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    auto in_force = testing::run_io([&d](asio::any_io_executor ex) {
      return d.client(ex).get_kill_switch_status(client::v1::GetKillSwitchStatusRequest{});
    });
    ASSERT_TRUE(in_force.ok());
    EXPECT_EQ(in_force.value().message, c.in_force);
    EXPECT_EQ(d.interrupt_and_wait(), 0);
    // The file is read only after the process has exited with 0, so the start-up write is complete
    // when it is compared.
    EXPECT_EQ(testing::read_file(d.data_dir() / "clientd.toml"), c.written);
  }

  // A plain start and stop on a fresh folder leaves the default clientd.toml behind; that file is
  // then replaced by a partial one that has no socket_path and no enabled key.
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0);

  // An existing file is never rewritten, whatever it holds.
  testing::write_file(d.data_dir() / "clientd.toml", "[killswitch]\nallow_lan = true\n");
  // Restarting the same DaemonProcess reuses its data folder, so this start finds the partial file
  // already there.
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  EXPECT_EQ(d.interrupt_and_wait(), 0);
  // An exact match shows the file was neither rewritten nor filled in with the missing defaults.
  EXPECT_EQ(testing::read_file(d.data_dir() / "clientd.toml"), "[killswitch]\nallow_lan = true\n");
}

// The fallback is the system folder, /etc/qorvane: the daemon runs where that
// folder is the test's own, so that the file it writes there stays in the
// temporary folder. Not root, it could write nothing to /etc and runs as it is.
TEST(DaemonProcessTest, EmptyProgramDataNeverMeansTheCurrentFolder) {
  DaemonProcess d;
  // PROGRAMDATA is set to an empty string rather than left out, which is the value whose fallback
  // this test checks.
  d.set_env("PROGRAMDATA", "");
  const bool root = ::geteuid() == 0;
  if (root) d.set_private_etc();
  // The early-boot mode loads the configuration and then exits on its own, so the test can wait
  // for the exit without sending an interrupt.
  ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
  const int status = d.wait_exit();
  // kPrivateEtcFailed is the harness's status for a failed private-/etc setup; any other status,
  // success or failure, is accepted, because only where the file lands is checked.
  ASSERT_NE(status, DaemonProcess::kPrivateEtcFailed) << d.log();
  // The daemon runs in the harness folder: nothing relative may appear there.
  EXPECT_FALSE(std::filesystem::exists(d.dir() / "qorvane"));
  if (root) {
    // Only as root can the daemon write under its system folder, which set_private_etc has made
    // the test's own, so only then must clientd.toml appear there.
    EXPECT_TRUE(std::filesystem::exists(d.system_folder() / "clientd.toml")) << d.log();
  }
}

TEST(DaemonProcessTest, ConfigurationFailuresEndStartUp) {
  struct Case {
    std::string name;
    std::string config;  // empty: no -c file at all
    std::string error;
  };
  // The first case writes no file, so the start gets no -c file. Malformed TOML only has to
  // produce some "Error: " line. A value of the wrong type, appended as a [grpc] section to a
  // config that otherwise starts, must be reported by its dotted key.
  const Case cases[] = {
      {"no gateway or CA anywhere", "", "Error: missing configuration field"},
      {"bad TOML", "server_verification_ca_path = [\n", "Error: "},
      {"wrong type", std::string(testing::kStartableConfig) + "[grpc]\nconnect_timeout_secs = \"soon\"\n",
       "grpc.connect_timeout_secs"},
  };
  for (const auto& c : cases) {
    DaemonProcess d;
    if (!c.config.empty()) testing::write_file(d.config_file(), c.config);
    // The second start argument is true exactly when a configuration file was written for the
    // case.
    ASSERT_TRUE(d.start({}, !c.config.empty()));
    // Configuration failures exit 1, unlike the usage errors of the first test, which exit 2.
    EXPECT_EQ(d.wait_exit(), 1) << c.name;
    EXPECT_NE(d.log().find(c.error), std::string::npos) << c.name << "\n" << d.log();
    // Each failure must come before the daemon begins creating its socket.
    EXPECT_EQ(d.log().find("Starting daemon with socket"), std::string::npos) << c.name;
  }
}

TEST(DaemonProcessTest, OneShotModes) {
  {
    // Clear-firewall needs no loadable configuration and creates no file.
    DaemonProcess d;
    // Early boot alone fails without a configuration, as the next block shows, while these two
    // flags together succeed without one, so --clear-firewall takes precedence over the early-boot
    // mode.
    ASSERT_TRUE(d.start({"--clear-firewall", "--initialize-early-boot-firewall"}, false));
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_NE(d.log().find("Managed firewall rules cleared"), std::string::npos) << d.log();
    EXPECT_FALSE(std::filesystem::exists(d.data_dir() / "clientd.toml"));
    EXPECT_EQ(d.log().find("clientd config loaded"), std::string::npos);
  }
  {
    // Early boot needs a loadable configuration.
    DaemonProcess d;
    ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}, false));
    EXPECT_EQ(d.wait_exit(), 1) << d.log();
    EXPECT_NE(d.log().find("Error: missing configuration field"), std::string::npos) << d.log();
  }
  {
    // A stored choice that disables the kill switch leaves the firewall alone.
    DaemonProcess d;
    // The stored settings file lies under programdata/qorvane in the harness folder; here it
    // disables the kill switch.
    d.dir().write("programdata/qorvane/settings.json",
                        "{\n  \"killswitch\": {\n    \"enabled\": false,\n    \"allow_lan\": false\n  }\n}");
    // This start leaves out the false second argument, so the configuration loads and the run gets
    // as far as reading the stored choice.
    ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_NE(d.log().find("Kill switch disabled; skipping early-boot firewall"), std::string::npos) << d.log();
    // Each one-shot mode must exit before the serving path starts.
    EXPECT_EQ(d.log().find("Starting daemon with socket"), std::string::npos);
  }
  {
    // With a loadable configuration and nothing stored, early boot must load the configuration,
    // finish with 0, and never go on to serve.
    DaemonProcess d;
    ASSERT_TRUE(d.start({"--initialize-early-boot-firewall"}));
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    EXPECT_NE(d.log().find("clientd config loaded"), std::string::npos) << d.log();
    EXPECT_EQ(d.log().find("Starting daemon with socket"), std::string::npos);
  }
}

// A damaged engine state keeps the daemon closed, and --clear-firewall is
// the way out: it sets the file aside and starts from no objects.
TEST(DaemonProcessTest, DamagedEngineState) {
  // Three kinds of damage are tried: text that is not JSON, JSON cut off before its end, and an
  // empty file.
  for (const std::string damaged : {"garbage", "{\"generation\": 1", ""}) {
    DaemonProcess d;
    // The path platform/wfp/state.json inside the harness folder is the same file as
    // platform_dir()/wfp/state.json, as the existence check below confirms.
    d.dir().write("platform/wfp/state.json", damaged);
    ASSERT_TRUE(d.start());
    EXPECT_EQ(d.wait_exit(), 1) << d.log();
    EXPECT_NE(d.log().find("open WFP engine failed with status 0x8007001f"), std::string::npos) << d.log();
    // A failed start leaves the damaged file where it is; only --clear-firewall moves it aside.
    EXPECT_TRUE(std::filesystem::exists(d.platform_dir() / "wfp" / "state.json"));

    ASSERT_TRUE(d.start({"--clear-firewall"}, false));
    EXPECT_EQ(d.wait_exit(), 0) << d.log();
    // The whole log prefix, with level, target and module path, is matched, so the message must
    // come from the WFP firewall adapter at ERROR level.
    EXPECT_NE(d.log().find("ERROR clientd qorvane_clientd::adapters::firewall::wfp] The WFP engine state could not be "
                           "read; it was set aside as "),
              std::string::npos)
        << d.log();
    EXPECT_NE(d.log().find("Managed firewall rules cleared"), std::string::npos) << d.log();
    // The clear must leave no temporary state file behind.
    EXPECT_FALSE(std::filesystem::exists(d.platform_dir() / "wfp" / "state.json.tmp"));

    // After the clear, a normal start must reach ready and stop with 0, so the damage no longer
    // keeps the daemon closed.
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << d.log();
    EXPECT_EQ(d.interrupt_and_wait(), 0);
  }
}

// While a daemon serves, --clear-firewall would pull its kill switch from
// under it: it is refused, and the rules stay until the daemon is gone.
TEST(DaemonProcessTest, ClearFirewallIsRefusedWhileADaemonServes) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();
  const auto state_file = d.platform_dir() / "wfp" / "state.json";
  // With the default kill switch enabled, the serving daemon's state file holds block-all filters;
  // its full text is kept for a byte-for-byte comparison later.
  const std::string rules = testing::read_file(state_file);
  ASSERT_NE(rules.find("block-all"), std::string::npos) << rules;

  DaemonProcess clear;
  // The second harness is pointed at the first daemon's pipe and platform folders, so it sees the
  // serving daemon and acts on the same state file.
  clear.set_env("QORVANE_PIPE_DIR", d.pipe_dir().string());
  clear.set_env("QORVANE_PLATFORM_DIR", d.platform_dir().string());
  ASSERT_TRUE(clear.start({"--clear-firewall"}, false));
  EXPECT_EQ(clear.wait_exit(), 1);
  EXPECT_NE(clear.log().find("Error: A daemon is serving on \\\\.\\pipe\\qorvane\\clientd; stop it before "
                             "clearing the firewall (the kill switch stays as it is)"),
            std::string::npos)
      << clear.log();
  EXPECT_EQ(clear.log().find("Managed firewall rules cleared"), std::string::npos);
  // The refused clear must leave the state file exactly as it was.
  EXPECT_EQ(testing::read_file(state_file), rules);

  EXPECT_EQ(d.interrupt_and_wait(), 0) << d.log();
  // Once the first daemon has exited with 0, the same clear harness is run again; now it must
  // succeed and remove every block-all filter from the state.
  ASSERT_TRUE(clear.start({"--clear-firewall"}, false));
  EXPECT_EQ(clear.wait_exit(), 0) << clear.log();
  EXPECT_NE(clear.log().find("Managed firewall rules cleared"), std::string::npos) << clear.log();
  EXPECT_EQ(testing::read_file(state_file).find("block-all"), std::string::npos);
}

// A pipe folder that another user could change stops the start, with the reason.
TEST(DaemonProcessTest, UnsafePipeFolderIsRefused) {
  DaemonProcess d;
  std::filesystem::create_directories(d.pipe_dir() / "qorvane");
  // perms::all is 0777, so the pre-created subfolder is writable by every user before the daemon
  // starts.
  std::filesystem::permissions(d.pipe_dir() / "qorvane", std::filesystem::perms::all);
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.wait_exit(), 1);
  // The error chain must name the pipe path and then, under "Caused by:", the exact folder path
  // and the reason it was refused.
  EXPECT_NE(d.log().find("Error: Failed to create named pipe: \\\\.\\pipe\\qorvane\\clientd\n\nCaused by:\n"
                         "    Pipe folder " + (d.pipe_dir() / "qorvane").string() + " may be written by other users\n"),
            std::string::npos)
      << d.log();
  // The refused start must not leave a socket in that folder.
  EXPECT_FALSE(std::filesystem::exists(d.pipe_dir() / "qorvane" / "clientd"));
}

TEST(DaemonProcessTest, SecondDaemonOnThePipeIsRefused) {
  DaemonProcess first;
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.wait_ready()) << first.log();

  DaemonProcess second;
  // Only the pipe folder is shared with the first daemon; every other folder belongs to the second
  // harness.
  second.set_env("QORVANE_PIPE_DIR", first.pipe_dir().string());
  ASSERT_TRUE(second.start());
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.log().find("Error: Failed to create named pipe: \\\\.\\pipe\\qorvane\\clientd\n\nCaused by:\n"
                              "    Access is denied. (os error 5)\n"),
            std::string::npos)
      << second.log();

  // The first goes on serving.
  const bool served = testing::run_io([&first](asio::any_io_executor ex) -> asio::awaitable<bool> {
    auto client = first.client(ex);
    client::v1::StatusRequest request;
    auto r = co_await client.status(request);
    co_return r.ok();
  });
  EXPECT_TRUE(served);
  EXPECT_EQ(first.interrupt_and_wait(), 0);
}

TEST(DaemonProcessTest, PipeOutsideThePipeNamespaceIsRefused) {
  DaemonProcess d;
  testing::write_file(d.config_file(), std::string(testing::kStartableConfig) + "");
  // The socket path is overridden through the environment to a plain file path in the harness
  // folder, outside the pipe folder.
  d.set_env("QORVANE_CLIENTD__SOCKET_PATH", (d.dir() / "plain.sock").string());
  ASSERT_TRUE(d.start());
  EXPECT_EQ(d.wait_exit(), 1);
  // The error must name the overriding path itself and carry the OS error text that the next check
  // looks for.
  EXPECT_NE(d.log().find("Failed to create named pipe: " + (d.dir() / "plain.sock").string()), std::string::npos)
      << d.log();
  EXPECT_NE(d.log().find("(os error 123)"), std::string::npos) << d.log();
}

TEST(DaemonProcessTest, InterruptDrainsARunningRequest) {
  // A gateway that takes the connection and never answers: a server list
  // request would run until the connect time-out; the stop ends it at once,
  // and the handler answers it.
  const int gateway = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The address below is zeroed, so sin_port is 0 and bind gets a free loopback port from the
  // kernel; getsockname then writes that port back into addr.
  ASSERT_GE(gateway, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(::bind(gateway, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  // The socket listens but never calls accept: the kernel completes TCP connections into the
  // backlog of 16, and nothing ever answers the daemon's TLS handshake.
  ASSERT_EQ(::listen(gateway, 16), 0);
  ASSERT_EQ(::getsockname(gateway, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  DaemonProcess d;
  const testing::TestCa ca;
  // The test CA's certificate is the one the daemon verifies the server with; the gateway address
  // uses the kernel-chosen port, and the connect timeout is 3 seconds.
  const auto ca_file = d.dir().write("ca.pem", ca.cert_pem());
  testing::write_file(d.config_file(), "server_verification_ca_path = \"" + ca_file.string() + "\"\n[gateway]\n"
                                       "address = \"https://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) +
                                           "\"\n[grpc]\nconnect_timeout_secs = 3\n");
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();

  int exit_status = -1;
  // The helper thread waits until the daemon has logged the list_servers request, so the interrupt
  // arrives while the request is in flight; exit_status stays -1 if that line never appears.
  std::thread interrupt([&d, &exit_status] {
    if (d.wait_for_log("grpc list_servers request")) exit_status = d.interrupt_and_wait();
  });
  // run_io blocks this thread until list_servers returns; the channel is closed only after the
  // answer has arrived.
  auto listed = testing::run_io([&d](asio::any_io_executor ex) -> asio::awaitable<rpc::UnaryResult<client::v1::ListServersResponse>> {
    auto client = d.client(ex);
    client::v1::ListServersRequest request;
    auto out = co_await client.list_servers(request);
    client.channel().close();
    co_return out;
  });
  // The join comes before the gateway is closed, so the listening socket stays open for as long as
  // the request can use it.
  interrupt.join();
  ::close(gateway);

  // Answered by the handler, not cut off by the shutdown, and without
  // waiting out the connect limit.
  ASSERT_FALSE(listed.ok());
  // Unavailable with "The daemon is stopping" is the handler's own answer, which the test tells
  // apart from a transport failure caused by the shutdown.
  EXPECT_EQ(listed.error().code(), rpc::Code::Unavailable);
  EXPECT_EQ(listed.error().message(), "The daemon is stopping");
  EXPECT_EQ(exit_status, 0) << d.log();
  // The order must be: the request, the interrupt, the handler's error line, and only then the
  // stop.
  EXPECT_TRUE(in_order(d.log(), {"grpc list_servers request", "Received Ctrl+C, initiating graceful shutdown",
                                 "grpc list_servers error: ", "Daemon stopped"}));
}

TEST(DaemonProcessTest, StoredStateAtStartUp) {
  struct Case {
    std::string name;
    std::optional<std::string> settings;  // settings.json
    std::optional<std::string> tokens;    // tokens.json
    client::v1::GetKillSwitchStatusResponse kill_switch;
    bool signed_in;
    std::vector<std::string> warnings;
    std::string absent;
  };
  // With nothing stored, the daemon uses clientd.toml's {true, false} and is signed out. A stored
  // settings file overrides that with {false, true}. Unparsable settings and a token file holding
  // a JSON array are each logged with their own warning, and the daemon still serves with the
  // defaults. Each case also names text that must not appear in the log.
  const Case cases[] = {
      {"nothing stored: clientd.toml's defaults, signed out", std::nullopt, std::nullopt, {true, false}, false, {},
       "Failed to load"},
      {"the stored choice wins over clientd.toml",
       "{\n  \"killswitch\": {\n    \"enabled\": false,\n    \"allow_lan\": true\n  }\n}", std::nullopt,
       {false, true}, false, {}, "Failed to load"},
      {"damaged files are logged and skipped", "{not json", "[]", {true, false}, false,
       {"Failed to load auth state: Failed to parse token file",
        "Failed to load persisted settings: Failed to parse settings file"},
       "Daemon stopped\nX"},
  };
  for (const auto& c : cases) {
    DaemonProcess d;
    if (c.settings) d.dir().write("programdata/qorvane/settings.json", *c.settings);
    if (c.tokens) d.dir().write("programdata/qorvane/tokens.json", *c.tokens);
    ASSERT_TRUE(d.start());
    ASSERT_TRUE(d.wait_ready()) << c.name << "\n" << d.log();
    // Both calls run one after the other on one client inside a single coroutine, which returns
    // the two results as a pair.
    auto answers = testing::run_io(
        [&d](asio::any_io_executor ex)
            -> asio::awaitable<std::pair<rpc::UnaryResult<client::v1::GetKillSwitchStatusResponse>,
                                         rpc::UnaryResult<client::v1::GetAuthStatusResponse>>> {
          auto client = d.client(ex);
          client::v1::GetKillSwitchStatusRequest ks;
          auto a = co_await client.get_kill_switch_status(ks);
          client::v1::GetAuthStatusRequest auth;
          auto b = co_await client.get_auth_status(auth);
          client.channel().close();
          co_return std::make_pair(std::move(a), std::move(b));
        });
    ASSERT_TRUE(answers.first.ok()) << c.name;
    EXPECT_EQ(answers.first.value().message, c.kill_switch) << c.name;
    ASSERT_TRUE(answers.second.ok()) << c.name;
    EXPECT_EQ(answers.second.value().message.is_logged_in, c.signed_in) << c.name;
    EXPECT_EQ(d.interrupt_and_wait(), 0) << c.name;
    // The warnings are looked for only after the stop, when the whole log has been written.
    for (const auto& w : c.warnings) EXPECT_NE(d.log().find(w), std::string::npos) << c.name << ": " << w << "\n" << d.log();
    EXPECT_EQ(d.log().find(c.absent), std::string::npos) << c.name;
  }
}

// `count` Status calls on `client`, then its connection closes.
asio::awaitable<void> status_calls(client::v1::ClientServiceClient client, int count, std::atomic<int>& failures,
                                   std::atomic<int>& done) {
  // The loop stops at the first failed call, so each client makes at most count calls and its
  // remaining calls are skipped.
  for (int k = 0; k < count; ++k) {
    client::v1::StatusRequest request;
    auto r = co_await client.status(request);
    if (!r.ok()) {
      // Post-increment returns the old count, so only the first failure across all clients is
      // reported in full; later ones are only counted.
      if (failures++ == 0) ADD_FAILURE() << r.error().display_text();
      break;
    }
  }
  // The channel is closed whether every call succeeded or the loop broke early, and done counts
  // the coroutines that reached their end.
  client.channel().close();
  ++done;
}

TEST(DaemonProcessTest, HundredConcurrentClients) {
  DaemonProcess d;
  ASSERT_TRUE(d.start());
  ASSERT_TRUE(d.wait_ready()) << d.log();

  // A single io_context run on this thread interleaves all 100 clients; run() returns once every
  // spawned coroutine has finished and no work is left.
  asio::io_context ioc;
  std::atomic<int> failures{0};
  std::atomic<int> done{0};
  std::vector<client::v1::ClientServiceClient> clients;
  for (int i = 0; i < 100; ++i) clients.push_back(d.client(ioc.get_executor()));
  // Each coroutine gets its own copy of a client by value, so the client lives across every
  // suspension point, while the vector keeps the originals.
  for (auto& c : clients) asio::co_spawn(ioc, status_calls(c, 5, failures, done), asio::detached);
  ioc.run();
  // done equal to 100 means every coroutine finished; failures equal to 0 means all 500 calls (100
  // clients × 5) succeeded.
  EXPECT_EQ(done.load(), 100);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(d.interrupt_and_wait(), 0);
}

}  // namespace
}  // namespace qorvane::clientd
