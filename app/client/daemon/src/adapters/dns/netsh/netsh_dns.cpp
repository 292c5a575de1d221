/*
 * Points a tunnel interface's DNS at one server, and back to the network's servers, by running
 * netsh from the tools folder and then flushing the resolver cache with ipconfig. Each public call
 * does its work on the thread pool when one was given, and otherwise on the calling thread. Every
 * command goes through the injected runner. A failing netsh becomes an error whose text is its
 * stderr, or its stdout when stderr is empty, repaired to valid UTF-8 and trimmed. Only a failed
 * DNS set fails configure; a failed metric set or revert is only logged.
 */
#include "adapters/dns/netsh/netsh_dns.hpp"

#include "qorvane/common/blocking.hpp"

#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/platform/program_files.hpp"

namespace qorvane::clientd::adapters::dns {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::adapters::dns::netsh";

// Single spaces, so {"a","b"} gives "a b"; used only for log and error text, while the runner gets
// the separate arguments.
std::string join(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) {
    if (!out.empty()) out += ' ';
    out += a;
  }
  return out;
}

std::string trim(std::string s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  // Input that is all whitespace, or empty, gives an empty string.
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

}  // namespace

// Copies each well-formed UTF-8 sequence and puts one U+FFFD (EF BF BD) in place of each broken
// one, so any bytes netsh prints can go into error text.
std::string lossy_utf8(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = 0;
    std::uint32_t min = 0;
    // Leads C0, C1 and F5–FF keep len 0 and are always replaced.
    if (c < 0x80) len = 1;
    else if (c >= 0xC2 && c <= 0xDF) { len = 2; min = 0x80; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; min = 0x800; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; min = 0x10000; }
    bool ok = len > 0 && i + len <= in.size();
    std::uint32_t cp = len == 1 ? c : (len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07);
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(in[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects overlong forms (E0 80 80 decodes to 0, below 0x800), values past U+10FFFF and
    // surrogates.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      // Skip the lead byte and the continuation bytes that belong to the broken sequence.
      ++i;
      // Skips only continuation bytes within the claimed length. For E2 82 41, the 41 fails the
      // check, 82 is skipped, and the output is U+FFFD then "A".
      while (i < in.size() && (static_cast<unsigned char>(in[i]) & 0xC0) == 0x80 && len > 1) {
        ++i;
        --len;
      }
    }
  }
  return out;
}

NetshDns::NetshDns(boost::asio::thread_pool* pool)
    : NetshDns(
          platform::binaries_dir(),
          [](const std::filesystem::path& p, const std::vector<std::string>& a) { return platform::run_process(p, a); },
          pool) {}

NetshDns::NetshDns(std::filesystem::path tools_dir, CommandRunner runner, boost::asio::thread_pool* pool)
    : tools_dir_(std::move(tools_dir)), runner_(std::move(runner)), pool_(pool) {}

common::Status NetshDns::run_netsh(const std::vector<std::string>& args) const {
  const std::string joined = join(args);
  log::debug(kLog, "Running: netsh {}", joined);
  auto out = runner_(tools_dir_ / "netsh", args);
  // A program that could not start is reported apart from one that exited non-zero.
  if (!out.start_error.empty()) return common::Error(fmt::format("run netsh {}: {}", joined, out.start_error));
  if (out.exit_code != 0) {
    std::string detail = trim(lossy_utf8(out.stderr_bytes));
    if (detail.empty()) detail = trim(lossy_utf8(out.stdout_bytes));
    return common::Error(fmt::format("netsh {} failed: {}", joined, detail));
  }
  return {};
}

// ipconfig's result is discarded.
void NetshDns::flush_dns_cache() const { (void)runner_(tools_dir_ / "ipconfig", {"/flushdns"}); }

boost::asio::awaitable<common::Status> NetshDns::configure(std::string interface_name,
                                                           std::vector<std::string> servers) {
  // Without a pool, netsh blocks the calling thread.
  if (pool_ == nullptr) co_return configure_now(interface_name, servers);
  auto work = [this, &interface_name, &servers] { return configure_now(interface_name, servers); };
  co_return co_await common::run_blocking(*pool_, std::move(work));
}

boost::asio::awaitable<common::Status> NetshDns::revert(std::string interface_name) {
  if (pool_ == nullptr) {
    revert_now(interface_name);
    co_return common::Status{};
  }
  // revert always reports success; revert_now only logs failures.
  auto work = [this, &interface_name] { revert_now(interface_name); };
  co_await common::run_blocking(*pool_, std::move(work));
  co_return common::Status{};
}

common::Status NetshDns::configure_now(const std::string& interface_name,
                                       const std::vector<std::string>& servers) const {
  // An empty list succeeds and changes nothing.
  if (servers.empty()) {
    log::warn(kLog, "No DNS servers provided; skipping DNS configuration");
    return common::Status{};
  }
  // Only the first server is used. Parsing and printing it again hands netsh the address in
  // canonical text.
  auto server = vpn::IpAddress::parse(servers.front());
  if (!server) return common::Error(fmt::format("invalid DNS server address: {}", servers.front()));
  const std::string server_text = server->to_string();

  std::vector<std::string> set_dns = {"interface", "ip", "set", "dns", "name=" + interface_name, "static", server_text,
                                      "primary"};
  if (auto st = run_netsh(set_dns); !st.ok()) return st;

  std::vector<std::string> set_metric = {"interface", "ip", "set", "interface", interface_name, "metric=5"};
  // DNS is already set by now, so this failure leaves configure successful.
  if (auto st = run_netsh(set_metric); !st.ok()) {
    log::warn(kLog, "Failed to set interface metric: {}", st.error().message());
  }
  // The flush runs whether or not the metric was set.
  flush_dns_cache();
  log::info(kLog, "DNS configured: {} on interface {}", server_text, interface_name);
  return common::Status{};
}

void NetshDns::revert_now(const std::string& interface_name) const {
  std::vector<std::string> args = {"interface", "ip", "set", "dns", "name=" + interface_name, "dhcp"};
  if (auto st = run_netsh(args); !st.ok()) {
    log::warn(kLog, "Failed to revert DNS on interface {}: {}", interface_name, st.error().message());
  }
  flush_dns_cache();
  log::info(kLog, "DNS reverted on interface {}", interface_name);
}

}  // namespace qorvane::clientd::adapters::dns
