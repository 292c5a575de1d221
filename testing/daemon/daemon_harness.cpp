/*
 * Runs the client daemon as a child process for tests and connects to it over its named pipe.
 * DaemonProcess keeps a scratch folder, dir_, for the config, home, logs and overlay layers.
 * start() forks and executes the daemon with a rebuilt environment pointing into that folder,
 * optionally behind a launcher, under a file limit or with a private /etc. running() reaps the
 * child without blocking and caches its exit status, which the wait helpers poll. Readiness is
 * read from /proc and the socket file, and log() and output() read the redirected stderr and
 * stdout.
 */
#include "qorvane/testing/daemon_harness.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>

#include "qorvane/platform/named_pipe.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "qorvane/rpc/asio_stream.hpp"
#include "qorvane/rpc/channel.hpp"

// Lets start() copy the harness's own environment before rewriting it.
extern char** environ;

namespace qorvane::testing {

namespace asio = boost::asio;

// The returned connector opens a new pipe connection on every call and copies name and dir into
// itself. An open failure becomes an Error holding the OS message.
rpc::Connector pipe_connector(std::string name, std::optional<std::filesystem::path> dir) {
  return [name, dir]() -> asio::awaitable<common::Result<std::unique_ptr<rpc::ByteStream>>> {
    auto ex = co_await asio::this_coro::executor;
    std::error_code ec;
    const int fd = dir ? platform::open_pipe_client(name, *dir, ec) : platform::open_pipe_client(name, ec);
    if (fd < 0) co_return common::Error(platform::os_error_display(ec));
    asio::local::stream_protocol::socket socket(ex);
    boost::system::error_code aec;
    socket.assign(asio::local::stream_protocol(), fd, aec);
    // When assign fails the socket does not own fd, so it is closed here to keep it from leaking.
    if (aec) {
      ::close(fd);
      co_return common::Error(aec.message());
    }
    co_return std::unique_ptr<rpc::ByteStream>(
        std::make_unique<rpc::AsioStream<asio::local::stream_protocol::socket>>(std::move(socket)));
  };
}

client::v1::ClientServiceClient pipe_client(asio::any_io_executor executor, std::string name,
                                            std::optional<std::filesystem::path> dir) {
  return client::v1::ClientServiceClient(
      rpc::Channel(std::move(executor), pipe_connector(std::move(name), std::move(dir))));
}

// A non-empty QORVANE_CLIENTD_BIN takes precedence over the program in the build tree, and an
// empty value is ignored.
std::filesystem::path daemon_program() {
  if (const char* p = std::getenv("QORVANE_CLIENTD_BIN"); p != nullptr && *p != '\0') return p;
  return build_file(QV_CLIENTD_IN_BUILD);
}

// Removes sequences of the form ESC [ digits-or-semicolons m, and keeps any other escape as it is.
// For example, "\x1b[1;31mE\x1b[0m" becomes "E", while an unterminated "\x1b[31" is kept.
std::string strip_colours(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && (std::isdigit(static_cast<unsigned char>(text[j])) || text[j] == ';')) ++j;
      if (j < text.size() && text[j] == 'm') {
        i = j;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// Creates program_data, home and the config file, so start() can be called right away.
DaemonProcess::DaemonProcess() {
  std::filesystem::create_directories(program_data());
  std::filesystem::create_directories(dir_ / "home");
  dir_.write("clientd-test.toml", kStartableConfig);
}

// Kills and reaps a child that is still running, so a failed test leaves no daemon behind.
DaemonProcess::~DaemonProcess() {
  if (running()) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

// A value of nullopt removes the variable. Entries are applied in the order they were added, so a
// later setting of the same name wins.
void DaemonProcess::set_env(std::string name, std::optional<std::string> value) {
  env_.emplace_back(std::move(name), std::move(value));
}

bool DaemonProcess::start(std::vector<std::string> args, bool use_config) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string key = kv.substr(0, eq);
    // Nothing of the caller's configuration leaks into the daemon.
    if (key.rfind("QORVANE_", 0) == 0 || key == "APPDATA" || key == "USERPROFILE") continue;
    // The harness folders below are set after this copy, so they replace any parent values.
    env[key] = kv.substr(eq + 1);
  }
  env["PROGRAMDATA"] = program_data().string();
  env["QORVANE_PIPE_DIR"] = pipe_dir().string();
  env["QORVANE_PLATFORM_DIR"] = platform_dir().string();
  env["HOME"] = (dir_ / "home").string();
  env["XDG_CONFIG_HOME"] = (dir_ / "home" / ".config").string();
  // Overrides from set_env are applied last, after the harness defaults.
  for (const auto& [k, v] : env_) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_list;
  for (const auto& [k, v] : env) env_list.push_back(k + "=" + v);
  // A launcher, when set, comes first, so exec runs it with the daemon program as an argument.
  std::vector<std::string> argv = launcher_;
  argv.push_back(daemon_program().string());
  if (use_config) {
    argv.push_back("-c");
    argv.push_back(config_file().string());
  }
  argv.insert(argv.end(), args.begin(), args.end());

  // argp and envp point into the strings of argv and env_list, which remain in place until exec in
  // the child.
  std::vector<char*> argp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_list) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string err_path = (dir_ / "stderr.log").string();
  const std::string out_path = (dir_ / "stdout.log").string();
  const std::string cwd = dir_.path().string();

