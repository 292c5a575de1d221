#pragma once
// A connected gRPC channel over TLS to one gateway API address, with that
// address as text (every remote-call log line shows it). Cheap to copy:
// copies share the channel, and every service client of the provider's
// remote services is made over it.

#include <string>

#include "qorvane/rpc/channel.hpp"

namespace qorvane::clientd::api {

struct GatewayClient {
  rpc::Channel channel;
  std::string address;
};

}  // namespace qorvane::clientd::api
