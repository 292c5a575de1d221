#pragma once
// One run of qorvane-client: runtime, logging, command line, daemon
// connection, one command, exit status.

namespace qorvane::cli {

int run_client(int argc, char** argv);

}  // namespace qorvane::cli
