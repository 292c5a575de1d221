/*
 * Client stub for the info service: get_profile sends its request as one unary call on the channel
 * and returns the result.
 */
#include "qorvane/stubs/info_service.hpp"

#include <string>

#include "qorvane/stubs/unary.hpp"

namespace qorvane::info::v1 {

InfoServiceClient::Result<GetProfileResponse> InfoServiceClient::get_profile(rpc::Request<GetProfileRequest> request) {
  return stubs::unary_call<GetProfileResponse>(channel_, "/qorvane.info.v1.InfoService/GetProfile",
                                               std::move(request));
}

}  // namespace qorvane::info::v1
