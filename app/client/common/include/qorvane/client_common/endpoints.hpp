#pragma once
// Gateway API addresses as people write them (configuration, the provider's
// gateway list, a connect request) turned into endpoint texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace qorvane::client_common
