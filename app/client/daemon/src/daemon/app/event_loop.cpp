/*
 * Implements the DNS change channel and the loop that drains it. notify queues a notification
 * carrying no data and counts it against the capacity under a mutex; close_sender pushes a single
 * false marker; receive turns that marker or a channel error into a lasting end. run_event_loop
 * waits for either a notification or cancellation, and for each notification awaits
 * reconcile_network_state. That step reapplies the connected policy, then re-sets the tunnel DNS
 * server under ServiceState::dns_mutex if the connection is still the one it read.
 */
#include "daemon/app/event_loop.hpp"

#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "adapters/dns/dns_adapter.hpp"
#include "daemon/app/service_state.hpp"
#include "daemon/grpc/backend.hpp"
#include "daemon/killswitch/kill_switch.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kLog = "qorvane_clientd";
constexpr std::string_view kLogApp = "qorvane_clientd::daemon::app";
}  // namespace

// Notifications and, last, one end marker share the channel: it has room for
// the 64 notifications and the marker, so closing never waits and never
// drops a notification that is already queued.
struct DnsChangeChannel::Impl {
  explicit Impl(asio::any_io_executor ex) : channel(ex, DNS_CHANGE_CHANNEL_CAPACITY + 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> channel;
  std::mutex mutex;
  // Notifications sent and not yet received; it keeps notify at DNS_CHANGE_CHANNEL_CAPACITY at
  // most, so with 64 waiting the next notify returns false.
  std::size_t queued = 0;       // guarded by mutex
  bool sender_closed = false;   // guarded by mutex
  // Set once the receiver has seen the marker or an error, so later receive calls return false at
  // once instead of waiting on a channel that gets nothing more.
  std::atomic<bool> ended{false};
};

DnsChangeChannel::DnsChangeChannel(asio::any_io_executor executor) : impl_(std::make_shared<Impl>(executor)) {}
DnsChangeChannel::~DnsChangeChannel() = default;

bool DnsChangeChannel::notify() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->sender_closed || impl_->queued >= DNS_CHANGE_CHANNEL_CAPACITY) return false;
  // If try_send fails, queued is left unchanged and the caller gets false.
  if (!impl_->channel.try_send(boost::system::error_code{}, true)) return false;
  ++impl_->queued;
  return true;
}

void DnsChangeChannel::close_sender() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->sender_closed) return;
  // This is set before the marker is sent, under the same mutex notify takes, so no notification
  // can be queued behind the marker.
  impl_->sender_closed = true;
  (void)impl_->channel.try_send(boost::system::error_code{}, false);
}

asio::awaitable<bool> DnsChangeChannel::receive() {
  // The local copy keeps Impl alive across the suspension even if the DnsChangeChannel is
  // destroyed while receive waits.
  auto impl = impl_;
  if (impl->ended.load()) co_return false;
  auto [ec, notification] = co_await impl->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec || !notification) {
    impl->ended = true;
    co_return false;
  }
  // queued falls only when a real notification is taken, which frees room for one more notify.
  std::lock_guard lock(impl->mutex);
  --impl->queued;
  co_return true;
}

asio::awaitable<void> spawn_dns_watcher(std::shared_ptr<DnsChangeChannel> sender, common::CancellationToken token) {
  // Nothing on this platform reports DNS changes: release both at once.
  sender->close_sender();
  sender.reset();
  (void)token;
  co_return;
}

asio::awaitable<void> run_event_loop(std::shared_ptr<ServiceState> state, std::shared_ptr<grpc::Backend> backend,
                                     std::shared_ptr<DnsChangeChannel> channel, common::CancellationToken token) {
  using namespace asio::experimental::awaitable_operators;
  log::info(kLog, "Starting daemon event loop");
  for (;;) {
    // The || operator runs both waits and cancels the one that loses; index 0 holds receive's
    // result and index 1 the token's cancellation.
    auto got = co_await (channel->receive() || token.cancelled());
    if (got.index() == 1) {
      log::info(kLog, "Daemon event loop received shutdown signal");
      break;
    }
    if (!std::get<0>(got)) break;  // the channel is closed
    log::warn(kLog, "DNS trample detected; triggering reconciliation");
    // This is awaited inline: notifications that arrive meanwhile stay queued, and each one starts
    // another reconciliation.
    co_await reconcile_network_state(state, backend);
  }
}

asio::awaitable<void> reconcile_network_state(std::shared_ptr<ServiceState> state,
                                              std::shared_ptr<grpc::Backend> backend) {
  // Nothing is touched unless the backend is Connected and has connection info.
  if (backend->vpn_state() != vpn::VpnState::Connected) co_return;
  auto info = backend->connection_info();
  if (!info) co_return;
  log::info(kLogApp, "Reconciling VPN network state...");
  // A policy failure is logged, and the DNS step still runs.
  if (auto st = backend->apply_connected(*info); !st.ok()) {
    log::error(kLogApp, "Failed to reconcile kill switch: {}", st.error().message());
  }
  const std::string server = killswitch::vpn_dns_server(info->assigned_ip).to_string();
  auto guard = co_await state->dns_mutex.lock();
  // A disconnect reverts the DNS under this lock: the connection read above may have ended meanwhile.
  if (backend->connection_info() != info) co_return;
  std::vector<std::string> servers{server};
  auto configured = co_await state->dns->configure(info->interface, std::move(servers));
  // The lock covers both the recheck and the configure, so a disconnect's revert cannot slip in
  // between; it is released before any logging.
  guard.unlock();
  if (!configured.ok()) log::error(kLogApp, "Failed to reconcile DNS: {}", configured.error().message());
}

}  // namespace qorvane::clientd::app
