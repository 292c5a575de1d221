#pragma once
// What every command handler of the command-line client shares: the client
// it is handed, and its outcome.

#include <boost/asio/awaitable.hpp>
#include <utility>
#include <variant>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/status.hpp"
#include "qorvane/stubs/client_service.hpp"

namespace qorvane::cli {

using client::v1::ClientServiceClient;

// A failure whose line the handler has printed already; the entry prints
// nothing more for it. Its text is the text of the failure it wraps.
struct ReportedError {
  common::Error wrapped;
  const std::string& text() const { return wrapped.message(); }
};

using CommandError = std::variant<ReportedError, common::Error>;
using CommandResult = common::Result<void, CommandError>;
using CommandTask = boost::asio::awaitable<CommandResult>;

// The ReportedError of a failed call: its status travels as the payload.
inline ReportedError reported(rpc::Status status) {
  std::string message = status.message();
  return ReportedError{common::Error::with_payload(std::move(status), std::move(message))};
}

inline CommandResult success() { return CommandResult{}; }

}  // namespace qorvane::cli
