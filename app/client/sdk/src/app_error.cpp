/*
 * Maps daemon call statuses onto the desktop program's error codes and writes those errors as
 * JSON. status_to_app_error picks the code and keeps the status message as it is. Both to_json
 * overloads render the code through error_code_name, so a code and its JSON name always agree.
 */
#include "qorvane/sdk/app_error.hpp"

#include <nlohmann/json.hpp>

namespace qorvane::sdk {

// ErrorCode::internal breaks out to the final return, which also answers for any value outside the
// listed cases.
std::string_view error_code_name(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::daemon_unavailable:
      return "daemon_unavailable";
    case ErrorCode::unauthenticated:
      return "unauthenticated";
    case ErrorCode::invalid_argument:
      return "invalid_argument";
    case ErrorCode::failed_precondition:
      return "failed_precondition";
    case ErrorCode::internal:
      break;
  }
  return "internal";
}

// Only four status codes have a match; every other one, Unknown or Cancelled for instance, becomes
// internal.
AppError status_to_app_error(rpc::Status status) {
  ErrorCode code = ErrorCode::internal;
  switch (status.code()) {
    case rpc::Code::InvalidArgument:
      code = ErrorCode::invalid_argument;
      break;
    case rpc::Code::FailedPrecondition:
      code = ErrorCode::failed_precondition;
      break;
    case rpc::Code::Unavailable:
      code = ErrorCode::daemon_unavailable;
      break;
    case rpc::Code::Unauthenticated:
      code = ErrorCode::unauthenticated;
      break;
    default:
      break;
  }
  return AppError{code, status.message()};
}

void to_json(nlohmann::json& out, ErrorCode code) { out = std::string(error_code_name(code)); }

void to_json(nlohmann::json& out, const AppError& error) {
  // nlohmann's object sorts its keys; "code" < "message" keeps the required order.
  out = nlohmann::json::object();
  out["code"] = std::string(error_code_name(error.code));
  out["message"] = error.message;
}

std::string to_json_text(const AppError& error) {
  nlohmann::json j = error;
  // Compact output with no ASCII escaping; invalid UTF-8 is replaced instead of throwing, so an
  // error always yields text, e.g. {"code":"internal","message":""}.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace qorvane::sdk
