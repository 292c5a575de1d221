#pragma once
// A TLS server on 127.0.0.1 for handshake tests: it accepts connections on a
// thread of its own, completes the handshake (offering ALPN "h2"), writes
// "ok" and closes. Counts the handshakes that succeeded.

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

namespace qorvane::testing {

struct IssuedCert;

class TlsTestServer {
 public:
  explicit TlsTestServer(const IssuedCert& cert);
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  int handshakes() const { return handshakes_.load(); }

 private:
  void run();
  void* ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

// Connects to 127.0.0.1:`port` with a blocking socket; -1 on failure.
int connect_loopback(std::uint16_t port);

}  // namespace qorvane::testing
