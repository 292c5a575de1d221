/*
 * Converts the address types to and from text with the POSIX inet_pton and inet_ntop calls. Each
 * parse copies the view into a zero-filled buffer, so the C call gets a terminated string, and
 * IpAddress::parse tries the IPv4 form before the IPv6 one.
 */
#include "daemon/vpn/vpn_types.hpp"

#include <arpa/inet.h>

#include <cstring>

namespace qorvane::clientd::vpn {

std::string Ipv4Address::to_string() const {
  return std::to_string(octets[0]) + '.' + std::to_string(octets[1]) + '.' + std::to_string(octets[2]) + '.' +
         std::to_string(octets[3]);
}

std::optional<Ipv4Address> Ipv4Address::parse(std::string_view text) {
  if (text.empty() || text.size() > 15 || text.find('\0') != std::string_view::npos) return std::nullopt;
  char buf[16] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr a{};
  if (inet_pton(AF_INET, buf, &a) != 1) return std::nullopt;
  Ipv4Address out;
  // in_addr holds the address in network order, so its four bytes go straight into octets in the
  // same order.
  std::memcpy(out.octets.data(), &a, 4);
  return out;
}

std::string Ipv6Address::to_string() const {
  in6_addr a{};
  std::memcpy(&a, octets.data(), 16);
  char buf[INET6_ADDRSTRLEN] = {};
  // If inet_ntop fails, the result is an empty string rather than an error.
  if (inet_ntop(AF_INET6, &a, buf, sizeof buf) == nullptr) return {};
  return buf;
}

std::optional<Ipv6Address> Ipv6Address::parse(std::string_view text) {
  // Requiring the size to be below INET6_ADDRSTRLEN leaves at least one zero byte at the end of
  // buf.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  in6_addr a{};
  if (inet_pton(AF_INET6, buf, &a) != 1) return std::nullopt;
  Ipv6Address out;
  std::memcpy(out.octets.data(), &a, 16);
  return out;
}

std::string IpAddress::to_string() const { return is_v4() ? v4().to_string() : v6().to_string(); }

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  if (auto a = Ipv4Address::parse(text)) return IpAddress(*a);
  if (auto a = Ipv6Address::parse(text)) return IpAddress(*a);
  // A text that is neither an IPv4 nor an IPv6 literal gives none.
  return std::nullopt;
}

}  // namespace qorvane::clientd::vpn
