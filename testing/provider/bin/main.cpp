// qorvane_test_provider: the stand-in provider as a program, for the demo.
// Prints one line with its address once it accepts connections, then serves
// until SIGINT or SIGTERM.

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qorvane/common/cli.hpp"
#include "qorvane/testing/provider.hpp"

namespace {

// Succeeds only when from_chars reads the whole text and the value fits in T. For example, "8080x"
// fails because p stops at the 'x', and "70000" fails for a std::uint16_t port because it is out
// of range.
template <class T>
bool parse_number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

// Bad options end the program with status 2. Errors while running give 1 from main's catch.
int fail(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  return 2;
}

// Flushes after every line so that a process reading the pipe sees lines such as "scripted Login
// call arrived" at once, not when the buffer fills.
void say(const std::string& line) {
  fmt::print("provider: {}\n", line);
  std::fflush(stdout);
}

// One line of a script file: METHOD [status=CODE] [delay=MS] [hold=FILE]
// [drop] [times=N]. `hold=FILE` holds the call until FILE (in `dir`) exists.
// Every scripted call says "scripted METHOD call arrived" when it comes.
bool parse_script(const std::string& line, const std::filesystem::path& dir, std::string& method,
                  qorvane::testing::Script& out) {
  using namespace qorvane;
  // The first word is the method, so a line of only spaces is rejected. Each later word is split
  // at its first '='. A word without '=' gets an empty value, so a bare "status" fails while a
  // bare "drop" passes.
  std::istringstream in(line);
  if (!(in >> method)) return false;
  for (std::string word; in >> word;) {
    const auto eq = word.find('=');
    const std::string key = word.substr(0, eq);
    const std::string value = eq == std::string::npos ? "" : word.substr(eq + 1);
    int number = 0;
    if (key == "drop") {
      out.drop_connection = true;
    } else if (key == "hold" && !value.empty()) {
      // Captures the joined path and checks for the file each time the provider polls the hold.
      out.hold = [file = dir / value] { return std::filesystem::exists(file); };
    } else if (key == "status" && parse_number(value, number) && number > 0 && number <= 16) {
      // Code 0 and anything above 16 are rejected. For example, "status=14" gives code 14 with the
      // message "scripted status 14".
      out.status = rpc::Status(static_cast<rpc::Code>(number), fmt::format("scripted status {}", number));
    } else if (key == "delay" && parse_number(value, number) && number >= 0) {
      out.delay = std::chrono::milliseconds(number);
    } else if (key == "times" && parse_number(value, number) && number != 0) {
      out.times = number;
    } else {
      // An unknown key or a bad value rejects the whole line, and the caller reports it and takes
      // nothing from it.
      return false;
    }
  }
  // Set only once every word has been accepted. It holds its own copy of the method name, since
  // the script outlives this call.
  out.arrived = [method] { say(fmt::format("scripted {} call arrived", method)); };
  return true;
}

// Takes the script files put into `dir` (*.script, in name order; each
// renamed to *.taken once read) until `stop`.
void follow_scripts(qorvane::testing::TestProvider& provider, const std::filesystem::path& dir,
                    const std::atomic<bool>& stop) {
  namespace fs = std::filesystem;
  // Polls the folder every 50 ms. With the error_code form, a missing or unreadable folder yields
  // no entries instead of throwing.
  while (!stop) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      if (entry.path().extension() == ".script") found.push_back(entry.path());
    }
    // Name order decides the queue order: scripts for the same method taken from "01.script" apply
    // before those from "02.script".
    std::sort(found.begin(), found.end());
    for (const fs::path& file : found) {
      std::ifstream in(file);
      for (std::string line; std::getline(in, line);) {
        // Blank lines are skipped silently. A line that is not understood is reported, and the
        // rest of the file is still read.
        if (line.empty()) continue;
        std::string method;
        qorvane::testing::Script script;
        if (!parse_script(line, dir, method, script)) {
          say("script line not understood: " + line);
          continue;
        }
        provider.script(method, std::move(script));
        say("script taken: " + line);
      }
      // Renaming the file keeps the next pass from taking its lines again.
      fs::path taken = file;
      taken.replace_extension(".taken");
      fs::rename(file, taken, ec);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorvane;
  common::cli::Command cmd("qorvane_test_provider");
  cmd.about("Stand-in of the provider's remote services over TLS, for tests and the demo");
  cmd.option("listen", "listen", 0, "ADDRESS", "Address to listen on (default 127.0.0.1)");
  cmd.option("port", "port", 'p', "PORT", "Port to listen on (default: any free port)");
  cmd.option("ca_dir", "ca-dir", 0, "DIR", "Folder to write the CA certificate ca.pem to (default: current folder)");
  // The help texts show the defaults taken from ProviderOptions' first user, the demo account.
  const testing::ProviderUser demo = testing::ProviderOptions{}.users.front();
  cmd.option("user", "user", 'u', "NAME", "User name of the demo account (default " + demo.username + ")");
  cmd.option("password", "password", 0, "PASSWORD", "Password of the demo account (default " + demo.password + ")");
  cmd.option("difficulty", "difficulty", 0, "N", "Proof-of-work difficulty in hex digits (default 3)");
  cmd.option("access_lifetime", "access-lifetime", 0, "SECS", "Access token lifetime (default 3600)");
  cmd.option("refresh_lifetime", "refresh-lifetime", 0, "SECS", "Refresh token lifetime (default 2592000)");
  cmd.option("wg_interface", "wg-interface", 0, "NAME",
             "A real WireGuard gateway on this interface: ConnectVpn admits the caller's key there");
  cmd.option("wg_endpoint", "wg-endpoint", 0, "HOST:PORT", "The real gateway's endpoint (with --wg-interface)");
  cmd.option("wg_address", "wg-address", 0, "A.B.C.D", "Tunnel address handed out (with --wg-interface; default 10.66.77.5)");
  cmd.option("name", "name", 0, "HOST",
             "A host name the server certificate also covers; with --port, the server list gives the servers at it");
  cmd.option("second_account", "second-account", 0, "NAME:PASSWORD", "A second account besides the demo account");
  cmd.option("script_dir", "script-dir", 0, "DIR",
             "Take scripted answers from files DIR/*.script while running, one per line: "
             "METHOD [status=CODE] [delay=MS] [hold=FILE (held until DIR/FILE exists)] [drop] [times=N]");
  cmd.option("latency", "latency", 0, "MS", "Answer every call this many milliseconds late (default 0)");
  cmd.flag("plain", "plain", 0, "Serve without TLS (only calls without credentials will be made)");
  common::cli::Matches m = cmd.parse(argc, argv);

  testing::ProviderOptions options;
  options.ca_dir = m.value("ca_dir").value_or(".");
  if (auto v = m.value("listen")) options.listen_host = *v;
  // Parsed as std::uint16_t, so any value above 65535 is rejected.
  if (auto v = m.value("port"); v && !parse_number(*v, options.port)) return fail("invalid --port");
  if (auto v = m.value("difficulty"); v && !parse_number(*v, options.pow_difficulty)) {
    return fail("invalid --difficulty");
  }
  // secs is reused for all three durations. For --latency it is read as milliseconds, not seconds.
  std::int64_t secs = 0;
  if (auto v = m.value("access_lifetime")) {
    if (!parse_number(*v, secs) || secs <= 0) return fail("invalid --access-lifetime");
    options.access_lifetime = std::chrono::seconds(secs);
  }
  if (auto v = m.value("refresh_lifetime")) {
    if (!parse_number(*v, secs) || secs <= 0) return fail("invalid --refresh-lifetime");
    options.refresh_lifetime = std::chrono::seconds(secs);
  }
  if (auto v = m.value("latency")) {
    if (!parse_number(*v, secs) || secs < 0) return fail("invalid --latency");
    options.latency = std::chrono::milliseconds(secs);
  }
  // These replace the first user, which is the account the start-up banner prints.
  if (auto v = m.value("user")) options.users.front().username = *v;
  if (auto v = m.value("password")) options.users.front().password = *v;
  options.tls = !m.flag("plain");
  if (auto v = m.value("second_account")) {
    const auto colon = v->find(':');
    if (colon == std::string::npos || colon == 0) return fail("--second-account needs NAME:PASSWORD");
    const std::string name = v->substr(0, colon);
    // The value is split at its first colon, so the password may contain colons: "bob:a:b" gives
    // name "bob" and password "a:b". The name also serves as the e-mail address, with a
    // subscription.
    options.users.push_back({name, v->substr(colon + 1), name, "Second User", true});
  }
  std::optional<std::filesystem::path> script_dir;
  if (auto v = m.value("script_dir")) script_dir = *v;
  if (auto iface = m.value("wg_interface")) {
    testing::RealGateway gw;
    gw.interface_name = *iface;
    const std::string endpoint = m.value("wg_endpoint").value_or("");
    // The value is split at its last colon: "gw.example:51820" gives address "gw.example" and port
    // 51820. A missing --wg-endpoint is an empty text, which has no colon and fails.
    const auto colon = endpoint.rfind(':');
    if (colon == std::string::npos || !parse_number(endpoint.substr(colon + 1), gw.endpoint_port)) {
      return fail("--wg-interface needs --wg-endpoint HOST:PORT");
    }
    gw.endpoint_address = endpoint.substr(0, colon);
    if (auto a = m.value("wg_address")) {
      unsigned o[4];
      char tail = 0;
      if (std::sscanf(a->c_str(), "%u.%u.%u.%u%c", &o[0], &o[1], &o[2], &o[3], &tail) != 4 || o[0] > 255 ||
          o[1] > 255 || o[2] > 255 || o[3] > 255) {
        return fail("invalid --wg-address");
      }
      for (int i = 0; i < 4; ++i) gw.assigned[i] = static_cast<std::uint8_t>(o[i]);
    }
    options.real_gateway = gw;
  }
  if (auto name = m.value("name")) {
    options.cert_dns_names.push_back(*name);
    // With port 0 the real port is known only after binding. In that case the servers keep an
    // empty address, which means the provider's own.
    if (options.port != 0) {
      for (auto& server : options.servers) {
        server.public_api_address = fmt::format("{}://{}:{}", options.tls ? "https" : "http", *name, options.port);
      }
    }
  }
  // A non-loopback listen address is added to the certificate's IP names, so clients that connect
  // by that address can verify it.
  if (options.listen_host != "127.0.0.1" && options.listen_host != "::1") {
    options.cert_ip_addresses.push_back(options.listen_host);
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  // The signals are blocked before the provider and script threads start, so those threads inherit
  // the mask and only sigwait below receives SIGINT or SIGTERM.
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    // The account is copied before options is moved into the provider.
    const testing::ProviderUser account = options.users.front();
    testing::TestProvider provider(std::move(options));
    fmt::print("qorvane_test_provider listening on {} (CA certificate: {})\n", provider.address(),
               provider.ca_path().string());
    fmt::print("Demo account: {}, password {}\n", account.username, account.password);
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::thread scripts;
    // The thread holds provider and stop by reference. It is stopped and joined before
    // provider.stop(), so script() is never called on a stopped provider.
    if (script_dir) scripts = std::thread([&] { follow_scripts(provider, *script_dir, stop); });
    int sig = 0;
    sigwait(&signals, &sig);
    stop = true;
    if (scripts.joinable()) scripts.join();
    provider.stop();
  } catch (const std::exception& e) {
    // Failures such as the provider failing to construct end here with status 1.
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  return 0;
}
