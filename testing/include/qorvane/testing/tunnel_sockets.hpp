#pragma once
// Tunnel control sockets of a run's own: wireguard-go keeps them in
// /run/wireguard, one folder for every network namespace of the machine.

#include <string>

namespace qorvane::testing {

// Gives this process, and what it starts from now on, a mount namespace of
// its own where /run/wireguard is an empty folder of its own: a tmpfs on the
// machine's folder, or, where the machine has none, a /run of the
// namespace's own holding the machine's entries bound back in place and the
// folder (nothing is made on the machine). Made once; later calls yield the
// first call's outcome. Empty on success, else why not. Needs root; call it
// from the main thread before any other thread starts.
std::string isolate_tunnel_sockets();

}  // namespace qorvane::testing
