#pragma once
// Messages of the provider's profile protocol, package qorvane.info.v1.
// Plain records; the codec operations (encoded_len, encode, decode) are
// declared at the bottom. Never logged, so no debug text.

#include <optional>
#include <string>

#include "qorvane/proto/codec.hpp"

namespace qorvane::info::v1 {

struct GetProfileRequest {
  bool operator==(const GetProfileRequest&) const = default;
};

struct Profile {
  std::string email;
  std::string display_name;
  std::string preferences;
  bool operator==(const Profile&) const = default;
};

struct GetProfileResponse {
  std::optional<Profile> profile;
  bool operator==(const GetProfileResponse&) const = default;
};

}  // namespace qorvane::info::v1

QV_PROTO_DECLARE_MESSAGE(qorvane::info::v1::GetProfileRequest)
QV_PROTO_DECLARE_MESSAGE(qorvane::info::v1::Profile)
QV_PROTO_DECLARE_MESSAGE(qorvane::info::v1::GetProfileResponse)
