#pragma once
// The authentication manager: the signed-in state, its mirror in tokens.json
// and the operations on them (sign-in, token refresh on demand, sign-out).
// Shared between the local control service and the background refresh task.
//
// Failures are error chains carrying an api::AuthError or api::ApiError
// payload where one applies (find them with `error.find<...>()`).

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "api/api_error.hpp"
#include "api/gateway_client.hpp"
#include "api/gateway_slot.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/common/async_lock.hpp"
#include "qorvane/common/cancellation.hpp"
#include "qorvane/proto/auth_v1.hpp"

namespace boost::asio {
class thread_pool;
}

namespace qorvane::clientd::auth {

using api::AuthError;

// The access token is renewed when it expires in less than this many seconds.
inline constexpr std::int64_t REFRESH_MARGIN_SECS = 300;
inline constexpr std::uint64_t REFRESH_BACKOFF_BASE_MS = 2000;
inline constexpr std::uint32_t REFRESH_BACKOFF_MAX_SHIFT = 5;
inline constexpr std::uint64_t REFRESH_BACKOFF_MAX_MS = 60000;
inline constexpr std::uint64_t REFRESH_BACKOFF_JITTER_MS = 500;
inline constexpr std::uint64_t REFRESH_CHECK_INTERVAL_SECS = 60;

// The clocks the token operations read; tests replace them.
struct AuthClock {
  std::function<std::chrono::system_clock::time_point()> wall = [] { return std::chrono::system_clock::now(); };
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
};

// Whole seconds since 1970 of `wall`; 0 before 1970.
std::int64_t unix_now_secs(const AuthClock& clock);
std::int64_t unix_now_secs();

// The retry delay of failed refreshes.
struct RefreshBackoff {
  std::optional<std::chrono::steady_clock::time_point> next_retry_at;
  std::uint32_t failures = 0;

  // True while the monotonic clock is strictly before next_retry_at.
  bool in_refresh_backoff(const AuthClock& clock) const;
  // One more failure (saturating); next_retry_at = now + min(2000 * 2^min(n-1, 5), 60000) ms + jitter.
  void record_refresh_failure(const AuthClock& clock);
};

struct AuthManager : std::enable_shared_from_this<AuthManager> {
  // `blocking_pool` runs the proof-of-work search of the sign-in; null: a
  // pool of the authentication module.
  AuthManager(app::GatewayClientConfig settings, client_common::AuthStore store,
              boost::asio::thread_pool* blocking_pool = nullptr)
      : gateway_settings(std::move(settings)), token_store(std::move(store)), blocking_pool(blocking_pool) {}

  app::GatewayClientConfig gateway_settings;
  client_common::AuthStore token_store;

  // The manager's own cached gateway connection for the sign-in.
  api::GatewaySlot gateway_client;
  // The refresh's connection: its calls may take `refresh_timeout`.
  api::GatewaySlot refresh_client;

  // Drops the refresh's connection (see api::GatewaySlot::drop) unless a
  // refresh is on the wire: that one goes on to its answer or its own
  // deadline on the connection it uses (the provider spends the refresh
  // token when the request arrives: an answer cut off would cost the
  // session), and the connection is dropped once it ends. Returns at once.
  void drop_refresh_connection();

  // Signed in or not.
  common::AsyncRwLock state_lock;
  std::optional<client_common::AuthState> state;  // guarded by state_lock
  // The identity of the session `state` holds: a new one at every sign-in,
  // sign-out and load, kept through refreshes (guarded by state_lock). A
  // refresh applies its answer, or its "log in again", only to the session
  // whose refresh token it sent; a sign-in or sign-out made meanwhile wins.
  std::uint64_t session = 0;

  // Serialises token refreshes. The daemon's changes of its routes take it
  // too (hold_refreshes), so that none cuts a refresh on the wire.
  common::AsyncMutex refresh_lock;

  common::AsyncMutex backoff_mutex;
  RefreshBackoff backoff;  // guarded by backoff_mutex

  boost::asio::thread_pool* blocking_pool = nullptr;
  AuthClock clock;

  // A refresh's request on the wire, and a drop of its connection that waits
  // for its end (drop_refresh_connection).
  std::mutex on_the_wire_mu;
  bool on_the_wire = false;        // guarded by on_the_wire_mu
  bool drop_when_answered = false;  // guarded by on_the_wire_mu

