#pragma once
// The daemon's own lookups of host names (the gateway's, the WireGuard
// endpoint's): asynchronous on an event loop, no thread blocked on a
// resolver. Each query's socket carries the daemon's own firewall mark before
// it sends anything, so the kill switch's table lets it through to the
// system's resolvers in every policy while it blocks everyone else's DNS.
// The resolvers are read again before each lookup; a change is told before
// the query goes out (the table admits the new list first).

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/vpn/vpn_types.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::api {

class DnsResolver : public std::enable_shared_from_this<DnsResolver> {
 public:
  using Answer = common::Result<std::vector<vpn::IpAddress>>;
  // The resolvers to ask, each an IP address, optionally with a port
  // ("192.0.2.53", "192.0.2.53:5353", "[2001:db8::53]:53").
  using Servers = std::function<std::vector<std::string>()>;
  // Told the resolvers before the first query to them goes out, and again
  // whenever the list changed; on the resolver's executor.
  using ServersChanged = std::function<void(const std::vector<std::string>&)>;

  struct Options {
    // The whole lookup (A and AAAA, every resolver, every try) answers
    // within this time, else fails naming the host.
    std::chrono::milliseconds limit{8000};
    // One try at one resolver waits this long (each later round twice as
    // long: 1, 2 and 4 s), so that a resolver that takes 3 s still answers.
    std::chrono::milliseconds try_timeout{1000};
    int tries = 3;
    // /etc/hosts before DNS, as the system's lookups do.
    bool hosts_file = true;
  };

  static std::shared_ptr<DnsResolver> create(boost::asio::any_io_executor executor, Servers servers,
                                             Options options);
  static std::shared_ptr<DnsResolver> create(boost::asio::any_io_executor executor, Servers servers) {
    return create(std::move(executor), std::move(servers), Options{});
  }
  ~DnsResolver();
  DnsResolver(const DnsResolver&) = delete;
  DnsResolver& operator=(const DnsResolver&) = delete;

  void set_servers_changed(ServersChanged hook);

  // Looks `host` up (A and AAAA; the resolver's order, IPv4 answers first
  // when both come); `done` is called once with the addresses or the error,
  // on the resolver's executor (at once, in place, after stop()). Safe from
  // any thread.
  void resolve(std::string host, std::function<void(Answer)> done);

  // Every lookup under way ends at once with an error (its queries
  // cancelled, its sockets closed) and later ones fail at once. Waits for
  // nothing; safe from any thread.
  void stop();

  // Lookups under way (for tests).
  std::size_t running() const;

 private:
  class Lookup;
  DnsResolver(boost::asio::any_io_executor executor, Servers servers, Options options);
  void start(std::string host, std::function<void(Answer)> done);
  void ended(const std::shared_ptr<Lookup>& lookup);

  boost::asio::strand<boost::asio::any_io_executor> strand_;
  const Servers servers_;
  const Options options_;
  mutable std::mutex mutex_;
  ServersChanged servers_changed_;                 // guarded by mutex_
  std::optional<std::vector<std::string>> told_;   // on the strand
  std::set<std::shared_ptr<Lookup>> running_;      // guarded by mutex_
  bool stopped_ = false;                           // guarded by mutex_
};

}  // namespace qorvane::clientd::api
