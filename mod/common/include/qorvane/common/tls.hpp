#pragma once
// TLS trust for the connections to the provider's services: exactly the
// certificates of one CA file, nothing from the system store.
//
//   auto config = build_tls_config(ca_path);          // read for every connection
//   auto ctx = make_client_context(*config, host);    // trust, ALPN "h2", TLS 1.2+, host check
//   prepare_client_ssl(ssl, host);                    // SNI for host names, none for IP literals
//
// tls_asio.hpp wraps the context for boost::asio::ssl::stream.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qorvane/common/error.hpp"

struct ssl_ctx_st;
struct ssl_st;

namespace qorvane::common {

// A client TLS configuration: the CA certificates to trust (one entry: the
// complete bytes of the CA file, as PEM text), no other roots, no client
// certificate, the connected host as the name to verify.
struct ClientTlsConfig {
  std::vector<std::string> ca_certificates;
};

// Reads the CA file (debug line "Loading CA certificate from {}" first).
// Nothing is parsed here. Failure: "Failed to read CA certificate" with the
// system error as its cause.
Result<ClientTlsConfig> build_tls_config(const std::filesystem::path& ca_path);

struct SslCtxDeleter {
  void operator()(ssl_ctx_st* ctx) const noexcept;
};
using SslCtxPtr = std::unique_ptr<ssl_ctx_st, SslCtxDeleter>;

// The TLS client context of one connection to `host` (a host name or an IP
// literal, IPv6 with or without brackets): every CERTIFICATE block of the
// configuration becomes a trust anchor (other blocks are ignored; a file
// without any trusts nothing), the server's chain must end at one of them and
// name `host` (as a DNS name, or as an IP address for IP literals), ALPN
// offers "h2", TLS 1.2 at least. Malformed PEM text or a certificate block
// that holds no usable certificate fails the set-up.
Result<SslCtxPtr> make_client_context(const ClientTlsConfig& config, std::string_view host);

// Per-connection settings of an SSL object made from that context: the
// server name (SNI) for host names, none for IP literals, and the name or
// address to verify.
Status prepare_client_ssl(ssl_st* ssl, std::string_view host);

// True for an IPv4 or IPv6 literal (IPv6 with or without brackets).
bool is_ip_literal(std::string_view host);

}  // namespace qorvane::common
