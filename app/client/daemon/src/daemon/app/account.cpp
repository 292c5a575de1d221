/*
 * Builds the account info reply: a valid access token from the auth manager, then the profile and
 * the active subscription read on one gateway client through read_on_gateway, whose fields are
 * copied into a GetAccountInfoResponse. A failure of the token or of either call is returned as it
 * is.
 */
#include "daemon/app/account.hpp"

#include "daemon/app/gateway_cache.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::app";

struct AccountDetails {
  info::v1::GetProfileResponse profile;
  pay::v1::GetActiveSubscriptionResponse subscription;
};

// The profile, then the subscription, on one client.
boost::asio::awaitable<common::Result<AccountDetails>> read_account(api::GatewayClient client, std::string token) {
  // The subscription is asked for only after the profile came back; the first failure ends the
  // read.
  auto profile = co_await client.get_profile(token);
  if (!profile.ok()) co_return std::move(profile).error();
  auto subscription = co_await client.get_active_subscription(token);
  if (!subscription.ok()) co_return std::move(subscription).error();
  co_return AccountDetails{std::move(profile).value(), std::move(subscription).value()};
}
}  // namespace

boost::asio::awaitable<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info(ServiceState& state) {
  log::debug(kLog, "Fetching account info via gateway API");
  auto token = co_await state.auth->valid_access_token();
  if (!token.ok()) co_return std::move(token).error();
  // Both calls again on a fresh connection when a change of the routes cut them.
  auto read = [token = std::move(token).value()](const api::GatewayClient& client) {
    return read_account(client, token);
  };
  auto details = co_await read_on_gateway(state, std::move(read));
  if (!details.ok()) co_return std::move(details).error();
  const info::v1::GetProfileResponse& profile = details->profile;
  const pay::v1::GetActiveSubscriptionResponse& subscription = details->subscription;

  client::v1::GetAccountInfoResponse reply;
  // Without a profile, email and display name keep their defaults while the subscription fields
  // are still filled.
  if (profile.profile) {
    reply.email = profile.profile->email;
    reply.display_name = profile.profile->display_name;
  }
  reply.subscription_plan = subscription.variant_name;
  reply.subscription_status = subscription.status;
  reply.subscription_renews_at = subscription.current_period_end;
  reply.subscription_is_recurring = subscription.is_recurring;
  co_return reply;
}

}  // namespace qorvane::clientd::app
