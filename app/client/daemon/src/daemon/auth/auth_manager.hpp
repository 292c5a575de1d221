#pragma once
// The authentication manager: the signed-in state and what the token
// operations need. Shared between the local control service and the
// background refresh task.

#include <chrono>
#include <cstdint>
#include <optional>

#include "api/gateway_client.hpp"
#include "daemon/app/gateway_client_config.hpp"
#include "qorvane/client_common/auth_store.hpp"
#include "qorvane/common/async_lock.hpp"

namespace qorvane::clientd::auth {

// The retry delay of failed background refreshes.
struct RefreshBackoff {
  std::optional<std::chrono::steady_clock::time_point> next_retry_at;
  std::uint32_t failures = 0;
};

struct AuthManager {
  AuthManager(app::GatewayClientConfig settings, client_common::AuthStore store)
      : gateway_settings(std::move(settings)), token_store(std::move(store)) {}

  app::GatewayClientConfig gateway_settings;
  client_common::AuthStore token_store;

  // The manager's own cached gateway connection (sign-in and refresh only).
  common::AsyncMutex gateway_client_mutex;
  std::optional<api::GatewayClient> gateway_client;  // guarded by gateway_client_mutex

  // Signed in or not.
  common::AsyncRwLock state_lock;
  std::optional<client_common::AuthState> state;  // guarded by state_lock

  // Serialises token refreshes.
  common::AsyncMutex refresh_lock;

  common::AsyncMutex backoff_mutex;
  RefreshBackoff backoff;  // guarded by backoff_mutex
};

}  // namespace qorvane::clientd::auth
