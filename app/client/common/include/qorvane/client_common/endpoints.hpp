#pragma once
// Gateway API addresses as people write them (configuration, the provider's
// gateway list, a connect request) turned into endpoint texts.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "qorvane/common/error.hpp"
#include "qorvane/proto/disco_v1.hpp"

namespace qorvane::client_common {

// Trims Unicode white space from both ends; an empty result gives none; a
// text holding "://" is kept as it is; otherwise a text holding a dot or a
// colon gets "https://" in front; anything else (a bare name) gives none.
std::optional<std::string> normalize_endpoint(std::string_view text);

// The gateway address, then each bootstrap address, each normalised; those
// that give none are dropped, and repeats (exact text) keep the first place.
std::vector<std::string> collect_gateway_endpoints(std::string address, std::vector<std::string> bootstrap_addresses);

// The endpoint of the first gateway whose identifier equals `gateway_id`
// exactly (no trimming, letter case counts): its public API address when
// that normalises, else the identifier itself normalised. None when no entry
// matches; later entries with the same identifier are never looked at.
std::optional<std::string> find_gateway_endpoint(std::span<const disco::v1::GatewaySummary> gateways,
                                                 std::string_view gateway_id);

// A gateway API address, split once where it enters (configuration, the
// provider's gateway list, a connect request) and taken as it is by name
// resolution, the channel's connector and the connect flow.
class GatewayAddress {
 public:
  // `text` as normalize_endpoint gives it: "scheme://host[:port][/path]",
  // the host an IPv6 literal in brackets, a name or an IPv4 address. Fails
  // with "gateway address missing host: {text}" when there is no host, else
  // "invalid URI \"{text}\": {what is wrong}" (no scheme, user information,
  // a query or fragment, a bad port, an unbracketed IPv6 literal, a blank or
  // control character).
  static common::Result<GatewayAddress> parse(std::string text);

  // The text exactly as given: what log lines show and a client records.
  const std::string& text() const { return text_; }
  // Lower case.
  const std::string& scheme() const { return scheme_; }
  // Without brackets.
  const std::string& host() const { return host_; }
  // The port as written, if any.
  std::optional<std::uint16_t> port() const { return port_; }
  // The port as written, else 80 for "http", else 443.
  std::uint16_t port_or_default() const;
  // host[:port] as written (brackets kept).
  const std::string& authority() const { return authority_; }
  bool is_https() const { return scheme_ == "https"; }

  friend bool operator==(const GatewayAddress& a, const GatewayAddress& b) { return a.text_ == b.text_; }

 private:
  GatewayAddress() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string authority_;
};

}  // namespace qorvane::client_common

// A gateway address formats as its text.
template <>
struct fmt::formatter<qorvane::client_common::GatewayAddress> : fmt::formatter<std::string_view> {
  auto format(const qorvane::client_common::GatewayAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.text(), ctx);
  }
};
