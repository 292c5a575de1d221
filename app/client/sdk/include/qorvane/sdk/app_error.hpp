#pragma once
// The error record the desktop program's commands hand to its web front end,
// and the mapping from a failed ClientService call to it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "qorvane/rpc/status.hpp"

namespace qorvane::sdk {

enum class ErrorCode {
  daemon_unavailable,
  unauthenticated,
  invalid_argument,
  failed_precondition,
  internal,
};

// "daemon_unavailable", "unauthenticated", ...
std::string_view error_code_name(ErrorCode code) noexcept;

struct AppError {
  ErrorCode code = ErrorCode::internal;
  std::string message;
  friend bool operator==(const AppError&, const AppError&) = default;
};

// 3 invalid_argument, 9 failed_precondition, 14 daemon_unavailable,
// 16 unauthenticated, anything else internal; the message unchanged.
AppError status_to_app_error(rpc::Status status);

// {"code":"...","message":"..."}, members in that order.
void to_json(nlohmann::json& out, const AppError& error);
void to_json(nlohmann::json& out, ErrorCode code);
// The compact JSON text of the record.
std::string to_json_text(const AppError& error);

}  // namespace qorvane::sdk
