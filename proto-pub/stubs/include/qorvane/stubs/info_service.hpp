#pragma once
// Client of qorvane.info.v1.InfoService. The provider's profile service.
// Every call follows the one unary procedure of the gRPC layer and ends with
// the response (message and metadata) or a status.

#include <boost/asio/awaitable.hpp>
#include <string_view>
#include <utility>

#include "qorvane/proto/info_v1.hpp"
#include "qorvane/rpc/channel.hpp"
#include "qorvane/rpc/service.hpp"

namespace qorvane::info::v1 {

inline constexpr std::string_view kInfoServiceName = "qorvane.info.v1.InfoService";

// Cheap to copy; copies share the channel.
// Pass request messages as named variables, not as brace-initialised
// temporaries inside the co_await expression: GCC 12 miscompiles
// `co_await client.login(LoginRequest{"user", "pw"})` (the temporary's
// short strings are relocated bitwise into the coroutine frame).
class InfoServiceClient {
 public:
  template <class M>
  using Result = boost::asio::awaitable<rpc::UnaryResult<M>>;

  explicit InfoServiceClient(rpc::Channel channel) : channel_(std::move(channel)) {}

  // GetProfile.
  Result<GetProfileResponse> get_profile(rpc::Request<GetProfileRequest> request);
  Result<GetProfileResponse> get_profile(GetProfileRequest message) {
    return get_profile(rpc::Request<GetProfileRequest>{std::move(message), {}, {}});
  }

  const rpc::Channel& channel() const noexcept { return channel_; }

 private:
  rpc::Channel channel_;
};

}  // namespace qorvane::info::v1
