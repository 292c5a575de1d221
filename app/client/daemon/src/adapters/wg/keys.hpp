#pragma once
// X25519 keys (32 bytes each) and their Base64 text.

#include <optional>
#include <string>
#include <string_view>

#include "adapters/wg/wireguard_adapter.hpp"

namespace qorvane::clientd::adapters::wg {

// 32 bytes from the system's secure random generator.
Bytes generate_private_key();
// The X25519 product of `private_key` (32 bytes) with the base point; empty for a key of another length.
Bytes derive_public_key(const Bytes& private_key);
// A fresh key pair: a private key drawn as above and its public key.
KeyPair new_keypair();
// Standard Base64 with padding (44 characters for 32 bytes).
std::string to_base64(const Bytes& bytes);
// Standard Base64 with padding; none for anything else.
std::optional<Bytes> from_base64(std::string_view text);

}  // namespace qorvane::clientd::adapters::wg
