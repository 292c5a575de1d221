#pragma once
// A kept gateway connection: the one rule for every GatewayClient the daemon
// keeps between calls (the authentication manager's for sign-in and refresh,
// the service state's for the other calls).
//
// - get: the kept client, or (none kept, or its connection was dropped after
//   a network failure) a freshly connected one, kept. One connect at a time;
//   callers that wait for it share its client.
// - drop: empties the slot at once (no waiting on a connect or a call) and
//   aborts the dropped client's connection: its calls in flight end, and
//   what it still holds unsent is thrown away (a TCP reset), so a request
//   made on it never reaches the provider later. A connect under way when
//   the slot is dropped (TCP or TLS still in progress) is given up at once
//   and made again, as a call on a dropped connection is: made over the old
//   routes, it could only wait out its time limit. Called whenever the routes
//   change: connect, disconnect, a lost tunnel.
//
// Thread-safe; get is a coroutine, the rest return at once.

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "api/gateway_client.hpp"
#include "qorvane/common/async_lock.hpp"
#include "qorvane/common/cancellation.hpp"
#include "qorvane/common/error.hpp"

namespace qorvane::clientd::api {

class GatewaySlot {
 public:
  using Connect = std::function<boost::asio::awaitable<common::Result<GatewayClient>>()>;

  struct Got {
    GatewayClient client;
    bool fresh = false;  // connected by this call (not taken from the slot)
  };

  // The kept client if its connection is alive; else `connect`'s client,
  // kept. A client whose connection was dropped is let go first (`on_dead`
  // is told its address). A drop while `connect` runs ends it (its coroutine
  // is cancelled, which ends a connection being opened at once) and starts
  // it again once `settled` (when given: the change of the routes that
  // dropped it is complete) has returned, a few times at most; past that the
  // drop's failure is returned.
  using Settled = std::function<boost::asio::awaitable<void>()>;
  boost::asio::awaitable<common::Result<Got>> get(
      Connect connect, std::function<void(const client_common::GatewayAddress&)> on_dead = {}, Settled settled = {});

  // The count of drops so far: taken before a connect made outside `get`
  // and handed to `store` with its client.
  std::uint64_t drops() const;

  // Keeps `client` in place of whatever the slot holds (that client is let
  // go, not aborted: it was not dropped for the routes, and a call may still
  // be under way on it; the next drop aborts it too, if it is still open). When the slot was
  // dropped since `drops_before` (the routes changed while it connected),
  // the client is not kept and its connection is aborted; returns false.
  bool store(GatewayClient client, std::uint64_t drops_before);

  // Empties the slot and aborts the connection of the client it held, and
  // of those it let go that are still open (see above). Returns that client's address; none when the slot was empty.
  std::optional<client_common::GatewayAddress> drop();

  // Empties the slot without aborting anything: calls under way on its client
  // run to their end on it, and the next get connects afresh. For a change
  // of the firewall after which the next calls should connect afresh (one
  // whose commits need fresh connections, see
  // killswitch::FirewallAdapter::commit_needs_fresh_connections). The client
  // joins those let go (the next drop aborts it, if still open). Returns its
  // address; none when the slot was empty.
  std::optional<client_common::GatewayAddress> retire();

  // A copy of the kept client, if any.
  std::optional<GatewayClient> current() const;

 private:
  // Serialises connects; never held by drop or store.
  common::AsyncMutex connect_mutex_;
  mutable std::mutex mu_;
  std::optional<GatewayClient> client_;  // guarded by mu_
  std::uint64_t drops_ = 0;              // guarded by mu_; counts drop()
  // Cancelled by the next drop (and then replaced): ends a connect under way.
  common::CancellationToken next_drop_;  // guarded by mu_
  // The channels of clients that store() let go since the last drop, while
  // any copy of them lives (a call under way on one, for instance).
  std::vector<rpc::Channel::Weak> let_go_;  // guarded by mu_
};

}  // namespace qorvane::clientd::api
