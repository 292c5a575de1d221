#pragma once
// A certificate authority made at run time for tests: nothing is committed,
// nothing expires between runs. Keys are ECDSA P-256.

#include <memory>
#include <string>
#include <vector>

struct evp_pkey_st;
struct x509_st;

namespace qorvane::testing {

struct IssuedCert {
  std::string cert_pem;  // the leaf certificate
  std::string key_pem;   // its private key (PKCS#8)
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name = "Qorvane Test CA");
  ~TestCa();
  TestCa(TestCa&&) noexcept;
  TestCa& operator=(TestCa&&) noexcept;

  // The CA certificate as PEM text.
  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate signed by this CA, valid for the given DNS names and
  // IP addresses (subject alternative names), usable for TLS server auth.
  IssuedCert issue_server(const std::vector<std::string>& dns_names,
                          const std::vector<std::string>& ip_addresses = {}) const;

 private:
  struct KeyFree {
    void operator()(evp_pkey_st* k) const noexcept;
  };
  struct CertFree {
    void operator()(x509_st* c) const noexcept;
  };
  std::unique_ptr<evp_pkey_st, KeyFree> key_;
  std::unique_ptr<x509_st, CertFree> cert_;
  std::string cert_pem_;
};

}  // namespace qorvane::testing
