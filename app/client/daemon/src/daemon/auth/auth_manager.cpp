#include "daemon/auth/auth_manager.hpp"

namespace qorvane::clientd::auth {

namespace {
common::Error todo() { return common::Error("not implemented yet"); }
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
void RefreshBackoff::record_refresh_failure(const AuthClock&) {}

boost::asio::awaitable<void> AuthManager::load_state() { co_return; }
boost::asio::awaitable<std::optional<client_common::AuthState>> AuthManager::current_state() { co_return state; }
boost::asio::awaitable<bool> AuthManager::needs_refresh() { co_return false; }
boost::asio::awaitable<common::Result<std::string>> AuthManager::valid_access_token() { co_return todo(); }
boost::asio::awaitable<common::Status> AuthManager::refresh_access_token() { co_return todo(); }
boost::asio::awaitable<common::Status> AuthManager::save_auth_state() { co_return todo(); }
boost::asio::awaitable<common::Status> AuthManager::clear_auth_state() { co_return todo(); }
boost::asio::awaitable<void> AuthManager::clear_expired_auth() { co_return; }
boost::asio::awaitable<common::Result<qorvane::auth::v1::AuthTokens>> AuthManager::login(std::string, std::string) {
  co_return todo();
}

boost::asio::awaitable<void> run_refresh_task(std::shared_ptr<AuthManager>, common::CancellationToken,
                                              std::chrono::milliseconds) {
  co_return;
}

}  // namespace qorvane::clientd::auth
