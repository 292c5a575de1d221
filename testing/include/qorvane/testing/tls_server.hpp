#pragma once
// A TLS server on 127.0.0.1 for handshake tests: it accepts connections on a
// thread of its own, completes the handshake (offering ALPN "h2"), writes
// "ok" and closes. Counts the handshakes that succeeded. Making one sets
// SIGPIPE to be ignored in the test process.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

struct ssl_ctx_st;

namespace qorvane::testing {

struct IssuedCert;

// Makes a server context choose ALPN "h2" and refuse clients that do not offer it.
void select_h2_alpn(ssl_ctx_st* ctx);

// The lower-case hexadecimal SHA-256 digest of `text`.
std::string sha256_hex(std::string_view text);

class TlsTestServer {
 public:
  explicit TlsTestServer(const IssuedCert& cert);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }
  // The server name (SNI) the last completed handshake carried; empty when none.
  std::string last_server_name() const {
    std::lock_guard lock(mu_);
    return last_server_name_;
  }

 private:
  void run();
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  mutable std::mutex mu_;
  std::string last_server_name_;
  std::thread thread_;
};

// Connects to 127.0.0.1:`port` with a blocking socket; -1 on failure.
int connect_loopback(std::uint16_t port);

}  // namespace qorvane::testing
