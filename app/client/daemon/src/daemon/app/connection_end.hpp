#pragma once
// How a VPN connection ends: a DisconnectVpn request, the loss of its tunnel
// (its process ended, its adapter went away) and the daemon's stop all take
// the same steps, under the same locks.

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/extensions.hpp"

namespace boost::asio {
class thread_pool;
}
namespace qorvane::clientd::grpc {
class Backend;
}

namespace qorvane::clientd::app {

struct ServiceState;

struct ConnectionEnd {
  enum class Cause {
    Disconnect,  // asked by a user: "Not connected" when there is no connection
    TunnelLost,  // the tunnel of connection `generation` ended on its own
    Shutdown,    // the daemon stops: the firewall is left as it is
  };
  Cause cause = Cause::Disconnect;
  std::uint64_t generation = 0;  // TunnelLost only
  std::string how;               // TunnelLost only: how the tunnel ended
};

// Takes the connection down: the tunnel DNS goes back while the interface
// still exists, then the tunnel is released (state Disconnected, record and
// key dropped), the cached gateway client is dropped and, but at shut-down,
// the blocked policy follows when the kill switch is on (unless a newer
// connect began meanwhile). The DNS lock is held from the revert to the
// tunnel's release, so that a connect's DNS step lands before the revert or
// finds its attempt ended. A lost tunnel's connection is taken down only
// while it is current: a late notification leaves a newer connection alone.
// A connect that comes while a disconnect or a lost tunnel's end runs waits
// for it to end (ServiceState::connection_end_mutex), so the end's answer
// tells what it did, never what a connect begun midway met.
// Blocking work runs on the pool of `extensions`. The first failure is
// returned once every step has run.
boost::asio::awaitable<common::Status> end_connection(std::shared_ptr<ServiceState> state,
                                                      std::shared_ptr<grpc::Backend> backend,
                                                      rpc::Extensions extensions, ConnectionEnd end);

// Each tunnel the VPN manager reports lost ends its connection
// (end_connection on `executor`); failures are logged at error.
void watch_tunnel_loss(const std::shared_ptr<ServiceState>& state, const std::shared_ptr<grpc::Backend>& backend,
                       boost::asio::any_io_executor executor, boost::asio::thread_pool* blocking);

}  // namespace qorvane::clientd::app
