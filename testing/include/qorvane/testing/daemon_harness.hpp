#pragma once
// The daemon harness: runs qorvane_clientd as a process on temporary
// program-data, pipe and platform folders, collects its log, gives gRPC
// clients over its pipe and stops it with SIGINT (its Ctrl+C).
//
//   DaemonProcess d;
//   ASSERT_TRUE(d.start());
//   ASSERT_TRUE(d.wait_ready());
//   ... d.client(executor).status(...) ...
//   EXPECT_EQ(d.interrupt_and_wait(), 0);

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "qorvane/rpc/byte_stream.hpp"
#include "qorvane/stubs/client_service.hpp"
#include "qorvane/testing/temp_dir.hpp"

namespace qorvane::testing {

namespace detail {
template <class T>
boost::asio::awaitable<std::optional<T>> optional_of(boost::asio::awaitable<T> a) {
  co_return co_await std::move(a);
}
}  // namespace detail

// Runs `make(executor)` on a fresh io_context to its end and returns its result.
template <class F>
auto run_io(F make) {
  boost::asio::io_context ioc;
  auto fut = boost::asio::co_spawn(ioc, detail::optional_of(make(ioc.get_executor())), boost::asio::use_future);
  ioc.run();
  return std::move(*fut.get());
}

// A connector that opens the client end of the pipe `name` (`\\.\pipe\...`),
// under the pipe folder `dir` (none: this process's QORVANE_PIPE_DIR).
rpc::Connector pipe_connector(std::string name, std::optional<std::filesystem::path> dir = std::nullopt);

// A ClientService client over a channel to the pipe `name`.
client::v1::ClientServiceClient pipe_client(boost::asio::any_io_executor executor, std::string name,
                                            std::optional<std::filesystem::path> dir = std::nullopt);

// The daemon program: QORVANE_CLIENTD_BIN, else the one of this build.
std::filesystem::path daemon_program();

// The daemon's log text with the colour sequences taken out.
std::string strip_colours(std::string_view text);

// A configuration that lets the daemon start: a CA path and a gateway at a
// literal address (nothing is contacted at start-up).
inline constexpr std::string_view kStartableConfig =
    "server_verification_ca_path = \"/nonexistent/ca.pem\"\n"
    "[gateway]\n"
    "address = \"https://127.0.0.1:9\"\n";

// The configuration of a daemon that talks to a provider at `address`,
// trusting the CA certificate at `ca_path`.
inline std::string provider_config(const std::filesystem::path& ca_path, std::string_view address) {
  return "server_verification_ca_path = \"" + ca_path.string() + "\"\n[gateway]\naddress = \"" +
         std::string(address) + "\"\n";
}

class DaemonProcess {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kWait{60};

  // Fresh folders; writes kStartableConfig as the file passed with -c.
  DaemonProcess();
  ~DaemonProcess();  // kills a daemon still running
  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  const TempDir& dir() const { return dir_; }
  std::filesystem::path program_data() const { return dir_ / "programdata"; }
  std::filesystem::path pipe_dir() const { return dir_ / "pipe"; }
  std::filesystem::path platform_dir() const { return dir_ / "platform"; }
  std::filesystem::path config_file() const { return dir_ / "clientd-test.toml"; }
  // <program data>/qorvane, where tokens.json and settings.json live.
  std::filesystem::path data_dir() const { return program_data() / "qorvane"; }
  std::string pipe_name() const { return R"(\\.\pipe\qorvane\clientd)"; }

  // Extra environment for the next start ("NAME", value); none unsets NAME.
  void set_env(std::string name, std::optional<std::string> value);
  // The next start runs with this soft and hard limit on open files.
  void set_open_file_limit(std::uint64_t limit) { open_files_ = limit; }
  // The next start runs the daemon through these programs (looked up on PATH),
  // each of which must end by executing the rest of its command line, so that
  // pid() stays the daemon's: e.g. {"ip", "netns", "exec", "<name>"}.
  void set_launcher(std::vector<std::string> prefix) { launcher_ = std::move(prefix); }
  // The next start runs the daemon in a mount namespace of its own where /etc
  // is an overlay (its changes kept in this temporary folder) and the system
  // folder /etc/qorvane is system_folder(): a daemon that falls back to the
  // system folder writes nothing outside the temporary folder. Root only:
  // otherwise the start fails, with status kPrivateEtcFailed.
  void set_private_etc() { private_etc_ = true; }
  // /etc/qorvane as the daemon sees it under set_private_etc().
  std::filesystem::path system_folder() const { return dir_ / "etc" / "qorvane"; }
  static constexpr int kPrivateEtcFailed = 126;

  // Starts the daemon with `args`; with `use_config` "-c <config_file()>" goes first.
  bool start(std::vector<std::string> args = {}, bool use_config = true);
  // Waits until the daemon serves: it listens for Ctrl+C (which it does only
  // from its serve step on) and the socket exists; false when the process
  // ended first or time ran out.
  bool wait_ready(std::chrono::seconds limit = kWait);
  // Waits until the log holds `needle`.
  bool wait_for_log(std::string_view needle, std::chrono::seconds limit = kWait);
  // Whether the daemon has its Ctrl+C (SIGINT) listener in place.
  bool catches_interrupt() const;
  // Whether the process is the daemon itself (not yet its launcher).
  bool is_daemon() const;
  // Once the daemon listens for Ctrl+C: SIGINT, then the exit status (-1:
  // did not end in time).
  int interrupt_and_wait(std::chrono::seconds limit = kWait);
  // The same with another signal (SIGTERM, the service stop).
  int signal_and_wait(int signal, std::chrono::seconds limit = kWait);
  // The exit status once the process ends (-1 on time-out; a signal gives 128+n).
  int wait_exit(std::chrono::seconds limit = kWait);
  bool running();
  pid_t pid() const { return pid_; }

  // Standard error (colours stripped) and standard output so far.
  std::string log() const;
  std::string output() const;

  client::v1::ClientServiceClient client(boost::asio::any_io_executor executor) const;

 private:
  TempDir dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> env_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::optional<std::uint64_t> open_files_;
  std::vector<std::string> launcher_;
  bool private_etc_ = false;
};

}  // namespace qorvane::testing
