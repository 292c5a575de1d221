#pragma once
// gRPC status: the outcome of every call. Codes carry the numbers of the gRPC
// standard; the message is plain text (percent-encoded only on the wire).

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "qorvane/rpc/metadata.hpp"

namespace qorvane::rpc {

enum class Code : std::int32_t {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// The upper-case name of a code ("INVALID_ARGUMENT"); unknown numbers give "UNKNOWN".
std::string_view code_name(Code code) noexcept;
// The sentence that describes a code ("Client specified an invalid argument").
std::string_view code_description(Code code) noexcept;
// A number received on the wire as a code; numbers outside 0..16 become Unknown.
Code code_from_int(std::int64_t value) noexcept;

class Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  Status(Code code, std::string message, std::string details, Metadata metadata)
      : code_(code), message_(std::move(message)), details_(std::move(details)), metadata_(std::move(metadata)) {}

  static Status ok() { return {}; }

  Code code() const noexcept { return code_; }
  bool is_ok() const noexcept { return code_ == Code::Ok; }
  const std::string& message() const noexcept { return message_; }
  // Binary details, sent as "grpc-status-details-bin" when not empty.
  const std::string& details() const noexcept { return details_; }
  const Metadata& metadata() const noexcept { return metadata_; }
  Metadata& metadata() noexcept { return metadata_; }

  void set_details(std::string details) { details_ = std::move(details); }
  void set_metadata(Metadata metadata) { metadata_ = std::move(metadata); }

  // "code: '{description}'" then ", message: \"...\"" (quoted and escaped) when
  // there is a message. The one-line form the daemon's error lines show.
  std::string display_text() const;

  friend bool operator==(const Status& a, const Status& b) {
    return a.code_ == b.code_ && a.message_ == b.message_ && a.details_ == b.details_;
  }

 private:
  Code code_ = Code::Ok;
  std::string message_;
  std::string details_;
  Metadata metadata_;
};

// A text in double quotes with quote, backslash, \t, \r, \n and NUL escaped and
// every other control character as \u{hex}; other characters stand unchanged.
std::string quoted_text(std::string_view text);

}  // namespace qorvane::rpc
