/*
 * Process entry point: passes argc and argv to run_client and returns its result as the exit
 * status.
 */
#include "app.hpp"

int main(int argc, char** argv) { return qorvane::cli::run_client(argc, argv); }
