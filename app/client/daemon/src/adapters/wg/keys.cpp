/*
 * Makes X25519 keys with OpenSSL and converts them to and from Base64 text. Private keys come from
 * RAND_priv_bytes, and public keys come from loading the private key as a raw X25519 key; the
 * Base64 helpers size their buffers from the ratio of three bytes to four characters.
 */
#include "adapters/wg/keys.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <stdexcept>

namespace qorvane::clientd::adapters::wg {

Bytes generate_private_key() {
  Bytes key(32);
  // The system generator failing leaves no safe way to go on.
  if (RAND_priv_bytes(key.data(), static_cast<int>(key.size())) != 1) std::abort();
  return key;
}

Bytes derive_public_key(const Bytes& private_key) {
  // A wrong length or any OpenSSL failure below gives an empty result, not an error.
  if (private_key.size() != 32) return {};
  EVP_PKEY* pkey = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size());
  if (pkey == nullptr) return {};
  Bytes pub(32);
  std::size_t len = pub.size();
  const bool ok = EVP_PKEY_get_raw_public_key(pkey, pub.data(), &len) == 1 && len == 32;
  EVP_PKEY_free(pkey);
  if (!ok) return {};
  return pub;
}

std::string to_base64(const Bytes& bytes) {
  // Four characters for each started group of three bytes: 32 bytes give 4 * 11 = 44.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::optional<Bytes> from_base64(std::string_view text) {
  // Text of the wrong length, or with any character outside the standard alphabet, is refused
  // before decoding.
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '/' || c == '=';
    if (!ok) return std::nullopt;
  }
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  std::size_t len = static_cast<std::size_t>(n);
  // EVP_DecodeBlock keeps the bytes of the padding; drop them.
  if (!text.empty() && text.back() == '=') --len;
  // For a 32-byte key the text is 44 characters ending in one '=': the decoder returns 33 bytes,
  // the check above drops one, this one drops none, and 32 remain.
  if (text.size() >= 2 && text[text.size() - 2] == '=') --len;
  out.resize(len);
  return out;
}

KeyPair new_keypair() {
  KeyPair pair;
  pair.private_key = generate_private_key();
  pair.public_key = derive_public_key(pair.private_key);
  return pair;
}

}  // namespace qorvane::clientd::adapters::wg
