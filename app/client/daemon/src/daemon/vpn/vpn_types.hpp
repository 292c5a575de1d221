#pragma once
// The VPN connection's state and record, and the IP address values they hold.
// Shared by the VPN manager, the kill switch and the handlers that report status.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace qorvane::clientd::vpn {

// An IPv4 address, octets in network order (10.66.130.7 is {10, 66, 130, 7}).
struct Ipv4Address {
  std::array<std::uint8_t, 4> octets{};

  constexpr Ipv4Address() = default;
  constexpr Ipv4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) : octets{a, b, c, d} {}
  constexpr explicit Ipv4Address(const std::array<std::uint8_t, 4>& o) : octets(o) {}

  // The address as a host-order number (10.0.0.1 is 0x0A000001).
  constexpr std::uint32_t to_uint() const {
    return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) | (std::uint32_t{octets[2]} << 8) |
           std::uint32_t{octets[3]};
  }
  static constexpr Ipv4Address from_uint(std::uint32_t v) {
    return Ipv4Address(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                       static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }
  constexpr bool is_unspecified() const { return to_uint() == 0; }

  // Dotted decimal.
  std::string to_string() const;
  // Strict dotted decimal (four decimal octets, no leading sign or blanks).
  static std::optional<Ipv4Address> parse(std::string_view text);

  friend constexpr auto operator<=>(const Ipv4Address&, const Ipv4Address&) = default;
};

// An IPv6 address, 16 octets in network order.
struct Ipv6Address {
  std::array<std::uint8_t, 16> octets{};

  constexpr Ipv6Address() = default;
  constexpr explicit Ipv6Address(const std::array<std::uint8_t, 16>& o) : octets(o) {}

  // The standard compressed text form ("ff02::1:2").
  std::string to_string() const;
  static std::optional<Ipv6Address> parse(std::string_view text);

  friend constexpr auto operator<=>(const Ipv6Address&, const Ipv6Address&) = default;
};

// An address of either family.
class IpAddress {
 public:
  constexpr IpAddress() = default;  // 0.0.0.0
  constexpr IpAddress(Ipv4Address a) : v_(a) {}
  constexpr IpAddress(Ipv6Address a) : v_(a) {}

  constexpr bool is_v4() const { return v_.index() == 0; }
  constexpr bool is_v6() const { return v_.index() == 1; }
  const Ipv4Address& v4() const { return std::get<0>(v_); }
  const Ipv6Address& v6() const { return std::get<1>(v_); }

  std::string to_string() const;
  // An IPv4 or IPv6 address literal.
  static std::optional<IpAddress> parse(std::string_view text);

  friend auto operator<=>(const IpAddress&, const IpAddress&) = default;

 private:
  std::variant<Ipv4Address, Ipv6Address> v_;
};

// The VPN state: reported to the front ends as its value plus one.
enum class VpnState : std::uint8_t {
  Disconnected = 0,
  Connecting = 1,
  Connected = 2,
};

// The record of the current connection, copied out whole by the VPN manager.
struct ConnectionInfo {
  // The server identifier of the connect request, as received.
  std::string server_id;
  // The WireGuard endpoint host as the gateway sent it; empty until known.
  std::string endpoint;
  // The tunnel interface name; empty until the tunnel exists.
  std::string interface;
  // The public address found by the post-connect probe.
  std::optional<std::string> external_ip;
  // The tunnel address the gateway assigned; 0.0.0.0 until known.
  Ipv4Address assigned_ip;
  // The WireGuard endpoint's UDP port; 0 until known.
  std::uint16_t endpoint_port = 0;
  // The address `endpoint` resolved to.
  std::optional<IpAddress> endpoint_ip;

  friend bool operator==(const ConnectionInfo&, const ConnectionInfo&) = default;
};

}  // namespace qorvane::clientd::vpn
