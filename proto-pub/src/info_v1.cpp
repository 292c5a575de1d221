// Field tables of the profile protocol, package qorvane.info.v1.

#include "qorvane/proto/info_v1.hpp"

#include "engine.hpp"

namespace qorvane::proto::detail {
namespace info_v1 = qorvane::info::v1;

// Empty request: the fields tuple is empty and no Self alias is declared, since no member is
// named.
template <>
struct Schema<info_v1::GetProfileRequest> {
  static constexpr std::string_view name = "GetProfileRequest";
  static constexpr auto fields = std::tuple{};
};

template <>
struct Schema<info_v1::Profile> {
  using Self = info_v1::Profile;
  static constexpr std::string_view name = "Profile";
  // Fields are listed in ascending number order, as in every table of these files.
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, email),
      QV_FIELD(2, display_name),
      QV_FIELD(3, preferences),
  };
};

template <>
struct Schema<info_v1::GetProfileResponse> {
  using Self = info_v1::GetProfileResponse;
  static constexpr std::string_view name = "GetProfileResponse";
  static constexpr auto fields = std::tuple{
      QV_FIELD(1, profile),
  };
};

}  // namespace qorvane::proto::detail

// One definition line per message type with a Schema above; the three lines match the three
// specializations.
QV_PROTO_DEFINE_MESSAGE(qorvane::info::v1::GetProfileRequest)
QV_PROTO_DEFINE_MESSAGE(qorvane::info::v1::Profile)
QV_PROTO_DEFINE_MESSAGE(qorvane::info::v1::GetProfileResponse)
