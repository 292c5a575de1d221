#pragma once
// The refusals of the connect flow that the local service answers with a
// code of their own. The connect flow attaches one as the payload of its
// error, so that the status is chosen by kind and never by searching the
// error's text (a provider message or a server id can hold any words).
//
//   return common::Error::with_payload(app::ConnectRefusal::AlreadyConnected,
//                                      "Already connected or connecting");

namespace qorvane::clientd::app {

enum class ConnectRefusal {
  AlreadyConnected,  // "Already connected or connecting"
  InvalidServerId,   // "Invalid server ID"
  UnknownGatewayId,  // "Unknown gateway ID: {id}"
  DaemonStopping,    // "The daemon is stopping": the stop ended the connect
};

}  // namespace qorvane::clientd::app
