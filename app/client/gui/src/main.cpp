/*
 * Hands the process's arguments to run and returns its exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return qorvane::gui::run(argc, argv); }
