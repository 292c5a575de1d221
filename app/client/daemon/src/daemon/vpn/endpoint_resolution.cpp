#include "daemon/vpn/endpoint_resolution.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "api/address_book.hpp"

namespace qorvane::clientd::vpn {

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
      return common::Error(::gai_strerror(rc));
    }
    std::vector<IpAddress> out;
    for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        Ipv4Address a;
        std::memcpy(a.octets.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
        out.emplace_back(a);
      } else if (ai->ai_family == AF_INET6) {
        std::array<std::uint8_t, 16> o{};
        std::memcpy(o.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
        out.emplace_back(Ipv6Address(o));
      }
    }
    ::freeaddrinfo(res);
    return out;
  };
}

common::Result<std::vector<BypassEndpoint>> resolve_gateway_endpoints(const std::vector<client_common::GatewayAddress>& addresses,
                                                                       std::optional<std::uint16_t> port_override,
                                                                       BypassProtocol protocol,
                                                                       const Resolver& resolver) {
  std::vector<BypassEndpoint> out;
  for (const auto& address : addresses) {
    const std::uint16_t port = port_override ? *port_override : address.port_or_default();
    auto resolved = resolver(address.host(), port);
    if (!resolved.ok()) {
      return std::move(resolved).error().context(fmt::format("failed to resolve gateway address: {}", address));
    }
    std::vector<Ipv4Address> kept;
    for (const auto& ip : resolved.value()) {
      if (!ip.is_v4()) continue;
      if (std::find(kept.begin(), kept.end(), ip.v4()) != kept.end()) continue;
      kept.push_back(ip.v4());
    }
    if (kept.empty()) {
      return common::Error(fmt::format("no IPv4 addresses resolved for {}:{}", address.host(), port))
          .context(fmt::format("failed to resolve gateway address: {}", address));
    }
    for (const auto& ip : kept) out.push_back(BypassEndpoint{port, IpAddress(ip), protocol});
  }
  return out;
}

common::Result<std::vector<BypassEndpoint>> resolve_gateway_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                                                    const Resolver& resolver) {
  return resolve_gateway_endpoints(addresses, std::nullopt, BypassProtocol::Tcp, resolver);
}

Resolver keeping_addresses(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup) {
  if (!book) return lookup;
  return [book = std::move(book), lookup = std::move(lookup)](const std::string& host,
                                                              std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    if (IpAddress::parse(host)) return lookup(host, port);
    return book->resolve(host, [&] { return lookup(host, port); });
  };
}

AvailableBypass resolve_available_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                         const Resolver& resolver) {
  AvailableBypass out;
  for (const auto& address : addresses) {
    auto one = resolve_gateway_bypass({address}, resolver);
    if (!one.ok()) {
      out.failures.push_back(std::move(one).error());
      continue;
    }
    for (const auto& e : one.value()) {
      if (std::find(out.endpoints.begin(), out.endpoints.end(), e) == out.endpoints.end()) out.endpoints.push_back(e);
    }
  }
  return out;
}

std::vector<BypassEndpoint> kept_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                        const api::GatewayAddressBook& book) {
  const Resolver known = [&book](const std::string& host, std::uint16_t) -> common::Result<std::vector<IpAddress>> {
    if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
    return book.kept(host);
  };
  return resolve_available_bypass(addresses, known).endpoints;
}

common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port, const Resolver& resolver) {
  if (auto literal = IpAddress::parse(host)) return *literal;
  auto resolved = resolver(host, port);
  if (!resolved.ok()) return std::move(resolved).error().context(fmt::format("resolve endpoint address: {}:{}", host, port));
  if (resolved->empty()) return common::Error(fmt::format("no IPs resolved for {}:{}", host, port));
  return resolved->front();
}

}  // namespace qorvane::clientd::vpn
