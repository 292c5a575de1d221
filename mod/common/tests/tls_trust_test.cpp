#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "qorvane/common/crypto.hpp"
#include "qorvane/common/log.hpp"
#include "qorvane/common/tls.hpp"
#include "qorvane/common/tls_asio.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "qorvane/testing/test_ca.hpp"
#include "qorvane/testing/tls_server.hpp"

namespace qorvane::common {
namespace {

using testing::IssuedCert;
using testing::TempDir;
using testing::TestCa;
using testing::TlsTestServer;

struct Outcome {
  bool ok = false;
  std::string alpn;
};

// One blocking client handshake to the loopback server, verifying `host`.
Outcome handshake(const ClientTlsConfig& config, const std::string& host, std::uint16_t port) {
  Outcome out;
  auto ctx = make_client_context(config, host);
  if (!ctx) return out;
  const int fd = testing::connect_loopback(port);
  if (fd < 0) return out;
  SSL* ssl = SSL_new(ctx->get());
  if (prepare_client_ssl(ssl, host) && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1) {
    char buf[2];
    out.ok = SSL_read(ssl, buf, 2) == 2;  // the server's "ok" after the handshake
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(ssl, &proto, &len);
    out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  }
  SSL_free(ssl);
  ::close(fd);
  ERR_clear_error();
  return out;
}

class TlsTrustTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_crypto_provider();
    ca_ = new TestCa("Trust Test CA");
    other_ca_ = new TestCa("Other CA");
    server_cert_ = new IssuedCert(ca_->issue_server({"gw.test"}, {"127.0.0.1"}));
    name_only_cert_ = new IssuedCert(ca_->issue_server({"gw.test"}));
    // No subject alternative name: the subject's common name is "server".
    common_name_only_cert_ = new IssuedCert(ca_->issue_server({}));
  }
  static void TearDownTestSuite() {
    delete ca_;
    delete other_ca_;
    delete server_cert_;
    delete name_only_cert_;
    delete common_name_only_cert_;
  }

  ClientTlsConfig config_from(const std::string& ca_text) {
    auto config = build_tls_config(dir.write("ca.pem", ca_text));
    EXPECT_TRUE(config);
    return config ? *config : ClientTlsConfig{};
  }

  static TestCa* ca_;
  static TestCa* other_ca_;
  static IssuedCert* server_cert_;
  static IssuedCert* name_only_cert_;
  static IssuedCert* common_name_only_cert_;
  TempDir dir;
};

TestCa* TlsTrustTest::ca_ = nullptr;
TestCa* TlsTrustTest::other_ca_ = nullptr;
IssuedCert* TlsTrustTest::server_cert_ = nullptr;
IssuedCert* TlsTrustTest::name_only_cert_ = nullptr;
IssuedCert* TlsTrustTest::common_name_only_cert_ = nullptr;

TEST_F(TlsTrustTest, HandshakeOutcomes) {
  TlsTestServer server(*server_cert_);
  TlsTestServer name_only(*name_only_cert_);
  TlsTestServer common_name_only(*common_name_only_cert_);
  const std::string key_block =
      "-----BEGIN PRIVATE KEY-----\n" + server_cert_->key_pem.substr(server_cert_->key_pem.find('\n') + 1);
  struct Case {
    const char* what;
    std::string ca_text;
    std::string host;
    const TlsTestServer* target;
    bool ok;
  };
  const Case cases[] = {
      {"right CA", ca_->cert_pem(), "gw.test", &server, true},
      {"wrong CA", other_ca_->cert_pem(), "gw.test", &server, false},
      {"wrong host name", ca_->cert_pem(), "other.test", &server, false},
      {"IP literal with an IP SAN", ca_->cert_pem(), "127.0.0.1", &server, true},
      {"IP literal without an IP SAN", ca_->cert_pem(), "127.0.0.1", &name_only, false},
      {"host only in the common name", ca_->cert_pem(), "server", &common_name_only, false},
      {"two CAs, ours second", other_ca_->cert_pem() + ca_->cert_pem(), "gw.test", &server, true},
      {"two CAs, ours first", ca_->cert_pem() + other_ca_->cert_pem(), "gw.test", &server, true},
      {"other blocks and text ignored", "comment\n" + key_block + ca_->cert_pem(), "gw.test", &server, true},
      {"empty CA file", "", "gw.test", &server, false},
      {"no certificate block", "just text\n", "gw.test", &server, false},
  };
  for (const Case& c : cases) {
    const Outcome out = handshake(config_from(c.ca_text), c.host, c.target->port());
    EXPECT_EQ(out.ok, c.ok) << c.what;
    if (out.ok) {
      EXPECT_EQ(out.alpn, "h2") << c.what;
    }
  }
}

