#include "api/address_book.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "qorvane/client_common/atomic_file.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::api {

namespace {

constexpr std::string_view kLog = "qorvane_clientd::api::address_book";
constexpr std::size_t kMaxHostLength = 253;

std::string addresses_text(const std::vector<vpn::IpAddress>& addresses) {
  std::string out;
  for (const auto& a : addresses) out += (out.empty() ? "" : ", ") + a.to_string();
  return out;
}

std::vector<vpn::IpAddress> without_repeats(const std::vector<vpn::IpAddress>& addresses) {
  std::vector<vpn::IpAddress> out;
  for (const auto& a : addresses) {
    if (out.size() == GatewayAddressBook::kMaxAddresses) break;
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

}  // namespace

std::string GatewayAddressBook::to_json(const Entries& hosts) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& [host, addresses] : hosts) {
    nlohmann::ordered_json texts = nlohmann::ordered_json::array();
    for (const auto& a : addresses) texts.push_back(a.to_string());
    list.push_back(nlohmann::ordered_json{{"host", host}, {"addresses", std::move(texts)}});
  }
  return nlohmann::ordered_json{{"hosts", std::move(list)}}.dump(2) + "\n";
}

common::Result<GatewayAddressBook::Entries> GatewayAddressBook::from_json(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::Error("not JSON");
  if (!doc.is_object() || !doc.contains("hosts") || !doc["hosts"].is_array()) return common::Error("no \"hosts\" list");
  const auto& list = doc["hosts"];
  if (list.size() > kMaxHosts) return common::Error("too many hosts");
  Entries out;
  for (const auto& entry : list) {
    if (!entry.is_object() || !entry.contains("host") || !entry["host"].is_string() || !entry.contains("addresses") ||
        !entry["addresses"].is_array()) {
      return common::Error("an entry without \"host\" and \"addresses\"");
    }
    const std::string host = entry["host"].get<std::string>();
    if (host.empty() || host.size() > kMaxHostLength) return common::Error("a host name of a bad length");
    if (entry["addresses"].empty() || entry["addresses"].size() > kMaxAddresses) {
      return common::Error(fmt::format("a bad number of addresses for {}", host));
    }
    std::vector<vpn::IpAddress> addresses;
    for (const auto& a : entry["addresses"]) {
      std::optional<vpn::IpAddress> ip = a.is_string() ? vpn::IpAddress::parse(a.get<std::string>()) : std::nullopt;
      if (!ip) return common::Error(fmt::format("an address of {} that is not an IP address", host));
      addresses.push_back(*ip);
    }
    auto same = [&](const auto& e) { return e.first == host; };
    if (std::find_if(out.begin(), out.end(), same) != out.end()) return common::Error(fmt::format("{} twice", host));
    out.emplace_back(host, without_repeats(addresses));
  }
  return out;
}

GatewayAddressBook::GatewayAddressBook(std::filesystem::path path, std::vector<std::string> pinned)
    : path_(std::move(path)), pinned_(std::move(pinned)) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec) {
    if (ec != std::errc::no_such_file_or_directory) {
      log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), ec.message());
    }
    return;
  }
  if (size > kMaxFileSize) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: the file is larger than {} bytes", path_.string(),
              kMaxFileSize);
    return;
  }
  auto text = client_common::read_utf8_file(path_);
  if (!text.ok()) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), text.error().message());
    return;
  }
  if (!text.value()) return;
  auto entries = from_json(*text.value());
  if (!entries.ok()) {
    log::warn(kLog, "Ignoring the kept gateway addresses in {}: {}", path_.string(), entries.error().message());
    return;
  }
  hosts_ = std::move(entries).value();
}

std::vector<vpn::IpAddress> GatewayAddressBook::kept(const std::string& host) const {
  std::lock_guard lock(mutex_);
  for (const auto& [name, addresses] : hosts_) {
    if (name == host) return addresses;
  }
  return {};
}

void GatewayAddressBook::record(const std::string& host, const std::vector<vpn::IpAddress>& addresses) {
  const std::vector<vpn::IpAddress> unique = without_repeats(addresses);
  if (unique.empty() || host.empty() || host.size() > kMaxHostLength) return;
  std::function<void()> observer;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& e) { return e.first == host; });
    if (it != hosts_.end() && it->second == unique) return;
    if (it != hosts_.end()) hosts_.erase(it);
    hosts_.emplace_back(host, unique);
    if (hosts_.size() > kMaxHosts) {
      auto unpinned = std::find_if(hosts_.begin(), hosts_.end(), [&](const auto& e) {
        return std::find(pinned_.begin(), pinned_.end(), e.first) == pinned_.end();
      });
      hosts_.erase(unpinned != hosts_.end() ? unpinned : hosts_.begin());
    }
    // Written under the lock: two changes never reach the file out of order.
    if (auto failed = client_common::replace_file_atomically(path_, to_json(hosts_), platform::FileAccess::Ordinary)) {
      log::warn(kLog, "Failed to keep the addresses of {} in {}: {}", host, path_.string(), failed->code.message());
    }
    observer = observer_;
  }
  log::info(kLog, "Gateway host {} resolved to {}; kept for lookups the kill switch blocks", host,
            addresses_text(unique));
  if (observer) observer();
}

void GatewayAddressBook::set_observer(std::function<void()> observer) {
  std::lock_guard lock(mutex_);
  observer_ = std::move(observer);
}

common::Result<std::vector<vpn::IpAddress>> GatewayAddressBook::resolve(
    const std::string& host, const std::function<common::Result<std::vector<vpn::IpAddress>>()>& lookup) {
  auto looked_up = lookup();
  if (looked_up.ok() && !looked_up->empty()) {
    record(host, looked_up.value());
    return looked_up;
  }
  const std::string why = looked_up.ok() ? std::string("no addresses") : looked_up.error().message();
  std::vector<vpn::IpAddress> addresses = kept(host);
  if (addresses.empty()) {
    common::Error error = looked_up.ok() ? common::Error(why) : std::move(looked_up).error();
    return std::move(error).context(fmt::format("no addresses of {} are kept from an earlier lookup", host));
  }
  log::warn(kLog, "Looking up {} failed ({}); using the addresses kept from the last successful lookup: {}", host, why,
            addresses_text(addresses));
  return addresses;
}

}  // namespace qorvane::clientd::api
