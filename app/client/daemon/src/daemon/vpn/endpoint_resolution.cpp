/*
 * Turns gateway addresses and the WireGuard endpoint host into IP addresses for the kill switch
 * and the tunnel. Every lookup goes through a Resolver function. system_resolver wraps
 * getaddrinfo. known_first, lookup_first and the coroutines known_or_looked_up and
 * find_peer_endpoint wrap another Resolver so the address book's candidates are used before or
 * after a lookup. resolve_gateway_endpoints and resolve_available_bypass call a Resolver per
 * address and keep only IPv4 results as BypassEndpoint entries. resolve_peer_endpoint reduces one
 * lookup to a single address, preferring IPv4.
 */
#include "daemon/vpn/endpoint_resolution.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include <fmt/format.h>

#include "api/address_book.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::vpn {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::vpn";
}  // namespace

Resolver system_resolver() {
  return [](const std::string& host, std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    addrinfo hints{};
    // The family is left unspecified so both IPv4 and IPv6 come back; fixing the socket type keeps
    // getaddrinfo from repeating each address once per socket type.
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
    // port_override replaces every address's own port, and each endpoint entry carries the port
    // that was looked up.
    const std::uint16_t port = port_override ? *port_override : address.port_or_default();
    auto resolved = resolver(address.host(), port);
    if (!resolved.ok()) {
      // One unresolvable address fails the whole call, and endpoints already built for earlier
      // addresses are dropped.
      return std::move(resolved).error().context(fmt::format("failed to resolve gateway address: {}", address));
    }
    std::vector<Ipv4Address> kept;
    for (const auto& ip : resolved.value()) {
      if (!ip.is_v4()) continue;
      if (std::find(kept.begin(), kept.end(), ip.v4()) != kept.end()) continue;
      kept.push_back(ip.v4());
    }
    // A host that answered only with IPv6 addresses is an error, not an empty contribution.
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

namespace {

std::string addresses_text(const std::vector<IpAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a.to_string();
  return out;
}

common::Error nothing_kept(const std::string& host, common::Error why) {
  return std::move(why).context(fmt::format("no addresses of {} are kept from an earlier lookup", host));
}

}  // namespace

Resolver known_first(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup) {
  if (!book) return lookup;
  return [book = std::move(book), lookup = std::move(lookup)](const std::string& host,
                                                              std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    if (IpAddress::parse(host)) return lookup(host, port);
    std::vector<IpAddress> known = book->candidates(host);
    // Candidates are returned without any lookup; lookup runs only for a name the book holds
    // nothing for.
    if (!known.empty()) return known;
    return lookup(host, port);
  };
}

Resolver lookup_first(std::shared_ptr<api::GatewayAddressBook> book, Resolver lookup) {
  if (!book) return lookup;
  return [book = std::move(book), lookup = std::move(lookup)](const std::string& host,
                                                              std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    if (IpAddress::parse(host)) return lookup(host, port);
    auto looked_up = lookup(host, port);
    if (looked_up.ok() && !looked_up->empty()) return looked_up;
    // The reason is captured as text before the error may be moved into nothing_kept below, so the
    // warning can still print it.
    const std::string why = looked_up.ok() ? std::string("no addresses") : looked_up.error().message();
    std::vector<IpAddress> known = book->candidates(host);
    // A failed lookup keeps its own error, while a successful lookup with no addresses gets an
    // error built from "no addresses". Either is wrapped to say nothing is kept.
    if (known.empty()) return nothing_kept(host, looked_up.ok() ? common::Error(why) : std::move(looked_up).error());
    log::warn(kLog, "Looking up {} failed ({}); using the addresses kept for it: {}", host, why, addresses_text(known));
    return known;
  };
}

AvailableBypass resolve_available_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                         const Resolver& resolver) {
  AvailableBypass out;
  for (const auto& address : addresses) {
    // Each address is resolved alone, so a failing one goes into failures instead of discarding
    // the others' endpoints.
    auto one = resolve_gateway_bypass({address}, resolver);
    if (!one.ok()) {
      out.failures.push_back(std::move(one).error());
      continue;
    }
    for (const auto& e : one.value()) {
      // Unlike resolve_gateway_endpoints, this also drops an endpoint that an earlier address
      // already contributed.
      if (std::find(out.endpoints.begin(), out.endpoints.end(), e) == out.endpoints.end()) out.endpoints.push_back(e);
    }
  }
  return out;
}

AvailableBypass known_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                             const api::GatewayAddressBook& book) {
  // Captures book by reference, which holds because the Resolver is used only within this call.
  // The port is ignored because nothing is looked up.
  const Resolver known = [&book](const std::string& host, std::uint16_t) -> common::Result<std::vector<IpAddress>> {
    if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
    std::vector<IpAddress> candidates = book.candidates(host);
    if (candidates.empty()) return nothing_kept(host, common::Error("the kill switch blocked its lookup"));
    return candidates;
  };
  return resolve_available_bypass(addresses, known);
}

