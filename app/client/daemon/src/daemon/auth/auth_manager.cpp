#include "daemon/auth/auth_manager.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <mutex>
#include <utility>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "api/gateway_connect.hpp"
#include "qorvane/auth/pow.hpp"
#include "qorvane/common/blocking.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::auth {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::auth";

boost::asio::thread_pool& module_pool() {
  static boost::asio::thread_pool pool(1);
  return pool;
}
}  // namespace

std::int64_t unix_now_secs(const AuthClock& clock) {
  auto d = clock.wall().time_since_epoch();
  if (d.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

std::int64_t unix_now_secs() { return unix_now_secs(AuthClock{}); }

bool RefreshBackoff::in_refresh_backoff(const AuthClock& clock) const {
  return next_retry_at && clock.monotonic() < *next_retry_at;
}

void RefreshBackoff::record_refresh_failure(const AuthClock& clock) {
  if (failures != UINT32_MAX) ++failures;
  const std::uint32_t shift = std::min<std::uint32_t>(failures - 1, REFRESH_BACKOFF_MAX_SHIFT);
  const std::uint64_t base = std::min<std::uint64_t>(REFRESH_BACKOFF_BASE_MS << shift, REFRESH_BACKOFF_MAX_MS);
  // The wall clock is read before the monotonic clock.
  const auto wall = clock.wall().time_since_epoch();
  std::uint64_t jitter = 0;
  if (wall.count() >= 0) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(wall).count() % 1'000'000'000;
    jitter = static_cast<std::uint64_t>(nanos) % REFRESH_BACKOFF_JITTER_MS;
  }
  next_retry_at = clock.monotonic() + std::chrono::milliseconds(base + jitter);
}

boost::asio::awaitable<common::Status> AuthManager::load_state() {
  auto loaded = co_await token_store.load();
  if (!loaded) co_return std::move(loaded).error();
  if (!loaded->has_value()) co_return common::Status{};
  auto guard = co_await state_lock.write();
  state = std::move(*loaded.value());
  ++session;
  co_return common::Status{};
}

boost::asio::awaitable<std::optional<client_common::AuthState>> AuthManager::current_state() {
  auto guard = co_await state_lock.read();
  co_return state;
}

boost::asio::awaitable<bool> AuthManager::needs_refresh() {
  auto guard = co_await state_lock.read();
  if (!state) co_return false;
  co_return state->tokens.access_expires_at < unix_now_secs(clock) + REFRESH_MARGIN_SECS;
}

boost::asio::awaitable<common::Status> AuthManager::check_signed_in() {
  auto guard = co_await state_lock.read();
  if (!state) co_return api::to_error(AuthError::NotLoggedIn);
  if (state->tokens.refresh_expires_at < unix_now_secs(clock)) co_return api::to_error(AuthError::LoginRequired);
  co_return common::Status{};
}

boost::asio::awaitable<common::Result<std::string>> AuthManager::valid_access_token() {
  {
    auto guard = co_await state_lock.read();
    if (!state) co_return api::to_error(AuthError::NotLoggedIn);
  }
  if (co_await needs_refresh()) {
    auto refreshed = co_await refresh_within(gateway_settings.request_timeout);
    if (!refreshed) {
      // A transient failure (no gateway, a status that does not reject the
      // refresh token) does not fail the caller while its token still works.
      if (refreshed.error().find<AuthError>() == nullptr) {
        auto guard = co_await state_lock.read();
        if (state && state->tokens.access_expires_at >= unix_now_secs(clock)) {
          log::warn(kLog, "Access token refresh failed, using the current token: {}", refreshed.error().message());
          co_return state->tokens.access_token;
        }
      }
      co_return std::move(refreshed).error();
    }
  }
  auto guard = co_await state_lock.read();
  if (!state) co_return api::to_error(AuthError::NotLoggedIn);
  co_return state->tokens.access_token;
}

boost::asio::awaitable<common::Status> AuthManager::refresh_access_token() {
  // Seen through to its end even when the caller goes away (a local request
  // dropped midway): the provider spends the refresh token when it answers,
  // and an answer nobody took would leave the next refresh a spent token.
  auto executor = co_await boost::asio::this_coro::executor;
  auto shielded = boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
  co_return co_await boost::asio::co_spawn(executor, refresh_keeping(weak_from_this().lock(), *this), shielded);
}

namespace {
// The outcome of a refresh that its caller may stop waiting for.
struct PendingRefresh {
  std::mutex mu;
  std::optional<common::Status> outcome;  // guarded by mu
  common::CancellationToken done;
};

boost::asio::awaitable<void> refresh_and_tell(std::shared_ptr<AuthManager> keep, AuthManager& manager,
                                              std::shared_ptr<PendingRefresh> pending) {
  common::Status outcome = co_await manager.refresh_to_the_end();
  {
    std::lock_guard lock(pending->mu);
    pending->outcome = std::move(outcome);
  }
  pending->done.cancel();
  keep.reset();
}
}  // namespace

boost::asio::awaitable<common::Status> AuthManager::refresh_within(std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto pending = std::make_shared<PendingRefresh>();
  // The refresh runs on the daemon's runtime (the caller's executor may be a
  // connection's loop that ends before the refresh does).
  auto caller = co_await boost::asio::this_coro::executor;
  auto executor = gateway_settings.executor ? *gateway_settings.executor : caller;
  boost::asio::co_spawn(executor, refresh_and_tell(weak_from_this().lock(), *this, pending), boost::asio::detached);
  const auto began = std::chrono::steady_clock::now();
  boost::asio::steady_timer timer(caller, limit);
  co_await (pending->done.cancelled() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  {
    std::lock_guard lock(pending->mu);
    if (pending->outcome) co_return std::move(*pending->outcome);
  }
  // The caller may stop waiting before the limit (a connect ended by the
  // daemon's stop): the time it actually waited is told.
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  log::warn(kLog, "Access token refresh still under way after {} ms; it goes on in the background", waited.count());
  co_return api::ApiError::request("refresh token",
                                   rpc::Status(rpc::Code::DeadlineExceeded, "the refresh is still under way"))
      .to_error();
}

void AuthManager::drop_refresh_connection() {
  {
    std::lock_guard lock(on_the_wire_mu);
    if (on_the_wire) {
      drop_when_answered = true;
      log::info(kLog, "A token refresh is on the wire; its connection is dropped once it ends");
      return;
    }
  }
  if (auto dropped = refresh_client.drop()) {
    log::debug(kLog, "Dropped the token refresh gateway connection: address={}", *dropped);
  }
}

boost::asio::awaitable<common::AsyncMutex::Guard> AuthManager::hold_refreshes() {
  co_return co_await refresh_lock.lock();
}

boost::asio::awaitable<std::optional<common::AsyncMutex::Guard>> AuthManager::hold_refreshes_for(
    std::chrono::milliseconds limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto first = co_await (refresh_lock.lock() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

boost::asio::awaitable<common::Status> AuthManager::refresh_keeping(std::shared_ptr<AuthManager> /*keep*/,
                                                                    AuthManager& manager) {
  // The coroutine's frame holds its parameters, the owner among them, to its end.
  co_return co_await manager.refresh_to_the_end();
}

boost::asio::awaitable<common::Status> AuthManager::refresh_to_the_end() {
  // 1. Expiry gate, without the refresh lock.
  bool expired_refresh = false;
  std::uint64_t seen = 0;
  {
    auto guard = co_await state_lock.read();
    expired_refresh = !state || state->tokens.refresh_expires_at < unix_now_secs(clock);
    seen = session;
  }
  if (expired_refresh) {
    // A sign-in made since then is not touched.
    if (!co_await end_session(seen)) co_return common::Status{};
    co_return api::to_error(AuthError::LoginRequired);
  }

  // 2. One refresh at a time.
  auto refresh_guard = co_await refresh_lock.lock();

  // 3. Another refresh may have done the work meanwhile.
  if (!co_await needs_refresh()) co_return common::Status{};

  // 4. Has the access token expired already?
  bool access_expired = true;
  {
    auto guard = co_await state_lock.read();
    access_expired = !state || state->tokens.access_expires_at < unix_now_secs(clock);
  }

  // 5. Backoff gate (an expired access token is always retried).
  if (!access_expired) {
    auto guard = co_await backoff_mutex.lock();
    if (backoff.in_refresh_backoff(clock)) co_return common::Status{};
  }

  // 6.-11. The refresh proper.
  auto refresh_once = [this]() -> boost::asio::awaitable<common::Status> {
    std::string refresh_token;
    std::uint64_t sent_for = 0;  // the session whose refresh token goes out
    {
      auto guard = co_await state_lock.read();
      if (!state) co_return api::to_error(AuthError::NotLoggedIn);
      refresh_token = state->tokens.refresh_token;
      sent_for = session;
    }
    log::info(kLog, "Refreshing access token...");

    // From here to the answer (or the failure) the request is on the wire: a
    // drop of the connections meanwhile leaves this one to its end.
    struct OnTheWire {
      AuthManager& manager;
      explicit OnTheWire(AuthManager& m) : manager(m) {
        std::lock_guard lock(manager.on_the_wire_mu);
        manager.on_the_wire = true;
      }
      ~OnTheWire() {
        bool drop = false;
        {
          std::lock_guard lock(manager.on_the_wire_mu);
          manager.on_the_wire = false;
          drop = std::exchange(manager.drop_when_answered, false);
        }
        if (!drop) return;
        if (auto dropped = manager.refresh_client.drop()) {
          log::debug(kLog, "Dropped the token refresh gateway connection once its refresh ended: address={}",
                     *dropped);
        }
      }
    };
    const OnTheWire on_the_wire_now(*this);
    auto client = co_await refresh_connection();
    if (!client) co_return std::move(client).error();
    // A refresh that fails for the network aborts its connection at once (no
    // request of it arrives later to rotate the refresh token behind our back);
    // the next one goes out on a fresh connection.
    const api::GatewayClient handle = std::move(client).value();
    auto tokens = co_await handle.refresh_token(std::move(refresh_token));
    if (!tokens) {
      const api::ApiError* api_error = tokens.error().find<api::ApiError>();
      if (api_error && api_error->kind() == api::ApiError::Kind::Auth &&
          api_error->action() == api::AuthAction::LoginAgain) {
        // Only the session whose token was refused ends.
        if (!co_await end_session(sent_for)) {
          log::info(kLog, "Refresh refused for a session that has ended; the current one stays");
          co_return common::Status{};
        }
        co_return api::to_error(AuthError::LoginRequired);
      }
      co_return std::move(tokens).error();
    }
    bool applied = false;
    {
      auto guard = co_await state_lock.write();
      if (state && session == sent_for) {
        state->tokens = client_common::StoredTokens::from_auth_tokens(tokens.value());
        applied = true;
      }
    }
    if (!applied) {
      // Signed out, or another user signed in, while the refresh was under way.
      log::info(kLog, "Discarding the refreshed tokens of a session that has ended");
      co_return common::Status{};
    }
    auto saved = co_await save_auth_state();
    if (!saved) co_return saved;
    log::info(kLog, "Access token refreshed successfully");
    co_return common::Status{};
  };
  common::Status outcome = co_await refresh_once();

  // 12. Backoff bookkeeping.
  {
    auto guard = co_await backoff_mutex.lock();
    if (outcome) {
      backoff = RefreshBackoff{};
    } else {
      backoff.record_refresh_failure(clock);
    }
  }
  co_return outcome;
}

boost::asio::awaitable<common::Result<api::GatewayClient>> AuthManager::own_client() {
  const app::GatewayClientConfig& settings = gateway_settings;
  auto connect = [&settings] { return api::connect_with_fallback(settings); };
  auto got = co_await gateway_client.get(std::move(connect));
  if (!got) co_return std::move(got).error();
  co_return std::move(got).value().client;
}

boost::asio::awaitable<common::Result<api::GatewayClient>> AuthManager::refresh_connection() {
  app::GatewayClientConfig settings = gateway_settings;
  settings.request_timeout = gateway_settings.refresh_timeout;
  auto connect = [settings = std::move(settings)] { return api::connect_with_fallback(settings); };
  auto got = co_await refresh_client.get(std::move(connect));
  if (!got) co_return std::move(got).error();
  co_return std::move(got).value().client;
}

boost::asio::awaitable<bool> AuthManager::end_session(std::uint64_t which) {
  std::optional<boost::asio::awaitable<common::Status>> pending;
  {
    auto guard = co_await state_lock.write();
    if (session != which) co_return false;
    state.reset();
    ++session;
    pending.emplace(token_store.remove());
  }
  auto removed = co_await std::move(*pending);
  if (!removed) {
    log::warn(kLog, "Failed to clear auth state after authentication expired: {}", removed.error().message());
  }
  co_return true;
}

boost::asio::awaitable<common::Status> AuthManager::save_auth_state() {
  // The save takes its place in the token file's line while the state is
  // still held, so a sign-out after this copy always removes the file after it.
  std::optional<boost::asio::awaitable<common::Status>> pending;
  {
    auto guard = co_await state_lock.read();
    if (!state) co_return common::Status{};
    pending.emplace(token_store.save(*state));
  }
  co_return co_await std::move(*pending);
}

boost::asio::awaitable<common::Status> AuthManager::clear_auth_state() {
  std::optional<boost::asio::awaitable<common::Status>> pending;
  {
    auto guard = co_await state_lock.write();
    state.reset();
    ++session;
    pending.emplace(token_store.remove());
  }
  co_return co_await std::move(*pending);
}

boost::asio::awaitable<void> AuthManager::clear_expired_auth() {
  auto cleared = co_await clear_auth_state();
  if (!cleared) {
    log::warn(kLog, "Failed to clear auth state after authentication expired: {}", cleared.error().message());
  }
}

boost::asio::awaitable<common::Result<qorvane::auth::v1::AuthTokens>> AuthManager::login(std::string username,
                                                                                         std::string password) {
  auto client = co_await own_client();
  if (!client) co_return std::move(client).error();
  const api::GatewayClient handle = std::move(client).value();
  boost::asio::thread_pool* pool = blocking_pool != nullptr ? blocking_pool : &module_pool();
  api::PowSolver solver = api::pow_solver_on(*pool);
  auto tokens = co_await handle.login(username, std::move(password), std::move(solver));
  if (!tokens) co_return std::move(tokens).error();

  client_common::AuthState fresh{std::move(username), client_common::StoredTokens::from_auth_tokens(tokens.value())};
  {
    auto guard = co_await state_lock.write();
    state = std::move(fresh);
    ++session;
  }
  auto saved = co_await save_auth_state();
  if (!saved) co_return std::move(saved).error();
  co_return std::move(tokens).value();
}

}  // namespace qorvane::clientd::auth
