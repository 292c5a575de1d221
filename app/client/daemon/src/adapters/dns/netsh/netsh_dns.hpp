#pragma once
// The DNS adapter over the system's `netsh` and `ipconfig` tools, run by
// absolute path from the platform binaries folder, never through a shell.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "adapters/dns/dns_adapter.hpp"
#include "qorvane/platform/process.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::adapters::dns {

// Runs one program with its arguments (the seam tests replace).
using CommandRunner =
    std::function<platform::ProcessOutput(const std::filesystem::path& program, const std::vector<std::string>& args)>;

class NetshDns final : public DnsAdapter {
 public:
  // Tools from the platform binaries folder, run for real. With a pool, each
  // configure or revert waits for the tools on it, never on the caller's executor.
  explicit NetshDns(boost::asio::thread_pool* pool = nullptr);
  NetshDns(std::filesystem::path tools_dir, CommandRunner runner, boost::asio::thread_pool* pool = nullptr);

  boost::asio::awaitable<common::Status> configure(std::string interface_name,
                                                   std::vector<std::string> servers) override;
  boost::asio::awaitable<common::Status> revert(std::string interface_name) override;

  // Runs netsh with `args`; the error text when it cannot be run or exits nonzero.
  common::Status run_netsh(const std::vector<std::string>& args) const;
  // Runs "ipconfig /flushdns"; every outcome is ignored.
  void flush_dns_cache() const;

 private:
  common::Status configure_now(const std::string& interface_name, const std::vector<std::string>& servers) const;
  void revert_now(const std::string& interface_name) const;

  std::filesystem::path tools_dir_;
  CommandRunner runner_;
  boost::asio::thread_pool* pool_ = nullptr;
};

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace qorvane::clientd::adapters::dns
