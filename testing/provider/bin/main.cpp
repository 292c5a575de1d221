// qorvane_test_provider: the stand-in provider as a program, for the demo.
// Prints one line with its address once it accepts connections, then serves
// until SIGINT or SIGTERM.

#include <signal.h>

#include <charconv>
#include <cstdio>
#include <fmt/format.h>
#include <string>

#include "qorvane/common/cli.hpp"
#include "qorvane/testing/provider.hpp"

namespace {

template <class T>
bool parse_number(const std::string& text, T& out) {
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && p == text.data() + text.size();
}

int fail(const std::string& message) {
  fmt::print(stderr, "error: {}\n", message);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorvane;
  common::cli::Command cmd("qorvane_test_provider");
  cmd.about("Stand-in of the provider's remote services over TLS, for tests and the demo");
  cmd.option("listen", "listen", 0, "ADDRESS", "Address to listen on (default 127.0.0.1)");
  cmd.option("port", "port", 'p', "PORT", "Port to listen on (default: any free port)");
  cmd.option("ca_dir", "ca-dir", 0, "DIR", "Folder to write the CA certificate ca.pem to (default: current folder)");
  cmd.option("user", "user", 'u', "NAME", "User name of the demo account (default demo)");
  cmd.option("password", "password", 0, "PASSWORD", "Password of the demo account (default demo-password)");
  cmd.option("difficulty", "difficulty", 0, "N", "Proof-of-work difficulty in hex digits (default 3)");
  cmd.option("access_lifetime", "access-lifetime", 0, "SECS", "Access token lifetime (default 3600)");
  cmd.option("refresh_lifetime", "refresh-lifetime", 0, "SECS", "Refresh token lifetime (default 2592000)");
  cmd.flag("plain", "plain", 0, "Serve without TLS (only calls without credentials will be made)");
  common::cli::Matches m = cmd.parse(argc, argv);

  testing::ProviderOptions options;
  options.ca_dir = m.value("ca_dir").value_or(".");
  if (auto v = m.value("listen")) options.listen_host = *v;
  if (auto v = m.value("port"); v && !parse_number(*v, options.port)) return fail("invalid --port");
  if (auto v = m.value("difficulty"); v && !parse_number(*v, options.pow_difficulty)) {
    return fail("invalid --difficulty");
  }
  std::int64_t secs = 0;
  if (auto v = m.value("access_lifetime")) {
    if (!parse_number(*v, secs) || secs <= 0) return fail("invalid --access-lifetime");
    options.access_lifetime = std::chrono::seconds(secs);
  }
  if (auto v = m.value("refresh_lifetime")) {
    if (!parse_number(*v, secs) || secs <= 0) return fail("invalid --refresh-lifetime");
    options.refresh_lifetime = std::chrono::seconds(secs);
  }
  options.users.front().username = m.value("user").value_or("demo");
  options.users.front().password = m.value("password").value_or("demo-password");
  options.tls = !m.flag("plain");
  if (options.listen_host != "127.0.0.1" && options.listen_host != "::1") {
    options.cert_ip_addresses.push_back(options.listen_host);
  }

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    testing::TestProvider provider(std::move(options));
    fmt::print("qorvane_test_provider listening on {} (CA certificate: {})\n", provider.address(),
               provider.ca_path().string());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&signals, &sig);
    provider.stop();
  } catch (const std::exception& e) {
    fmt::print(stderr, "error: {}\n", e.what());
    return 1;
  }
  return 0;
}
