#pragma once
// The process-wide set-up of the cryptographic library behind TLS.

namespace qorvane::common {

// Initialises the TLS library and its default provider (default cipher
// suites, key-exchange groups and signature algorithms) for the process.
// Only the first call does anything; a call that arrives while the first is
// still running waits for it. A failure ends the process with a fatal
// diagnostic: nothing TLS-related could work without it. Every TLS context
// is made after it (make_client_context calls it), so a process that never
// makes a TLS connection never pays for it.
void install_crypto_provider();

}  // namespace qorvane::common
