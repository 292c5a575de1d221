#include "daemon/vpn/endpoint_resolution.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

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

common::Result<GatewayUri> parse_gateway_uri(std::string_view text) {
  const common::Error invalid("invalid URI");
  if (text.empty()) return invalid;
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return invalid;
    }
  }
  GatewayUri uri;
  std::string_view rest = text;
  if (auto sep = rest.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = rest.substr(0, sep);
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return invalid;
    for (char c : scheme) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid;
    }
    uri.scheme.assign(scheme);
    std::transform(uri.scheme.begin(), uri.scheme.end(), uri.scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    rest.remove_prefix(sep + 3);
  } else if (rest.front() == '/') {
    return uri;  // a path alone: no authority
  }
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.empty()) return invalid;

  std::string_view host;
  std::string_view port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid;
      port_text = after.substr(1);
    }
    if (!Ipv6Address::parse(host)) return invalid;
  } else {
    const auto colon = authority.find(':');
    if (colon != std::string_view::npos) {
      if (authority.find(':', colon + 1) != std::string_view::npos) return invalid;
      port_text = authority.substr(colon + 1);
    }
    host = authority.substr(0, colon);
    if (host.empty()) return invalid;
  }
  if (!port_text.empty()) {
    unsigned v = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || v > 65535) return invalid;
    uri.port = static_cast<std::uint16_t>(v);
  }
  uri.host = std::string(host);
  return uri;
}

common::Result<std::vector<BypassEndpoint>> resolve_gateway_endpoints(const std::vector<std::string>& addresses,
                                                                       std::optional<std::uint16_t> port_override,
                                                                       BypassProtocol protocol,
                                                                       const Resolver& resolver) {
  std::vector<BypassEndpoint> out;
  for (const auto& address : addresses) {
    auto uri = parse_gateway_uri(address);
    if (!uri.ok()) return std::move(uri).error();
    if (!uri->host) return common::Error(fmt::format("gateway address missing host: {}", address));
    const std::uint16_t port = port_override ? *port_override : uri->port ? *uri->port : uri->scheme == "http" ? 80 : 443;
    auto resolved = resolver(*uri->host, port);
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
      return common::Error(fmt::format("no IPv4 addresses resolved for {}:{}", *uri->host, port))
          .context(fmt::format("failed to resolve gateway address: {}", address));
    }
    for (const auto& ip : kept) out.push_back(BypassEndpoint{port, IpAddress(ip), protocol});
  }
  return out;
}

common::Result<std::vector<BypassEndpoint>> resolve_gateway_bypass(const std::vector<std::string>& addresses,
                                                                    const Resolver& resolver) {
  return resolve_gateway_endpoints(addresses, std::nullopt, BypassProtocol::Tcp, resolver);
}

common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port, const Resolver& resolver) {
  if (auto literal = IpAddress::parse(host)) return *literal;
  auto resolved = resolver(host, port);
  if (!resolved.ok()) return std::move(resolved).error().context(fmt::format("resolve endpoint address: {}:{}", host, port));
  if (resolved->empty()) return common::Error(fmt::format("no IPs resolved for {}:{}", host, port));
  return resolved->front();
}

}  // namespace qorvane::clientd::vpn
