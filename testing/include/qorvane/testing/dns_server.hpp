#pragma once
// DNS messages for the name servers tests run, and a small one on loopback:
// UDP on 127.0.0.1 at a port of its own, answering each query as the test
// says (or not at all), on a thread of its own until it is dropped.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qorvane::testing {

inline constexpr std::uint16_t kDnsA = 1;
inline constexpr std::uint16_t kDnsAaaa = 28;

// The question of a DNS message: its name (the labels joined by dots), its
// type, and where the question section ends (after the class).
struct DnsQuestion {
  std::string name;
  std::uint16_t type = 0;
  std::size_t end = 0;
};

// Whether `message` is a DNS query of one question (QR clear, QDCOUNT 1).
bool is_dns_query(std::string_view message);

// The first question of a DNS message; none when the message is too short for
// a header and a question, or a label is longer than 63 bytes (a compressed
// name too) or runs past the end. Nothing past the message is read.
std::optional<DnsQuestion> dns_question(std::string_view message);

// The reply to `query`, given its question (from `dns_question`): the
// query's ID, RD bit and question section, marked an authoritative
// response with `rcode`, and one record of the question's type for each of
// `addresses` of that type's family (A: IPv4, AAAA: IPv6; other addresses and
// other types get none), living `ttl` seconds.
std::string dns_reply(std::string_view query, const DnsQuestion& question, int rcode,
                      const std::vector<std::string>& addresses, std::uint32_t ttl);

class LoopbackDnsServer {
 public:
  // The reply to a query (none: no answer); called on the server's thread.
  using Reply = std::function<std::optional<std::string>(std::string_view query)>;
  explicit LoopbackDnsServer(Reply reply);
  // Answers every name with `addresses` (A and AAAA records by family).
  static Reply answering(std::vector<std::string> addresses);
  ~LoopbackDnsServer();
  LoopbackDnsServer(const LoopbackDnsServer&) = delete;
  LoopbackDnsServer& operator=(const LoopbackDnsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT".
  std::string address() const;
  // The questions received so far ("NAME A", "NAME AAAA", ...), in order.
  std::vector<std::string> questions() const;

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
  Reply reply_;
  std::atomic<bool> done_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> questions_;  // guarded by mutex_
  std::thread thread_;
};

}  // namespace qorvane::testing
