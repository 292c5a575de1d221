#pragma once
// Sets and reverts the DNS server of the tunnel interface. Callers hold the
// service state's DNS mutex around each call, so calls never overlap.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"

namespace qorvane::clientd::adapters::dns {

class DnsAdapter {
 public:
  virtual ~DnsAdapter() = default;
  // Makes `servers` the DNS servers of `interface_name`.
  virtual boost::asio::awaitable<common::Status> configure(std::string interface_name,
                                                           std::vector<std::string> servers) = 0;
  // Gives `interface_name` back its DNS servers from the network.
  virtual boost::asio::awaitable<common::Status> revert(std::string interface_name) = 0;
};

}  // namespace qorvane::clientd::adapters::dns
