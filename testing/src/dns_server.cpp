/*
 * A small DNS responder for tests. Helpers recognise a query, parse its single question and build
 * a reply. A UDP server on a kernel-chosen loopback port runs them on a background thread. The
 * server logs each parsed question as "name TYPE" under a mutex and passes every datagram to a
 * caller-supplied Reply, sending back whatever that returns. answering() builds the usual Reply,
 * which answers A or AAAA questions from a fixed address list.
 */
#include "qorvane/testing/dns_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace qorvane::testing {

// A query needs the full 12-byte header plus at least one more byte, the response bit (0x80 of
// byte 2) clear, and a question count of exactly 1 in bytes 4 and 5.
bool is_dns_query(std::string_view message) {
  return message.size() > 12 && (static_cast<unsigned char>(message[2]) & 0x80) == 0 && message[4] == 0 &&
         message[5] == 1;
}

std::optional<DnsQuestion> dns_question(std::string_view message) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(message[at]); };
  DnsQuestion question;
  std::size_t at = 12;
  while (at < message.size() && byte(at) != 0) {
    const std::size_t label = byte(at);
    // The label and the length byte after it lie inside the message.
    if (label > 63 || at + 1 + label >= message.size()) return std::nullopt;
    if (!question.name.empty()) question.name += '.';
    question.name.append(message.substr(at + 1, label));
    at += 1 + label;
  }
  // The name's end, then type and class.
  if (at + 5 > message.size()) return std::nullopt;
  // With `at` on the name's zero byte, the type is big-endian at at+1, and the question, class
  // included, ends at at+5.
  question.type = static_cast<std::uint16_t>(byte(at + 1) << 8 | byte(at + 2));
  question.end = at + 5;
  return question;
}

std::string dns_reply(std::string_view query, const DnsQuestion& question, int rcode,
                      const std::vector<std::string>& addresses, std::uint32_t ttl) {
  // The reply reuses the query's header and question verbatim; a question end short of the header
  // yields an empty string.
  std::string reply(query.substr(0, question.end));
  if (reply.size() < 12) return {};
  // 0x84 sets the response and authoritative-answer bits; byte 3 then holds only the 4-bit rcode.
  reply[2] = static_cast<char>(0x84 | (static_cast<unsigned char>(query[2]) & 0x01));  // RD echoed
  reply[3] = static_cast<char>(rcode & 0x0F);
  for (std::size_t i = 6; i < 12; ++i) reply[i] = 0;
  const bool v4 = question.type == kDnsA;
  if (!v4 && question.type != kDnsAaaa) return reply;
  const std::size_t size = v4 ? 4 : 16;
  std::uint16_t count = 0;
  for (const auto& address : addresses) {
    unsigned char raw[16];
    // Addresses that do not parse in the question's family are skipped, so an IPv6 address adds
    // nothing to an A answer.
    if (::inet_pton(v4 ? AF_INET : AF_INET6, address.c_str(), raw) != 1) continue;
    // Each record points back to the name at offset 12, repeats the type with class 1, then gives
    // a big-endian TTL and the address length.
    const unsigned char record[] = {0xC0, 0x0C,  // the name of the question
                                    0, static_cast<unsigned char>(question.type), 0, 1,
                                    static_cast<unsigned char>(ttl >> 24), static_cast<unsigned char>(ttl >> 16),
                                    static_cast<unsigned char>(ttl >> 8), static_cast<unsigned char>(ttl),
                                    0, static_cast<unsigned char>(size)};
    reply.append(reinterpret_cast<const char*>(record), sizeof record);
    reply.append(reinterpret_cast<const char*>(raw), size);
    ++count;
  }
  // The answer count is written last, from the records actually added.
  reply[6] = static_cast<char>(count >> 8);
  reply[7] = static_cast<char>(count & 0xFF);
  return reply;
}

LoopbackDnsServer::Reply LoopbackDnsServer::answering(std::vector<std::string> addresses) {
  // Non-queries and unparsable questions give nullopt, so the server sends nothing; other queries
  // get rcode 0 and a 5-second TTL.
  return [addresses = std::move(addresses)](std::string_view query) -> std::optional<std::string> {
    const auto question = is_dns_query(query) ? dns_question(query) : std::nullopt;
    if (!question) return std::nullopt;
    return dns_reply(query, *question, 0, addresses, 5);
  };
}

LoopbackDnsServer::LoopbackDnsServer(Reply reply) : reply_(std::move(reply)) {
  socket_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      ::getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    if (socket_ >= 0) ::close(socket_);
    throw std::runtime_error("cannot bind a loopback DNS server");
  }
  port_ = ntohs(at.sin_port);
  thread_ = std::thread([this] {
    while (!done_) {
      pollfd p{socket_, POLLIN, 0};
      // The 50 ms poll timeout sets how often done_ is checked, so destruction can wait about that
      // long.
      if (::poll(&p, 1, 50) != 1) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(socket_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n <= 0) continue;
      const std::string_view query(buf, static_cast<std::size_t>(n));
      if (const auto question = is_dns_query(query) ? dns_question(query) : std::nullopt) {
        std::lock_guard lock(mutex_);
        questions_.push_back(question->name + (question->type == kDnsA      ? " A"
                                               : question->type == kDnsAaaa ? " AAAA"
                                                                            : " other"));
      }
      // Every datagram reaches the Reply, whether or not it parsed as a query.
      const auto out = reply_(query);
      if (out) ::sendto(socket_, out->data(), out->size(), 0, reinterpret_cast<const sockaddr*>(&from), from_len);
    }
  });
}

LoopbackDnsServer::~LoopbackDnsServer() {
  done_ = true;
  thread_.join();
  ::close(socket_);
}

std::string LoopbackDnsServer::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> LoopbackDnsServer::questions() const {
  std::lock_guard lock(mutex_);
  return questions_;
}

}  // namespace qorvane::testing