  // A log of an earlier run must not look like this one's.
  std::filesystem::remove(err_path);
  std::filesystem::remove(out_path);
  // Clearing the cached status lets running() poll the new child instead of reporting the old
  // exit.
  status_.reset();
  // Copies are taken before fork so the child only reads locals.
  const std::optional<std::uint64_t> open_files = open_files_;
  // An overlay on /etc in the child's own mount namespace, its layers here,
  // and the system folder on it bound to one here.
  const bool private_etc = private_etc_;
  std::string overlay_options;
  const std::string system_folder_text = system_folder().string();
  if (private_etc) {
    const auto layers = dir_ / "etc" / "overlay";
    // The work folder is recreated empty for each run. The changes layer is kept, so edits to /etc
    // from an earlier start remain visible.
    std::filesystem::remove_all(layers / "work");
    std::filesystem::create_directories(layers / "changes");
    std::filesystem::create_directories(layers / "work");
    std::filesystem::create_directories(system_folder());
    overlay_options = "lowerdir=/etc,upperdir=" + (layers / "changes").string() + ",workdir=" + (layers / "work").string();
  }
  // The message is ready before fork, so the child only needs write on failure.
  static constexpr char kNoPrivateEtc[] = "test harness: cannot give the daemon a private /etc\n";
  pid_ = ::fork();
  if (pid_ < 0) return false;
  // In the child, any setup failure ends it with 127, except a failed private /etc, which has its
  // own exit code kPrivateEtcFailed.
  if (pid_ == 0) {
    if (open_files) {
      const rlimit lim{static_cast<rlim_t>(*open_files), static_cast<rlim_t>(*open_files)};
      if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) ::_exit(127);
    }
    // O_TRUNC starts both logs empty, even if an old file survived the removal above.
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (err < 0 || out < 0 || ::dup2(err, 2) < 0 || ::dup2(out, 1) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    // Private: no mount made here reaches the machine's namespace.
    if (private_etc &&
        (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
         ::mount("overlay", "/etc", "overlay", 0, overlay_options.c_str()) != 0 ||
         (::mkdir("/etc/qorvane", 0755) != 0 && errno != EEXIST) ||
         ::mount(system_folder_text.c_str(), "/etc/qorvane", nullptr, MS_BIND, nullptr) != 0)) {
      // The write result is ignored because the child exits right after.
      [[maybe_unused]] const auto written = ::write(2, kNoPrivateEtc, sizeof kNoPrivateEtc - 1);
      ::_exit(kPrivateEtcFailed);
    }
    ::execvpe(argp[0], argp.data(), envp.data());
    ::_exit(127);
  }
  return true;
}

// A cached status means the child was already reaped. A signal death is stored as 128 plus the
// signal, so SIGKILL gives 137.
bool DaemonProcess::running() {
  if (pid_ <= 0 || status_) return false;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == 0) return true;
  // A waitpid error stores no status, so wait_exit then returns -1.
  if (r == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return false;
}

// After the child exits the log is read once more, so a last line written just before the exit is
// still found.
bool DaemonProcess::wait_for_log(std::string_view needle, std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (log().find(needle) != std::string::npos) return true;
    if (!running()) return log().find(needle) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

bool DaemonProcess::wait_ready(std::chrono::seconds limit) {
  // Serving: the Ctrl+C listener is in place (also with a log filter that
  // hides "Daemon ready, waiting for connections...") and the socket exists.
  const auto socket = pipe_dir() / "qorvane" / "clientd";
  // Each condition is polled every 5 ms, and the wait fails early as soon as the child is no
  // longer running.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!running()) return false;
    if (is_daemon() && catches_interrupt() && std::filesystem::exists(socket)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

int DaemonProcess::wait_exit(std::chrono::seconds limit) {
  const auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (!running()) return status_.value_or(-1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// Without a launcher the child is the daemon from the start.
bool DaemonProcess::is_daemon() const {
  // Under a launcher the process is the daemon only once the launcher has executed it.
  if (launcher_.empty()) return true;
  std::error_code ec;
  // The exe link of /proc is compared with the canonical path of the daemon program. Any read
  // error counts as not yet the daemon.
  const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec);
  return !ec && exe == std::filesystem::weakly_canonical(daemon_program(), ec);
}

// SigCgt is a hex mask in which signal n is bit n-1, so SIGINT (2) is bit 1, 0x2. A missing file
// or line gives false.
bool DaemonProcess::catches_interrupt() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("SigCgt:", 0) == 0) {
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      return (mask & (1ull << (SIGINT - 1))) != 0;
    }
  }
  return false;
}

int DaemonProcess::interrupt_and_wait(std::chrono::seconds limit) { return signal_and_wait(SIGINT, limit); }

// The signal is sent even if the handler never shows up within the limit. wait_exit then gets its
// own limit, so the whole call can take up to twice limit.
int DaemonProcess::signal_and_wait(int signal, std::chrono::seconds limit) {
  if (!running()) return status_.value_or(-1);
  // The daemon takes Ctrl+C only once it serves; "Daemon ready" comes just
  // before. Wait until its listener is in place, so the interrupt is a
  // graceful stop and not the default end of the process.
  const auto end = Clock::now() + limit;
  while (Clock::now() < end && running() && !(is_daemon() && catches_interrupt())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ::kill(pid_, signal);
  return wait_exit(limit);
}

// A stderr log that is missing or unreadable gives an empty string, with colour codes removed
// otherwise.
std::string DaemonProcess::log() const {
  try {
    return strip_colours(read_file(dir_ / "stderr.log"));
  } catch (const std::exception&) {
    return {};
  }
}

std::string DaemonProcess::output() const {
  try {
    return read_file(dir_ / "stdout.log");
  } catch (const std::exception&) {
    return {};
  }
}

// Each call builds a new client connected to this daemon's pipe name and pipe folder.
client::v1::ClientServiceClient DaemonProcess::client(asio::any_io_executor executor) const {
  return pipe_client(std::move(executor), pipe_name(), pipe_dir());
}

}  // namespace qorvane::testing
