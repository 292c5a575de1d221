#include "qorvane/client_common/endpoints.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "qorvane/common/text.hpp"

namespace qorvane::client_common {

namespace {

// Every code point with the Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one well-formed UTF-8 sequence at `text[i]`; returns its length, or 0.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& out) {
  return common::text::utf8_sequence(text, i, out);
}

// Length of the UTF-8 sequence that ends at text[end - 1], or 0.
std::size_t decode_before(std::string_view text, std::size_t end, char32_t& out) {
  // Steps back over at most three continuation bytes to a lead byte and keeps the decode only if
  // it ends exactly at `end`: for C3 A9 with end 2, start is 0 and the length 2 matches. A stray
  // continuation byte yields 0.
  std::size_t start = end;
  for (std::size_t k = 0; k < 4 && start > 0; ++k) {
    --start;
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) {
      const std::size_t len = decode_at(text, start, out);
      return (len == end - start) ? len : 0;
    }
  }
  return 0;
}

// A byte that does not decode stops trimming on that side, so malformed text is kept, not cut. The
// back pass works on text.substr(begin) and cannot reach what the front pass consumed.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  char32_t c;
  while (begin < end) {
    const std::size_t n = decode_at(text.substr(0, end), begin, c);
    if (n == 0 || !is_white_space(c)) break;
    begin += n;
  }
  while (end > begin) {
    const std::size_t n = decode_before(text.substr(begin), end - begin, c);
    if (n == 0 || !is_white_space(c)) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace

std::optional<std::string> normalize_endpoint(std::string_view text) {
  const std::string_view t = trim_white_space(text);
  if (t.empty()) return std::nullopt;
  if (t.find("://") != std::string_view::npos) return std::string(t);
  if (t.find_first_of(".:") != std::string_view::npos) return "https://" + std::string(t);
  return std::nullopt;
}

std::vector<std::string> collect_gateway_endpoints(std::string address, std::vector<std::string> bootstrap_addresses) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  // Keeps each normalized endpoint once, at its first place: the configured address first, then
  // the bootstrap list.
  auto keep = [&](std::string_view text) {
    if (auto e = normalize_endpoint(text); e && seen.insert(*e).second) out.push_back(std::move(*e));
  };
  keep(address);
  for (const std::string& b : bootstrap_addresses) keep(b);
  return out;
}

std::optional<std::string> find_gateway_endpoint(std::span<const disco::v1::GatewaySummary> gateways,
                                                 std::string_view gateway_id) {
  // Only the first summary with this id counts: its public address, else its id as an address; if
  // both fail, later duplicates are not tried.
  for (const disco::v1::GatewaySummary& g : gateways) {
    if (g.gateway_id != gateway_id) continue;
    if (auto e = normalize_endpoint(g.public_api_address)) return e;
    return normalize_endpoint(g.gateway_id);
  }
  return std::nullopt;
}

common::Result<GatewayAddress> GatewayAddress::parse(std::string text) {
  auto invalid = [&text](std::string_view why) {
    return common::Error(fmt::format("invalid URI \"{}\": {}", text, why));
  };
  // Spaces, controls, non-ASCII bytes and characters that URIs forbid are refused before any
  // splitting.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '\\' || c == '^' || c == '`' ||
        c == '{' || c == '|' || c == '}') {
      return invalid("invalid character");
    }
  }
  GatewayAddress out;
  const std::string_view whole = text;  // views into `text`, which moves into the result last
  const auto sep = whole.find("://");
  if (sep == std::string_view::npos) return invalid("missing scheme");
  const std::string_view scheme = whole.substr(0, sep);
  // Stored lower-case so port_or_default can compare it with "http".
  if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return invalid("bad scheme");
  for (char c : scheme) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return invalid("bad scheme");
    out.scheme_.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  const std::string_view rest = whole.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  if (end != std::string_view::npos && rest[end] != '/') return invalid("query or fragment not allowed");
  const std::string_view authority = rest.substr(0, end);
  if (authority.empty()) return common::Error(fmt::format("gateway address missing host: {}", text));
  if (authority.find('@') != std::string_view::npos) return invalid("user information not allowed");

  std::string_view host;
  std::string_view port;
  // The bracketed text must be an IPv6 address to inet_pton; host is kept without brackets,
  // authority with them.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid("unclosed '['");
    host = authority.substr(1, close - 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid("bad authority");
      port = after.substr(1);
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return invalid("bad IPv6 address");
  } else {
    const auto colon = authority.find(':');
    // Two colons without brackets are taken as an unbracketed IPv6 address.
    if (colon != std::string_view::npos && authority.find(':', colon + 1) != std::string_view::npos) {
      return invalid("IPv6 address needs brackets");
    }
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (host.empty()) return common::Error(fmt::format("gateway address missing host: {}", text));
    if (host.find('%') != std::string_view::npos) return invalid("invalid host");
  }
  if (!port.empty()) {  // "host:" is the host alone
    unsigned value = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The whole port must be digits with a value from 1 to 65535: "0", "65536", "80a" and "-1"
    // fail.
    if (ec != std::errc() || p != port.data() + port.size() || value == 0 || value > 65535) {
      return invalid("invalid port");
    }
    out.port_ = static_cast<std::uint16_t>(value);
  }
  out.authority_ = std::string(authority);
  out.host_ = std::string(host);
  out.text_ = std::move(text);
  return out;
}

// Any scheme other than "http", for example "wss", defaults to 443.
std::uint16_t GatewayAddress::port_or_default() const {
  if (port_) return *port_;
  return scheme_ == "http" ? 80 : 443;
}

}  // namespace qorvane::client_common
