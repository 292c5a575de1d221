#pragma once
// Gateway API addresses as people write them (configuration, the provider's
// gateway list, a connect request) turned into endpoint texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qorvane::client_common {

// Trims Unicode white space from both ends; an empty result gives none; a
// text holding "://" is kept as it is; otherwise a text holding a dot or a
// colon gets "https://" in front; anything else (a bare name) gives none.
std::optional<std::string> normalize_endpoint(std::string_view text);

// The gateway address, then each bootstrap address, each normalised; those
// that give none are dropped, and repeats (exact text) keep the first place.
std::vector<std::string> collect_gateway_endpoints(std::string address, std::vector<std::string> bootstrap_addresses);

// The endpoint of the first gateway whose identifier equals `gateway_id`
// exactly: its public API address when that normalises, else the identifier
// itself normalised. None when no entry matches. `Summary` is any record
// with the `gateway_id` and `public_api_address` texts of the gateway list.
template <class Summary>
std::optional<std::string> find_gateway_endpoint(std::span<const Summary> gateways, std::string_view gateway_id) {
  for (const Summary& g : gateways) {
    if (g.gateway_id != gateway_id) continue;
    if (auto e = normalize_endpoint(g.public_api_address)) return e;
    return normalize_endpoint(g.gateway_id);
  }
  return std::nullopt;
}

}  // namespace qorvane::client_common