std::vector<BypassEndpoint> kept_bypass(const std::vector<client_common::GatewayAddress>& addresses,
                                        const api::GatewayAddressBook& book) {
  return known_bypass(addresses, book).endpoints;
}

common::Result<IpAddress> resolve_peer_endpoint(const std::string& host, std::uint16_t port, const Resolver& resolver) {
  // A literal never reaches the resolver, so it is returned even if it is IPv6.
  if (auto literal = IpAddress::parse(host)) return *literal;
  auto resolved = resolver(host, port);
  if (!resolved.ok()) return std::move(resolved).error().context(fmt::format("resolve endpoint address: {}:{}", host, port));
  if (resolved->empty()) return common::Error(fmt::format("no IPs resolved for {}:{}", host, port));
  // A dual-stack name often lists its IPv6 addresses first; the tunnel and the kill switch take IPv4.
  for (const IpAddress& ip : resolved.value()) {
    if (ip.is_v4()) return ip;
  }
  // Only IPv6 answers remain: the first is returned, and vpn_endpoint_bypass later refuses it.
  return resolved->front();
}

namespace {

// A resolver that gives `answer` for any name.
Resolver answered(common::Result<std::vector<IpAddress>> answer) {
  // The same stored answer, list or error, is copied out on every call, whatever the host and
  // port.
  return [answer = std::move(answer)](const std::string&, std::uint16_t) { return answer; };
}

}  // namespace

boost::asio::awaitable<Resolver> known_or_looked_up(std::shared_ptr<api::GatewayAddressBook> book,
                                                    std::vector<client_common::GatewayAddress> addresses,
                                                    Resolver lookup) {
  if (!book) co_return lookup;
  auto answers = std::make_shared<std::map<std::string, common::Result<std::vector<IpAddress>>>>();
  for (const auto& address : addresses) {
    const std::string& host = address.host();
    // Skips literals, names already looked up here (duplicate hosts among addresses) and names the
    // book already has candidates for. The rest are looked up one after another, each waited for
    // up to the lookup limit.
    if (IpAddress::parse(host) || answers->contains(host) || !book->candidates(host).empty()) continue;
    auto pending = book->look_up(host, address.port_or_default());
    // The awaited result, success or error, is stored per host so the synchronous Resolver can
    // replay it later.
    answers->emplace(host, co_await api::answer_within(std::move(pending), host, book->lookup_limit()));
  }
  Resolver looked_up = [answers, lookup = std::move(lookup)](const std::string& host,
                                                             std::uint16_t port) -> common::Result<std::vector<IpAddress>> {
    // Reached only for names known_first finds no candidates for: a name looked up above returns
    // its stored answer.
    if (auto it = answers->find(host); it != answers->end()) return it->second;
    return lookup(host, port);  // an address literal
  };
  co_return known_first(std::move(book), std::move(looked_up));
}

boost::asio::awaitable<common::Result<IpAddress>> find_peer_endpoint(std::shared_ptr<api::GatewayAddressBook> book,
                                                                     std::string host, std::uint16_t port,
                                                                     Resolver lookup) {
  if (auto literal = IpAddress::parse(host)) co_return *literal;
  if (!book) co_return resolve_peer_endpoint(host, port, lookup);
  // Whether the book has candidates decides the wait below: kKeptEndpointGrace if it does, the
  // book's lookup limit if not.
  const bool known = !book->candidates(host).empty();
  // A fresh answer comes first when it comes at once (the endpoint may have
  // moved; the lookup passes the kill switch's table); a slow or silent
  // resolver does not hold the connect up when an address is kept, and for
  // a bounded time when none is.
  auto pending = book->look_up(host, port);
  auto answer = co_await api::answer_within(std::move(pending), host, known ? kKeptEndpointGrace : book->lookup_limit());
  // The awaited answer is replayed through lookup_first: a non-empty answer wins, otherwise the
  // book's candidates, otherwise the error. resolve_peer_endpoint then picks the first IPv4
  // address.
  co_return resolve_peer_endpoint(host, port, lookup_first(std::move(book), answered(std::move(answer))));
}

}  // namespace qorvane::clientd::vpn
