#include "api/gateway_slot.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>

#include "api/api_error.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::api {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::api";
// How often a connect is made again when the slot was dropped under it (each
// drop is a change of the routes) before the caller gets the last one.
constexpr int kConnectRounds = 3;
}  // namespace

boost::asio::awaitable<common::Result<GatewaySlot::Got>> GatewaySlot::get(
    Connect connect, std::function<void(const client_common::GatewayAddress&)> on_dead, Settled settled) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto guard = co_await connect_mutex_.lock();
  std::uint64_t drops = 0;
  common::CancellationToken next_drop;
  {
    std::lock_guard lock(mu_);
    if (client_ && !client_->channel.aborted()) co_return Got{*client_, false};
    if (client_) {
      if (on_dead) on_dead(client_->address);
      client_.reset();
    }
    drops = drops_;
    next_drop = next_drop_;
  }
  for (int round = 1;; ++round) {
    // A drop meanwhile ends the connect at once: over the old routes its TCP
    // or TLS handshake could only wait out its time limit.
    auto connecting = connect();
    auto dropped = next_drop.cancelled();
    auto first = co_await (std::move(connecting) || std::move(dropped));
    if (first.index() == 1) {
      log::info(kLog, "A change of the routes ended a connection to the gateway while it was made; connecting again");
      if (round == kConnectRounds) {
        co_return ApiError::connect(common::Error("the routes changed while the connection to the gateway was made"))
            .to_error();
      }
      // Over routes still being changed the next one could be stranded too.
      if (settled) co_await settled();
    } else {
      auto connected = std::move(std::get<0>(first));
      if (!connected) co_return std::move(connected).error();
      GatewayClient client = std::move(connected).value();
      {
        std::lock_guard lock(mu_);
        if (drops_ == drops || round == kConnectRounds) {
          // The last round's client is handed out but kept only when no drop came meanwhile.
          if (drops_ == drops) client_.emplace(client);
          co_return Got{std::move(client), true};
        }
      }
      // Dropped while connecting: that connection may use the old routes.
      client.channel.drop();
    }
    std::lock_guard lock(mu_);
    drops = drops_;
    next_drop = next_drop_;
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
  client.channel.drop();
  return false;
}

std::optional<client_common::GatewayAddress> GatewaySlot::drop() {
  std::optional<GatewayClient> old;
  std::vector<rpc::Channel::Weak> let_go;
  common::CancellationToken ended;
  {
    std::lock_guard lock(mu_);
    ++drops_;
    old = std::exchange(client_, std::nullopt);
    let_go.swap(let_go_);
    ended = std::exchange(next_drop_, common::CancellationToken());
  }
  // A connect under way ends now.
  ended.cancel();
  // A call on a client let go meanwhile would otherwise wait out its time
  // limit on a connection the routes left behind.
  for (const auto& channel : let_go) channel.drop();
  if (!old) return std::nullopt;
  old->channel.drop();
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
