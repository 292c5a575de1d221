#pragma once
// Turning the error chain of a failed request into the gRPC status the
// local service answers with. Every decision is taken on the kind of a
// payload found in the chain (AuthError, ApiError, ConnectRefusal), never
// on the words of a message.

#include <optional>

#include "qorvane/common/error.hpp"
#include "qorvane/rpc/status.hpp"

namespace qorvane::clientd::grpc {

// The first link of the chain that carries a payload of type T.
template <class T>
const T* find_in_error_chain(const common::Error& error) {
  return error.find<T>();
}

// UNAUTHENTICATED with the AuthError's own text, or with the own text of a
// first ApiError of kind Auth; nothing otherwise.
std::optional<rpc::Status> auth_error_status(const common::Error& error);

// From the first ApiError: Request gives the provider's status unchanged,
// Connect UNAVAILABLE, InvalidResponse and PrepareRequest INTERNAL (with the
// error's outermost message); Auth and no ApiError give nothing.
std::optional<rpc::Status> api_error_status(const common::Error& error);

// The orders of checks of the three handlers that use the two above.
rpc::Status connect_vpn_status(const common::Error& error);
rpc::Status list_servers_status(const common::Error& error);
rpc::Status account_info_status(const common::Error& error);

}  // namespace qorvane::clientd::grpc
