#include "daemon/app/account.hpp"

#include "daemon/app/gateway_cache.hpp"
#include "daemon/auth/auth_manager.hpp"
#include "qorvane/common/log.hpp"

namespace qorvane::clientd::app {

namespace {
constexpr std::string_view kLog = "qorvane_clientd::daemon::app";
}

boost::asio::awaitable<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info(ServiceState& state) {
  log::debug(kLog, "Fetching account info via gateway API");
  auto token = co_await state.auth->valid_access_token();
  if (!token.ok()) co_return std::move(token).error();
  auto client = co_await gateway_client(state);
  if (!client.ok()) co_return std::move(client).error();

  auto profile = co_await client->get_profile(token.value());
  if (!profile.ok()) co_return std::move(profile).error();
  auto subscription = co_await client->get_active_subscription(token.value());
  if (!subscription.ok()) co_return std::move(subscription).error();

  client::v1::GetAccountInfoResponse reply;
  if (profile->profile) {
    reply.email = profile->profile->email;
    reply.display_name = profile->profile->display_name;
  }
  reply.subscription_plan = subscription->variant_name;
  reply.subscription_status = subscription->status;
  reply.subscription_renews_at = subscription->current_period_end;
  reply.subscription_is_recurring = subscription->is_recurring;
  co_return reply;
}

}  // namespace qorvane::clientd::app