  // ---- operations ----

  // Start-up: reads tokens.json into `state`; no file leaves it signed out.
  // Errors ("Failed to read token file", "Failed to parse token file") are
  // returned for the caller to log; the state is then unchanged.
  boost::asio::awaitable<common::Status> load_state();

  // A copy of the signed-in state, if any.
  boost::asio::awaitable<std::optional<client_common::AuthState>> current_state();

  // True when signed in and the access token expires within REFRESH_MARGIN_SECS.
  boost::asio::awaitable<bool> needs_refresh();

  // Whether a connect may go ahead, from what is held here alone (no network):
  // NotLoggedIn when signed out, LoginRequired when the refresh token has expired.
  boost::asio::awaitable<common::Status> check_signed_in();

  // The access token, refreshed first when due. NotLoggedIn when signed out.
  // A refresh that fails for a transient reason while the current token has
  // not expired yet gives the current token. The caller waits for a refresh
  // at most `request_timeout` (then as for a transient failure); the
  // refresh itself goes on to its end.
  boost::asio::awaitable<common::Result<std::string>> valid_access_token();

  // A change of the daemon's routes (connect, disconnect, rollback) is made
  // while this is held: it waits for the refresh in flight to end (bounded
  // by that refresh's own deadline) and keeps the next one from starting
  // until the change is made and the kept connections are dropped, so the
  // next refresh goes out on a fresh connection.
  boost::asio::awaitable<common::AsyncMutex::Guard> hold_refreshes();
  // As hold_refreshes, giving up after `limit` (nothing held then).
  boost::asio::awaitable<std::optional<common::AsyncMutex::Guard>> hold_refreshes_for(std::chrono::milliseconds limit);

  // The shared refresh (on demand and background), with its gates and backoff.
  // Runs to its end even when the caller goes away meanwhile.
  boost::asio::awaitable<common::Status> refresh_access_token();

  // Writes the current state to tokens.json (nothing when signed out).
  boost::asio::awaitable<common::Status> save_auth_state();

  // Sign-out: state absent, then tokens.json removed.
  boost::asio::awaitable<common::Status> clear_auth_state();

  // clear_auth_state, a failure only logged.
  boost::asio::awaitable<void> clear_expired_auth();

  // The manager's own client: the kept one, or the first configured address
  // that connects (kept). A client dropped after a network failure or a change
  // of the routes is replaced.
  boost::asio::awaitable<common::Result<api::GatewayClient>> own_client();
  // The same for the refresh's connection, whose calls are limited by
  // `refresh_timeout` instead of `request_timeout`.
  boost::asio::awaitable<common::Result<api::GatewayClient>> refresh_connection();

  // Signs out the session `which` (memory, then tokens.json) unless another
  // one has begun since; a removal failure is only logged. True when it was
  // the current session.
  boost::asio::awaitable<bool> end_session(std::uint64_t which);

  // The body of refresh_access_token, apart from the caller's cancellation;
  // `keep` (the manager's owner, when it has one) holds it meanwhile.
  boost::asio::awaitable<common::Status> refresh_to_the_end();
  static boost::asio::awaitable<common::Status> refresh_keeping(std::shared_ptr<AuthManager> keep,
                                                                AuthManager& manager);
  // The refresh, waited for at most `limit` by the caller; it runs to its end
  // all the same. DEADLINE_EXCEEDED (an ApiError Request) when it is still
  // under way at the limit.
  boost::asio::awaitable<common::Status> refresh_within(std::chrono::milliseconds limit);

  // Sign-in: connects the manager's client when needed, runs the exchange,
  // replaces the state and saves it. Returns the provider's tokens.
  boost::asio::awaitable<common::Result<qorvane::auth::v1::AuthTokens>> login(std::string username,
                                                                             std::string password);
};

// The background refresh task: checks every `period` (first check at once)
// until `shutdown` is cancelled. Never fails.
boost::asio::awaitable<void> run_refresh_task(std::shared_ptr<AuthManager> manager, common::CancellationToken shutdown,
                                              std::chrono::milliseconds period =
                                                  std::chrono::seconds(REFRESH_CHECK_INTERVAL_SECS));

}  // namespace qorvane::clientd::auth
