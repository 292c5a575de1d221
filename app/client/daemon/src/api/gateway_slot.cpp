#include "api/gateway_slot.hpp"

#include <utility>

namespace qorvane::clientd::api {

namespace {
// How often a connect is made again when the slot was dropped under it (each
// drop is a change of the routes) before the caller gets the last one.
constexpr int kConnectRounds = 3;
}  // namespace

boost::asio::awaitable<common::Result<GatewaySlot::Got>> GatewaySlot::get(
    Connect connect, std::function<void(const client_common::GatewayAddress&)> on_dead) {
  auto guard = co_await connect_mutex_.lock();
  std::uint64_t drops = 0;
  {
    std::lock_guard lock(mu_);
    if (client_ && !client_->channel.aborted()) co_return Got{*client_, false};
    if (client_) {
      if (on_dead) on_dead(client_->address);
      client_.reset();
    }
    drops = drops_;
  }
  for (int round = 1;; ++round) {
    auto connected = co_await connect();
    if (!connected) co_return std::move(connected).error();
    GatewayClient client = std::move(connected).value();
    {
      std::lock_guard lock(mu_);
      if (drops_ == drops || round == kConnectRounds) {
        // The last round's client is handed out but kept only when no drop came meanwhile.
        if (drops_ == drops) client_.emplace(client);
        co_return Got{std::move(client), true};
      }
      drops = drops_;
    }
    // Dropped while connecting: that connection may use the old routes.
    client.channel.abort();
  }
}

std::uint64_t GatewaySlot::drops() const {
  std::lock_guard lock(mu_);
  return drops_;
}

bool GatewaySlot::store(GatewayClient client, std::uint64_t drops_before) {
  std::optional<GatewayClient> old;
  {
    std::lock_guard lock(mu_);
    if (drops_ == drops_before) {
      old = std::exchange(client_, std::move(client));
      if (old) {
        std::erase_if(let_go_, [](const rpc::Channel::Weak& w) { return w.expired(); });
        let_go_.emplace_back(old->channel);
      }
      return true;
    }
  }
  client.channel.abort();
  return false;
}

std::optional<client_common::GatewayAddress> GatewaySlot::drop() {
  std::optional<GatewayClient> old;
  std::vector<rpc::Channel::Weak> let_go;
  {
    std::lock_guard lock(mu_);
    ++drops_;
    old = std::exchange(client_, std::nullopt);
    let_go.swap(let_go_);
  }
  // A call on a client let go meanwhile would otherwise wait out its time
  // limit on a connection the routes left behind.
  for (const auto& channel : let_go) channel.abort();
  if (!old) return std::nullopt;
  old->channel.abort();
  return old->address;
}

std::optional<client_common::GatewayAddress> GatewaySlot::retire() {
  std::lock_guard lock(mu_);
  std::optional<GatewayClient> old = std::exchange(client_, std::nullopt);
  if (!old) return std::nullopt;
  std::erase_if(let_go_, [](const rpc::Channel::Weak& w) { return w.expired(); });
  let_go_.emplace_back(old->channel);
  return old->address;
}

std::optional<GatewayClient> GatewaySlot::current() const {
  std::lock_guard lock(mu_);
  return client_;
}

}  // namespace qorvane::clientd::api
