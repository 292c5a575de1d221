#include "support/provider_fixture.hpp"

#include <stdexcept>

namespace qorvane::clientd::test {

client_common::GatewayAddress address(std::string text) {
  auto parsed = client_common::GatewayAddress::parse(std::move(text));
  if (!parsed.ok()) throw std::invalid_argument(parsed.error().message());
  return std::move(parsed).value();
}

std::vector<client_common::GatewayAddress> addresses(const std::vector<std::string>& texts) {
  std::vector<client_common::GatewayAddress> out;
  for (const auto& t : texts) out.push_back(address(t));
  return out;
}

app::GatewayClientConfig gateway_settings(std::vector<std::string> texts, std::filesystem::path ca_path) {
  app::GatewayClientConfig s;
  s.addresses = addresses(texts);
  s.ca_path = std::move(ca_path);
  s.connect_timeout = std::chrono::seconds(10);
  s.request_timeout = std::chrono::seconds(20);
  s.tcp_keepalive = std::chrono::seconds(30);
  s.http2_keep_alive_interval = std::chrono::seconds(30);
  s.keep_alive_timeout = std::chrono::seconds(10);
  return s;
}

testing::ProviderOptions provider_options(const testing::TempDir& dir) {
  testing::ProviderOptions o;
  o.ca_dir = dir.path() / "provider";
  o.pow_difficulty = 2;
  return o;
}

ProviderEnv::ProviderEnv(testing::ProviderOptions options) {
  // dir is declared before provider and settings, so it already exists when this body runs.
  if (options.ca_dir.empty()) options.ca_dir = dir.path() / "provider";
  provider = std::make_unique<testing::TestProvider>(std::move(options));
  settings = gateway_settings({provider->address()}, provider->ca_path());
}

}  // namespace qorvane::clientd::test
