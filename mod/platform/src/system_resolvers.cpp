/*
 * Builds the list of upstream DNS resolvers from a resolv.conf-style file, replacing each loopback
 * nameserver with the non-loopback nameservers of a second file. read_nameservers keeps only
 * entries whose address parses as IPv4 or IPv6, and is_address flags the loopback ones.
 * upstream_resolvers walks the entries in order and reads the second file at most once, at the
 * first loopback entry. add_once drops repeated addresses and keeps the order in which addresses
 * were first seen.
 */
#include "qorvane/platform/system_resolvers.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <sstream>

namespace qorvane::platform {

namespace {

// resolv.conf files are a few lines; anything far larger is not read further.
constexpr std::size_t kMaxLines = 4096;

bool is_address(const std::string& text, bool* loopback) {
  const std::string bare = text.substr(0, text.find('%'));
  in_addr v4{};
  in6_addr v6{};
  if (text.find('%') == std::string::npos && ::inet_pton(AF_INET, bare.c_str(), &v4) == 1) {
    *loopback = (ntohl(v4.s_addr) >> 24) == 127;
    return true;
  }
  if (::inet_pton(AF_INET6, bare.c_str(), &v6) == 1) {
    static const in6_addr any_loopback = IN6ADDR_LOOPBACK_INIT;
    *loopback = std::equal(std::begin(v6.s6_addr), std::end(v6.s6_addr), std::begin(any_loopback.s6_addr));
    return true;
  }
  return false;
}

struct Nameserver {
  std::string address;
  bool loopback = false;
};

// The file's nameservers in order; none when it cannot be read.
std::optional<std::vector<Nameserver>> read_nameservers(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::vector<Nameserver> out;
  std::string line;
  // Reading stops after kMaxLines lines even when the file goes on, and a read error ends the loop
  // with what was collected so far.
  for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    std::istringstream words(line);
    std::string keyword;
    std::string address;
    // Lines whose first word is not nameserver, or that have nothing after it, are skipped, so a
    // commented-out "# nameserver" line is skipped too. Words after the address are ignored.
    if (!(words >> keyword) || keyword != "nameserver" || !(words >> address)) continue;
    Nameserver ns{address, false};
    if (is_address(address, &ns.loopback)) out.push_back(std::move(ns));
  }
  return out;
}

void add_once(std::vector<std::string>& list, const std::string& address) {
  if (std::find(list.begin(), list.end(), address) == list.end()) list.push_back(address);
}

}  // namespace

// Text that is no address gives false.
bool is_loopback_resolver(const std::string& address) {
  bool loopback = false;
  return is_address(address, &loopback) && loopback;
}

std::vector<std::string> upstream_resolvers(const std::filesystem::path& resolv_conf,
                                            const std::filesystem::path& resolved_conf) {
  std::vector<std::string> out;
  const auto listed = read_nameservers(resolv_conf);
  if (!listed) return out;
  // The outer optional is empty until the second file has been tried, and the inner one tells
  // whether it could be read.
  std::optional<std::optional<std::vector<Nameserver>>> upstream;  // read at the first stub
  for (const auto& ns : *listed) {
    if (!ns.loopback) {
      add_once(out, ns.address);
      continue;
    }
    if (!upstream) upstream = read_nameservers(resolved_conf);
    // When the second file cannot be read, the loopback address itself is kept.
    if (!*upstream) {
      add_once(out, ns.address);
      continue;
    }
    // The stub's own upstream list; a loopback address there would be the stub again.
    for (const auto& up : **upstream) {
      if (!up.loopback) add_once(out, up.address);
    }
  }
  return out;
}

}  // namespace qorvane::platform
