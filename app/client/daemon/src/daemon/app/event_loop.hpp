#pragma once
// The daemon's event loop: waits for notifications that something else
// changed the tunnel's DNS setting and puts the network state back while a
// VPN connection is up. The DNS-watch hook of this platform watches nothing
// and closes the channel at once, so the loop ends after its first line.

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qorvane/common/cancellation.hpp"

namespace qorvane::clientd::grpc {
class Backend;
}

namespace qorvane::clientd::app {

struct ServiceState;

inline constexpr std::size_t DNS_CHANGE_CHANNEL_CAPACITY = 64;

// The notification channel: a notification carries no data. Closed once
// every sender is gone.
class DnsChangeChannel {
 public:
  explicit DnsChangeChannel(boost::asio::any_io_executor executor);
  ~DnsChangeChannel();
  // Queues a notification; false when the channel is full or closed.
  bool notify();
  // Releases the sending side: the receiver sees the end once the queue is empty.
  void close_sender();
  // The next notification (true) or the end of the channel (false).
  boost::asio::awaitable<bool> receive();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The DNS-watch hook: releases the sender and the token at once.
boost::asio::awaitable<void> spawn_dns_watcher(std::shared_ptr<DnsChangeChannel> sender,
                                               common::CancellationToken token);

boost::asio::awaitable<void> run_event_loop(std::shared_ptr<ServiceState> state, std::shared_ptr<grpc::Backend> backend,
                                            std::shared_ptr<DnsChangeChannel> channel,
                                            common::CancellationToken token);

// While connected: the connected kill-switch policy and the tunnel DNS server
// again. Failures are logged at error.
boost::asio::awaitable<void> reconcile_network_state(std::shared_ptr<ServiceState> state,
                                                     std::shared_ptr<grpc::Backend> backend);

}  // namespace qorvane::clientd::app