TEST_F(TlsTrustTest, ServerNameSentForNamesOnly) {
  TlsTestServer server(*server_cert_);
  ASSERT_TRUE(handshake(config_from(ca_->cert_pem()), "gw.test", server.port()).ok);
  EXPECT_EQ(server.last_server_name(), "gw.test");
  ASSERT_TRUE(handshake(config_from(ca_->cert_pem()), "127.0.0.1", server.port()).ok);
  EXPECT_EQ(server.last_server_name(), "");
}

TEST_F(TlsTrustTest, MalformedPemFailsTheSetUp) {
  const std::string pem = ca_->cert_pem();
  const std::string bad_base64 = "-----BEGIN CERTIFICATE-----\n!!!!not base64!!!!\n-----END CERTIFICATE-----\n";
  const std::string not_a_cert = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  const std::string no_end = pem.substr(0, pem.find("-----END"));
  for (const std::string& text : {bad_base64, not_a_cert, pem + no_end}) {
    auto config = config_from(text);
    auto ctx = make_client_context(config, "gw.test");
    EXPECT_FALSE(ctx) << text;
  }
}

TEST_F(TlsTrustTest, DerFileTrustsNothing) {
  BIO* in = BIO_new_mem_buf(ca_->cert_pem().data(), static_cast<int>(ca_->cert_pem().size()));
  X509* x = PEM_read_bio_X509(in, nullptr, nullptr, nullptr);
  unsigned char* der = nullptr;
  const int len = i2d_X509(x, &der);
  const std::string der_text(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  X509_free(x);
  BIO_free(in);

  TlsTestServer server(*server_cert_);
  const ClientTlsConfig config = config_from(der_text);
  ASSERT_TRUE(make_client_context(config, "gw.test"));
  EXPECT_FALSE(handshake(config, "gw.test", server.port()).ok);
}

TEST_F(TlsTrustTest, ConfigHoldsTheWholeFileAndIsReadAfresh) {
  const std::string text = ca_->cert_pem() + "trailing text\n";
  auto config = build_tls_config(dir.write("ca.pem", text));
  ASSERT_TRUE(config);
  ASSERT_EQ(config->ca_certificates.size(), 1U);
  EXPECT_EQ(config->ca_certificates[0], text);
  dir.write("ca.pem", other_ca_->cert_pem());
  EXPECT_EQ(build_tls_config(dir / "ca.pem")->ca_certificates[0], other_ca_->cert_pem());
}

TEST_F(TlsTrustTest, UnreadableCaFile) {
  auto missing = build_tls_config(dir / "missing.pem");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read CA certificate");
  ASSERT_NE(missing.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*missing.error().find<std::error_code>(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(missing.error().chain().size(), 2U);

  auto folder = build_tls_config(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Failed to read CA certificate");
}

// The debug line names the file before the read fails. Runs in a child,
// which may install the process logger.
TEST_F(TlsTrustTest, LogsTheFileBeforeReadingIt) {
  const auto missing = dir / "missing.pem";
  const auto err_file = dir / "stderr.txt";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const int fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDERR_FILENO);
    ::setenv("QORVANE_LOG", "warn,common::tls=debug", 1);
    log::init_logging("clientd");
    ::_exit(build_tls_config(missing) ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string err = testing::read_file(err_file);
  const auto line = err.find("Loading CA certificate from " + missing.string());
  ASSERT_NE(line, std::string::npos) << err;
  EXPECT_NE(err.find("DEBUG"), std::string::npos) << err;
  EXPECT_NE(err.find("common::tls"), std::string::npos) << err;
}

TEST_F(TlsTrustTest, AsioStreamHandshake) {
  TlsTestServer server(*server_cert_);
  auto ctx = make_asio_client_context(config_from(ca_->cert_pem()), "gw.test");
  ASSERT_TRUE(ctx);
  boost::asio::io_context io;
  boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream(io, *ctx);
  ASSERT_TRUE(prepare_client_ssl(stream.native_handle(), "gw.test"));
  stream.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
  boost::system::error_code ec;
  stream.handshake(boost::asio::ssl::stream_base::client, ec);
  EXPECT_FALSE(ec) << ec.message();
}

TEST(CryptoProvider, SecondCallIsANoOp) {
  install_crypto_provider();
  install_crypto_provider();
  SUCCEED();
}

TEST(TlsHost, IpLiterals) {
  EXPECT_TRUE(is_ip_literal("127.0.0.1"));
  EXPECT_TRUE(is_ip_literal("::1"));
  EXPECT_TRUE(is_ip_literal("[2001:db8::1]"));
  EXPECT_FALSE(is_ip_literal("gw.test"));
  EXPECT_FALSE(is_ip_literal("1.2.3"));
  EXPECT_FALSE(is_ip_literal(""));
}

}  // namespace
}  // namespace qorvane::common
