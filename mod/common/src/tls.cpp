/*
 * Builds OpenSSL client contexts that trust only configured PEM CA certificates and check the
 * server's name or IP address. build_tls_config reads the CA file into a ClientTlsConfig.
 * make_client_context then loads every certificate block into the context's store, sets TLS 1.2 as
 * the minimum, sets the peer checks and offers h2 through ALPN. prepare_client_ssl sets the
 * expected peer again on each SSL and adds SNI for host names. Helpers turn errno and the OpenSSL
 * error queue into Error values.
 */
#include "qorvane/common/tls.hpp"

#include "qorvane/common/crypto.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "qorvane/common/log.hpp"

namespace qorvane::common {

namespace {

constexpr std::string_view kLog = "common::tls";

Error system_error(std::error_code ec) { return Error::with_payload(ec, ec.message()); }

// The message of the newest OpenSSL error (the queue is cleared).
std::string openssl_reason() {
  unsigned long code = ERR_peek_last_error();
  std::string out = "unknown error";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    out = buf;
  }
  ERR_clear_error();
  return out;
}

Error openssl_error(std::string_view what) { return Error(std::string(what) + ": " + openssl_reason()); }

// Retries open and read on EINTR. Any other failure closes the fd and returns errno as an Error.
// O_CLOEXEC keeps the descriptor out of child processes.
Result<std::string> read_whole_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return system_error({errno, std::system_category()});
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is captured before close, which may overwrite it.
      const std::error_code ec(errno, std::system_category());
      ::close(fd);
      return system_error(ec);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

struct BioFree {
  void operator()(BIO* b) const noexcept { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const noexcept { X509_free(x); }
};

// Adds every certificate block of `pem` to `store`. Blocks of other kinds are
// skipped; text outside blocks is ignored.
Status add_pem_certificates(X509_STORE* store, const std::string& pem) {
  // The memory BIO reads pem in place, so pem must outlive bio.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return openssl_error("Failed to read CA certificates");
  // Stale errors are cleared so that the end-of-input check below sees only errors from this loop.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      const unsigned long err = ERR_peek_last_error();
      // After the last block, PEM_read_bio fails with PEM_R_NO_START_LINE, which means the text
      // has ended, so the loop ends with success. An empty pem also succeeds and adds nothing.
      if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};  // no further block
      }
      return openssl_error("Invalid PEM text in CA certificate file");
    }
    const std::string_view label = name;
    // A default Status is success, so blocks with other labels are skipped without error.
    Status added;
    if (label == "CERTIFICATE" || label == "X509 CERTIFICATE" || label == "TRUSTED CERTIFICATE") {
      const unsigned char* p = data;
      std::unique_ptr<X509, X509Free> cert(label == "TRUSTED CERTIFICATE" ? d2i_X509_AUX(nullptr, &p, len)
                                                                          : d2i_X509(nullptr, &p, len));
      // p != data + len rejects a block that has bytes left over after the DER certificate.
      if (!cert || p != data + len) {
        added = openssl_error("Invalid certificate in CA certificate file");
      } else if (X509_STORE_add_cert(store, cert.get()) != 1) {
        added = openssl_error("Failed to trust CA certificate");
      }
    }
    // All three buffers are freed on every path after a successful read, before any error is
    // returned.
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!added) return added;
  }
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

// Sets the name or address the server's certificate must carry.
Status set_expected_peer(X509_VERIFY_PARAM* param, std::string_view host) {
  const std::string bare(strip_brackets(host));
  // For IP literals any host name is cleared and matching is done by address instead.
  if (is_ip_literal(bare)) {
    X509_VERIFY_PARAM_set1_host(param, nullptr, 0);
    if (X509_VERIFY_PARAM_set1_ip_asc(param, bare.c_str()) != 1) return openssl_error("Invalid IP address");
    return {};
  }
  // Empty names and names with an embedded NUL are refused before they reach OpenSSL.
  if (bare.empty() || bare.find('\0') != std::string::npos) return Error("Invalid server name");
  // Names are taken from the subject alternative names only: a certificate
  // whose only name is its subject's common name names no host.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  if (X509_VERIFY_PARAM_set1_host(param, bare.data(), bare.size()) != 1) return openssl_error("Invalid server name");
  return {};
}

}  // namespace

bool is_ip_literal(std::string_view host) {
  const std::string bare(strip_brackets(host));
  unsigned char buf[sizeof(in6_addr)];
  // buf is sized for the larger IPv6 form. Brackets are stripped first, so "[::1]" counts as a
  // literal.
  return ::inet_pton(AF_INET, bare.c_str(), buf) == 1 || ::inet_pton(AF_INET6, bare.c_str(), buf) == 1;
}

Result<ClientTlsConfig> build_tls_config(const std::filesystem::path& ca_path) {
  log::debug(kLog, "Loading CA certificate from {}", ca_path.string());
  auto bytes = read_whole_file(ca_path);
  if (!bytes) return std::move(bytes).error().context("Failed to read CA certificate");
  ClientTlsConfig config;
  // The whole file goes in as one PEM text, which may hold several certificates.
  config.ca_certificates.push_back(std::move(bytes).value());
  return config;
}

void SslCtxDeleter::operator()(ssl_ctx_st* ctx) const noexcept { SSL_CTX_free(ctx); }

Result<SslCtxPtr> make_client_context(const ClientTlsConfig& config, std::string_view host) {
  install_crypto_provider();
  ERR_clear_error();
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return openssl_error("Failed to create TLS context");
  SSL_CTX* c = ctx.get();

  if (SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION) != 1) return openssl_error("Failed to set TLS version");

  // Trust exactly the configured certificates: a fresh store, no default
  // paths. Every one of them is an anchor, also one that is not self-signed.
  X509_STORE* store = SSL_CTX_get_cert_store(c);
  for (const std::string& pem : config.ca_certificates) {
    if (auto s = add_pem_certificates(store, pem); !s) return std::move(s).error();
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(c);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  if (auto s = set_expected_peer(param, host); !s) return std::move(s).error();
  // Without SSL_VERIFY_PEER, a failed verification would not abort the handshake.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);

  // ALPN wire format is a length byte followed by the protocol name, here the 2-byte "h2".
  static constexpr unsigned char kAlpn[] = {2, 'h', '2'};
  // Unlike the other calls here, SSL_CTX_set_alpn_protos returns 0 on success.
  if (SSL_CTX_set_alpn_protos(c, kAlpn, sizeof kAlpn) != 0) return openssl_error("Failed to set ALPN");
  return ctx;
}

// Sets SNI only for host names, since IP literals get none. It then sets the expected peer on this
// SSL's own verify parameters.
Status prepare_client_ssl(ssl_st* ssl, std::string_view host) {
  ERR_clear_error();
  const std::string bare(strip_brackets(host));
  if (!is_ip_literal(bare)) {
    if (bare.empty() || bare.find('\0') != std::string::npos) return Error("Invalid server name");
    if (SSL_set_tlsext_host_name(ssl, bare.c_str()) != 1) return openssl_error("Failed to set server name");
  }
  return set_expected_peer(SSL_get0_param(ssl), bare);
}

}  // namespace qorvane::common
