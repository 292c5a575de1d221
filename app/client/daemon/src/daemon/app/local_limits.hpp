#pragma once
// What any local user may make the daemon hold: the pipe is open to every
// local user, so connections, their requests and their time are bounded.

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "adapters/ipc/pipe_listener.hpp"

namespace qorvane::clientd::app {

// The largest local request message. The biggest real one, a sign-in with
// its user name and password, is far below it.
inline constexpr std::size_t MAX_REQUEST_MESSAGE = 16 * 1024;
// Requests one local connection may have running at once.
inline constexpr std::uint32_t MAX_STREAMS_PER_CONNECTION = 16;
// The HTTP/2 receive window of one connection: the request bytes it may
// hold (frames being read, requests of calls not yet answered).
inline constexpr std::uint32_t CONNECTION_WINDOW = 256 * 1024;
// The largest request header block.
inline constexpr std::uint32_t MAX_HEADER_LIST = 8 * 1024;
// Answers one connection may leave unread before its calls wait.
inline constexpr std::size_t MAX_QUEUED_OUTPUT = 64 * 1024;
// Request bytes held by all connections together; past it no connection reads.
inline constexpr std::size_t REQUEST_BUDGET = 32u << 20;
// Descriptors kept back from connections for the daemon's own work
// (files, the firewall, the tunnel, the provider).
inline constexpr std::size_t RESERVED_DESCRIPTORS = 64;

struct LocalLimits {
  adapters::ipc::ConnectionLimits connections;
  // A connection that has not sent its HTTP/2 preface by then is closed.
  std::chrono::milliseconds preface_timeout{5000};
  // A connection with nothing arriving and no call running for this long is closed.
  std::chrono::milliseconds idle_timeout{300'000};

  // The defaults, changed by the environment (whole numbers):
  // QORVANE_CLIENTD_MAX_CONNECTIONS_PER_USER, QORVANE_CLIENTD_MAX_CONNECTIONS,
  // QORVANE_CLIENTD_PREFACE_TIMEOUT_MS, QORVANE_CLIENTD_IDLE_TIMEOUT_MS. The
  // administrators are root and the daemon's own user. All connections
  // together (the total and the administrators' reserve) never exceed what
  // `open_files` (the descriptor limit) leaves after RESERVED_DESCRIPTORS.
  static LocalLimits from_env(std::uint64_t open_files);
};

// Raises the soft limit on open files to the hard limit; returns the soft
// limit in force afterwards.
std::uint64_t raise_open_file_limit();

}  // namespace qorvane::clientd::app
