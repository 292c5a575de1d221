#pragma once
// A stand-in of the provider's five remote services (authentication with the
// proof-of-work exchange, discovery, gateway, profile, subscription) on our
// own gRPC server, over TLS with a CA made at start, on a loopback port.
// Runs on a thread of its own. For tests and the demo.
//
//   ProviderOptions opts;
//   opts.ca_dir = tmp.path();                 // writes ca.pem there
//   TestProvider provider(std::move(opts));
//   config.ca_path = provider.ca_path();
//   config.addresses = {provider.address()};  // "https://127.0.0.1:<port>"
//
// Tests script statuses, delays and dropped connections per method and read
// back what each call carried (method, metadata, whether it came over TLS).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/metadata.hpp"
#include "qorvane/rpc/status.hpp"

namespace qorvane::testing {

struct ProviderUser {
  std::string username;
  std::string password;
  std::string email;
  std::string display_name;
  bool has_subscription = true;
};

struct ProviderServer {
  std::string gateway_id;
  std::string region;
  std::uint32_t capacity = 100;
  std::string status = "online";
  // Empty: the provider's own address (so a chosen server is reachable).
  std::string public_api_address;
};

// What a Login exchange answers, to test how clients handle odd replies.
enum class LoginQuirk {
  None,
  EmptyFirstReply,         // first reply without result
  TokensOnFirstReply,      // first reply carries tokens
  ChallengeWithoutPow,     // first reply: challenge without a proof-of-work part
  EmptySecondReply,        // second reply without result
  ChallengeAfterPow,       // second reply carries another challenge
};

// A real WireGuard gateway beside the provider (namespace tests, `scripts/demo tunnel`):
// ConnectVpn adds the caller's public key as the peer of `assigned` on the
// gateway's interface (with the `wg` tool) and answers with the gateway's
// key and endpoint.
struct RealGateway {
  std::string interface_name;
  std::array<std::uint8_t, 4> assigned{10, 66, 77, 5};
  std::string endpoint_address;
  std::uint32_t endpoint_port = 51820;
};

// Admits `client_public_key` (32 bytes) on the gateway; its public key (32 bytes) or why not.
common::Result<std::vector<std::uint8_t>, std::string> admit_peer(const RealGateway& gateway,
                                                                   const std::vector<std::uint8_t>& client_public_key);

struct ProviderOptions {
  std::string listen_host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  bool tls = true;
  // Names the server certificate is issued for.
  std::vector<std::string> cert_dns_names = {"localhost"};
  std::vector<std::string> cert_ip_addresses = {"127.0.0.1", "::1"};
  // Folder where ca.pem is written; empty: not written (ca_pem() still has it).
  std::filesystem::path ca_dir;
  // The demo account: a user name with an at sign, so that the command-line
  // client asks for its password as it does for a person's e-mail address.
  std::vector<ProviderUser> users = {{"demo@example.net", "demo-password", "demo@example.net", "Demo User", true}};
  std::vector<ProviderServer> servers = {
      {"de-fra-1", "eu-west", 35, "online", ""},
      {"nl-ams-1", "eu-west", 62, "online", ""},
      {"us-nyc-1", "us-east", 88, "online", ""},
  };
  std::optional<RealGateway> real_gateway;
  std::uint32_t pow_difficulty = 3;
  std::chrono::seconds access_lifetime{3600};
  std::chrono::seconds refresh_lifetime{30 * 24 * 3600};
  // Added to every answer (a provider far away); scripted delays come on top.
  std::chrono::milliseconds latency{0};
  // How long a client has for its TLS handshake before its connection is closed.
  std::chrono::seconds handshake_limit{3};
};

// A scripted answer of one method: applies to its next `times` calls
// (negative: every call), in the order they were added.
struct Script {
  std::optional<rpc::Status> status;  // answer with this status
  std::chrono::milliseconds delay{0};  // wait before answering
  bool drop_connection = false;        // close the caller's connection instead of answering
  int times = 1;
  // Told when the call arrives, before anything else of the script.
  std::function<void()> arrived = nullptr;
  // The call is held until this answers true (asked every 20 ms), then the
  // rest of the script runs (a delay, a status, else the normal answer).
  std::function<bool()> hold = nullptr;
};

struct ReceivedCall {
  std::string path;  // "/qorvane.auth.v1.AuthService/Login"
  rpc::Metadata metadata;
  bool tls = false;
};

class TestProvider {
 public:
  explicit TestProvider(ProviderOptions options = {});
  ~TestProvider();
  TestProvider(const TestProvider&) = delete;
  TestProvider& operator=(const TestProvider&) = delete;

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>" ("http://..." without TLS).
  std::string address() const;
  // The same port under another host text, e.g. "https://localhost:<port>".
  std::string address_as(std::string_view host) const;
  const std::string& ca_pem() const;
  // ca_dir/ca.pem (empty when no folder was given).
  std::filesystem::path ca_path() const;

  // `method`: the method name ("Login", "Refresh", "ListGateways",
  // "ConnectVpn", "GetMyIp", "GetProfile", "GetActiveSubscription").
  void script(const std::string& method, Script script);
  void clear_scripts();
  void set_login_quirk(LoginQuirk quirk);
  void set_refresh_without_tokens(bool on);
  void set_pow_difficulty(std::uint32_t difficulty);
  void set_token_lifetimes(std::chrono::seconds access, std::chrono::seconds refresh);
  // Makes every issued token of `username` invalid (refresh answers UNAUTHENTICATED).
  void revoke_tokens();

  // Tokens as a sign-in would issue them (to seed a token file).
  struct IssuedTokens {
    std::string access_token;
    std::string refresh_token;
    std::int64_t access_expires_at = 0;
    std::int64_t refresh_expires_at = 0;
  };
  IssuedTokens issue_tokens(const std::string& username, std::int64_t access_expires_at,
                            std::int64_t refresh_expires_at);

  std::vector<ReceivedCall> received() const;
  // Calls of `method` received so far (scripted ones included).
  int calls(const std::string& method) const;
  // Connections accepted so far (TLS handshakes completed, for TLS).
  int connections() const;

  void stop();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace qorvane::testing
