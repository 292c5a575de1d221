#pragma once
// One remote endpoint that a blocking kill-switch policy lets through.

#include <cstdint>
#include <string_view>

#include "daemon/vpn/vpn_types.hpp"

namespace qorvane::clientd::killswitch {

enum class BypassProtocol : std::uint8_t {
  Udp = 0,
  Tcp = 1,
};

// "Udp" or "Tcp", as filter names show it.
constexpr std::string_view to_string(BypassProtocol p) { return p == BypassProtocol::Udp ? "Udp" : "Tcp"; }

struct BypassEndpoint {
  std::uint16_t port = 0;
  vpn::IpAddress ip;
  BypassProtocol protocol = BypassProtocol::Udp;

  friend bool operator==(const BypassEndpoint&, const BypassEndpoint&) = default;
};

}  // namespace qorvane::clientd::killswitch
