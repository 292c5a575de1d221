#pragma once
// The filter plan: the ordered filters that enforce a firewall policy, built
// without touching the filtering engine. A filter's position in the plan is
// its managed slot.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "daemon/killswitch/firewall_policy.hpp"
#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::adapters::firewall::wfp {

inline constexpr std::size_t MAX_MANAGED_FILTERS = 1024;

// The weight of the permits of bypass endpoints (outbound only).
inline constexpr std::uint8_t kWeightBypass = 14;

enum class FilterLayer : std::uint8_t {
  ConnectV4,
  ConnectV6,
  RecvAcceptV4,
  RecvAcceptV6,
};

// "connect-v4", "connect-v6", "recv-accept-v4", "recv-accept-v6".
std::string_view to_string(FilterLayer layer);

inline constexpr FilterLayer kAllLayers[] = {FilterLayer::ConnectV4, FilterLayer::ConnectV6, FilterLayer::RecvAcceptV4,
                                             FilterLayer::RecvAcceptV6};

// An address and a prefix length.
struct IpNetwork {
  vpn::IpAddress address;
  std::uint8_t prefix_length = 0;

  // "192.168.0.0/16", "ff02::1:2/128".
  std::string to_string() const;
  friend bool operator==(const IpNetwork&, const IpNetwork&) = default;
};

namespace cond {
struct Flags { std::uint32_t value; friend bool operator==(const Flags&, const Flags&) = default; };
struct Protocol { std::uint8_t value; friend bool operator==(const Protocol&, const Protocol&) = default; };
struct LocalPort { std::uint16_t value; friend bool operator==(const LocalPort&, const LocalPort&) = default; };
struct RemotePort { std::uint16_t value; friend bool operator==(const RemotePort&, const RemotePort&) = default; };
struct LocalAddress { IpNetwork value; friend bool operator==(const LocalAddress&, const LocalAddress&) = default; };
struct RemoteAddress { IpNetwork value; friend bool operator==(const RemoteAddress&, const RemoteAddress&) = default; };
struct LocalInterface { std::string alias; friend bool operator==(const LocalInterface&, const LocalInterface&) = default; };
struct IcmpType { std::uint16_t value; friend bool operator==(const IcmpType&, const IcmpType&) = default; };
}  // namespace cond

// One condition of a filter; all conditions of a filter must match.
using FilterCondition = std::variant<cond::Flags, cond::Protocol, cond::LocalPort, cond::RemotePort,
                                     cond::LocalAddress, cond::RemoteAddress, cond::LocalInterface, cond::IcmpType>;

struct FilterSpec {
  std::string name;
  std::vector<FilterCondition> conditions;
  FilterLayer layer = FilterLayer::ConnectV4;
  bool block = false;
  std::uint8_t weight = 0;  // 0..15
  bool persistent = true;
  bool boot_time = false;

  friend bool operator==(const FilterSpec&, const FilterSpec&) = default;
};

using FilterPlan = std::vector<FilterSpec>;

void push_filter(FilterPlan& plan, std::string name, FilterLayer layer, bool block, std::uint8_t weight,
                 bool persistent, bool boot_time, std::vector<FilterCondition> conditions);

// One filter per layer, in the given order, named "<base_name> <layer text>".
void push_filter_per_layer(FilterPlan& plan, std::string_view base_name, const std::vector<FilterLayer>& layers,
                           bool block, std::uint8_t weight, bool persistent, bool boot_time,
                           const std::vector<FilterCondition>& conditions);

// The plan of `policy`, or an error text.
common::Result<FilterPlan, std::string> build_filter_plan(const killswitch::FirewallPolicy& policy);

}  // namespace qorvane::clientd::adapters::firewall::wfp
