#pragma once
// Network namespaces for the tests that put the Linux backend to work: a
// namespace per role, veth links, commands and code run inside one, and
// servers that answer there. Everything made here is removed by the
// destructors, and namespaces left by an earlier run that was killed are
// removed by the next one. Only addresses inside these namespaces (or
// loopback) are ever targets; nothing touches the root namespace's network.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qorvane/testing/dns_server.hpp"

namespace qorvane::clientd::netns_test {

// Why the namespace tests cannot run here, or empty when they can.
std::string unavailable_reason();

// Runs a program (no shell) and waits for it; returns its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string* output = nullptr);
// As `run`, failing the test with the command and its output when it fails.
void must(const std::vector<std::string>& argv);

// A namespace "qvl<pid>-<role>", removed with everything in it, processes
// still inside it included (ended with SIGTERM, then SIGKILL).
class Namespace {
 public:
  explicit Namespace(const std::string& role);
  ~Namespace();
  Namespace(const Namespace&) = delete;
  Namespace& operator=(const Namespace&) = delete;
  const std::string& name() const { return name_; }
  // `ip netns exec <name>` followed by the command.
  void must(std::vector<std::string> argv) const;
  int run(std::vector<std::string> argv, std::string* output = nullptr) const;

 private:
  std::string name_;
};

// Removes the namespaces of earlier runs whose process is gone.
void sweep_stale_namespaces();

// A suite of namespace tests: what earlier runs left is swept once, and every
// test is skipped with the reason when namespaces cannot be made here. A
// derived SetUp calls this one first and returns when the test is skipped.
class NamespaceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;

 private:
  static inline std::string* reason_ = nullptr;
};

// The processes inside the namespace; with `comm`, only those of that command name.
std::vector<pid_t> processes_in(const Namespace& ns, std::string_view comm = {});

// Waits up to `limit` until `condition` holds; whether it did.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

// Whether a tunnel process serves the control socket of `interface` in the
// namespace: a listening socket at its path in the namespace's socket table.
// Read instead of asking `wg` while the process starts: `wg` removes a
// socket whose connect is refused, which one bound and not yet listening is,
// and the process then fails ("Failed to listen on uapi socket").
bool tunnel_socket_listening(const Namespace& ns, const std::string& interface);

// Packets counted by an nftables named counter in the namespace (`table`:
// "inet qvobs"); ~0 when it cannot be read.
std::uint64_t counter_packets(const Namespace& ns, const std::string& table, const std::string& counter);

// A UDP socket bound to address:port (0: any port), and to `device` when one
// is named; -1 when it cannot be made. For code run inside a namespace.
int udp_socket(const std::string& address, int port, const std::string& device = {});
// Sends `text` from `s` to address:port; whether it went.
bool send_to(int s, const std::string& address, int port, std::string_view text);

// Serves UDP on address:port in the calling process until it is ended: each
// datagram (its first 512 bytes) goes to `reply`, and what that returns, if
// anything, back to its sender. Returns 10 when the socket cannot be made.
int answer_datagrams(const std::string& address, int port,
                     const std::function<std::optional<std::string>(std::string_view)>& reply);

// DNS messages, for the name servers the tests run.
using testing::dns_question;
using testing::dns_reply;
using testing::DnsQuestion;
using testing::is_dns_query;
using testing::kDnsA;
using testing::kDnsAaaa;

// Runs `fn` in a child process inside the namespace; returns its exit status.
int in_namespace(const Namespace& ns, const std::function<int()>& fn);

// A child process inside a namespace, ended (SIGTERM, then SIGKILL) and reaped when dropped.
class Child {
 public:
  Child(const Namespace& ns, std::function<int()> fn);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the child to end by itself; its exit status, or -1.
  int wait(std::chrono::milliseconds limit);

 private:
  pid_t pid_ = -1;
};

// Servers on the given addresses: a TCP listener on `tcp_port` and a UDP
// echo on `udp_port` (0: none). Runs in the namespace until dropped.
std::unique_ptr<Child> serve(const Namespace& ns, const std::vector<std::string>& addresses, int tcp_port,
                             int udp_port);

enum class Outcome { Passed, Refused, TimedOut };
const char* outcome_text(Outcome o);

struct Probe {
  Outcome outcome;
  std::chrono::milliseconds elapsed;
  std::string detail;
};

// A TCP connect (passes when it connects) or a UDP exchange (passes when the
// echo comes back) from inside the namespace, waiting at most `limit`.
Probe probe_tcp(const Namespace& ns, const std::string& address, int port, std::chrono::milliseconds limit);
Probe probe_udp(const Namespace& ns, const std::string& address, int port, std::chrono::milliseconds limit);

// Waits (bounded) until a probe passes: links that just came up drop the first packets.
bool warm_up(const std::function<Probe()>& probe, std::chrono::seconds limit);

}  // namespace qorvane::clientd::netns_test
