#pragma once
// The TLS client context of tls.hpp as a boost::asio::ssl::context.
// Include only where Asio is used.

#include <boost/asio/ssl/context.hpp>

#include "qorvane/common/tls.hpp"

namespace qorvane::common {

// Takes over the context made by make_client_context. After creating the
// stream, call prepare_client_ssl(stream.native_handle(), host) before the
// handshake.
inline Result<boost::asio::ssl::context> make_asio_client_context(const ClientTlsConfig& config, std::string_view host) {
  auto ctx = make_client_context(config, host);
  if (!ctx) return std::move(ctx).error();
  return boost::asio::ssl::context(ctx->release());
}

}  // namespace qorvane::common
