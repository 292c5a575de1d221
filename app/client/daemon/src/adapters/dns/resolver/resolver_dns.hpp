#pragma once
// DNS on Linux: the tunnel's first DNS server set where the machine's
// resolver reads it. With systemd-resolved running, the server goes to the
// tunnel link (resolvectl) and the link takes every domain; otherwise
// /etc/resolv.conf is replaced atomically, the previous entry (file or
// symbolic link) kept beside it as "<file>.qorvane-saved" and put back on
// revert and at the next start-up. A file that is a mount point of its own
// (a bind mount, as in containers: rename and link fail with EXDEV or EBUSY)
// is kept by content and rewritten in place, both ways.

#include <filesystem>
#include <string>
#include <vector>

#include "adapters/dns/dns_adapter.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::adapters::dns {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
inline constexpr const char* kResolvectl = "/usr/bin/resolvectl";
inline constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

class ResolverDns final : public DnsAdapter {
 public:
  enum class Mode { Resolved, ResolvConf };
  ResolverDns(boost::asio::thread_pool* blocking, Mode mode, std::filesystem::path resolv_conf);

  // systemd-resolved when its socket is there, else the file.
  static Mode detect_mode();

  boost::asio::awaitable<common::Status> configure(std::string interface_name,
                                                   std::vector<std::string> servers) override;
  boost::asio::awaitable<common::Status> revert(std::string interface_name) override;

  // Puts back a file kept by an earlier run that ended with the tunnel's DNS
  // in place; whether there was one and it is back (a failure is logged).
  bool restore_leftover() const;

  common::Status configure_now(const std::string& interface_name, const std::vector<std::string>& servers) const;
  void revert_now(const std::string& interface_name) const;

 private:
  std::filesystem::path saved_path() const;

  boost::asio::thread_pool* blocking_;
  const Mode mode_;
  const std::filesystem::path resolv_conf_;
};

}  // namespace qorvane::clientd::adapters::dns
