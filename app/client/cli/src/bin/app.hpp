#pragma once
// One run of qorvane-client: runtime, logging, command line, daemon
// connection, one command, exit status.

#include <boost/asio/io_context.hpp>

#include "commands/command.hpp"

namespace qorvane::cli {

int run_client(int argc, char** argv);

// Runs the main task on `runtime` until it has ended and gives the exit
// status: 0 on success; 1 on a failure, whose line is printed here unless the
// task reported it already (ReportedError). An exception that ends the task
// is such a failure: its text is printed as the error marker line.
int run_main_task(boost::asio::io_context& runtime, CommandTask task);

}  // namespace qorvane::cli
