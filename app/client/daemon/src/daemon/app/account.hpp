#pragma once
// Account details for GetAccountInfo: the profile and the active
// subscription, read with the user's access token and merged into one reply.

#include <boost/asio/awaitable.hpp>

#include "daemon/app/service_state.hpp"
#include "qorvane/common/error.hpp"
#include "qorvane/proto/client_v1.hpp"

namespace qorvane::clientd::app {

boost::asio::awaitable<common::Result<client::v1::GetAccountInfoResponse>> fetch_account_info(ServiceState& state);

}  // namespace qorvane::clientd::app
