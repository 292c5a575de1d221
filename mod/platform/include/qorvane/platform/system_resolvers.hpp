#pragma once
// The DNS servers the machine's lookups reach in the end: the daemon's own
// lookups of its gateway go to these, marked, and the kill switch's table
// admits its queries to them.

#include <filesystem>
#include <string>
#include <vector>

namespace qorvane::platform {

// The `nameserver` addresses of `resolv_conf`, in order, repeats dropped
// (IPv4 and IPv6 texts; an IPv6 zone such as "%eth0" stays). A loopback
// address there is a local stub (systemd-resolved's 127.0.0.53 and the
// like): the nameservers of `resolved_conf` (systemd-resolved's list of its
// upstream servers) take its place when that file can be read; a loopback
// address with no readable upstream list stays as it is. Lines that are no
// address are skipped; an unreadable `resolv_conf` gives none.
std::vector<std::string> upstream_resolvers(const std::filesystem::path& resolv_conf = "/etc/resolv.conf",
                                            const std::filesystem::path& resolved_conf = "/run/systemd/resolve/resolv.conf");

// Whether `address` (as upstream_resolvers gives it) is a loopback one: a
// local stub whose own queries out of the machine are another process's.
bool is_loopback_resolver(const std::string& address);

}  // namespace qorvane::platform
