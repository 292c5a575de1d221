/*
 * Loads OpenSSL's SSL and crypto error strings once per process and checks that the default
 * provider is available. On failure it prints the first queued OpenSSL error, or "unknown error",
 * to stderr and aborts.
 */
#include "qorvane/common/crypto.hpp"

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace qorvane::common {

void install_crypto_provider() {
  static std::once_flag once;
  std::call_once(once, [] {
    const bool ok = OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1 &&
                    OSSL_PROVIDER_available(nullptr, "default") == 1;
    if (!ok) {
      unsigned long code = ERR_get_error();
      char reason[256] = "unknown error";
      if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
      std::fprintf(stderr, "fatal: failed to install the TLS crypto provider: %s\n", reason);
      std::abort();
    }
  });
}

}  // namespace qorvane::common
