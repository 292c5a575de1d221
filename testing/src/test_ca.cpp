/*
 * A throwaway certificate authority for tests, built on OpenSSL. The constructor makes a P-256 key
 * and a self-signed CA certificate. issue_server makes a fresh key and a server certificate for
 * given DNS names and IP addresses, signed with the CA's key. Both use new_cert for the common
 * fields and add_ext for extensions, and both return PEM text. Failures throw runtime_error with
 * the prefix "test CA: ".
 */
#include "qorvane/testing/test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace qorvane::testing {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test CA: ") + what); }

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) fail("key generation failed");
  return key;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both the issuer and the subject lets "hash" and "keyid:always" compute key identifiers
  // from their public keys.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) fail("bad extension");
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` with the subject `cn`, valid from an hour ago for a day.
X509* new_cert(EVP_PKEY* key, const std::string& cn) {
  X509* cert = X509_new();
  if (cert == nullptr) fail("X509_new");
  // Version numbers count from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the 128-bit serial positive when encoded.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // The data belongs to the BIO, so it is copied into the string before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

std::string key_to_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

void TestCa::KeyFree::operator()(evp_pkey_st* k) const noexcept { EVP_PKEY_free(k); }
void TestCa::CertFree::operator()(x509_st* c) const noexcept { X509_free(c); }

TestCa::TestCa(const std::string& common_name) : key_(new_key()) {
  X509* cert = new_cert(key_.get(), common_name);
  // cert_ takes ownership at once, so a throw from add_ext or from signing still frees the
  // certificate.
  cert_.reset(cert);
  // The issuer equals the subject, and the certificate is its own issuer for the extensions, which
  // makes it self-signed.
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  if (X509_sign(cert, key_.get(), EVP_sha256()) == 0) fail("signing the CA certificate failed");
  cert_pem_ = to_pem(cert);
}

TestCa::~TestCa() = default;
TestCa::TestCa(TestCa&&) noexcept = default;
TestCa& TestCa::operator=(TestCa&&) noexcept = default;

IssuedCert TestCa::issue_server(const std::vector<std::string>& dns_names,
                                const std::vector<std::string>& ip_addresses) const {
  std::unique_ptr<evp_pkey_st, KeyFree> key(new_key());
  // The common name is the first DNS name, else the first IP address, else "server".
  const std::string cn = dns_names.empty() ? (ip_addresses.empty() ? "server" : ip_addresses.front()) : dns_names.front();
  std::unique_ptr<x509_st, CertFree> cert(new_cert(key.get(), cn));
  X509* c = cert.get();
  X509_set_issuer_name(c, X509_get_subject_name(cert_.get()));
  add_ext(c, cert_.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c, cert_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment");
  add_ext(c, cert_.get(), NID_ext_key_usage, "serverAuth");
  add_ext(c, cert_.get(), NID_subject_key_identifier, "hash");
  // keyid:always takes the CA's subject key identifier, which the constructor added.
  add_ext(c, cert_.get(), NID_authority_key_identifier, "keyid:always");
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  // E.g. {"a.test"} and {"::1"} give "DNS:a.test,IP:::1"; when both lists are empty, no
  // alternative-name extension is added.
  for (const auto& ip : ip_addresses) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!san.empty()) add_ext(c, cert_.get(), NID_subject_alt_name, san);
  // Signed with the CA's key, not the new one; the returned private key PEM is unencrypted.
  if (X509_sign(c, key_.get(), EVP_sha256()) == 0) fail("signing a server certificate failed");
  return IssuedCert{to_pem(c), key_to_pem(key.get())};
}

}  // namespace qorvane::testing
