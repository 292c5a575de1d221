#pragma once
// Runs a program by absolute path with separate arguments: no shell, no PATH
// search, standard input empty, standard output and standard error captured,
// SIGPIPE at its default whatever this process does with it.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qorvane::platform {

struct ProcessOutput {
  // Empty when the program ran to its end; otherwise why it could not be
  // started or waited for (exit_code is then meaningless).
  std::string start_error;
  int exit_code = -1;
  std::string stdout_bytes;
  std::string stderr_bytes;
};

// Each captured stream is cut at `max_output` bytes (the rest is read and dropped).
ProcessOutput run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::size_t max_output = 1 << 20);

}  // namespace qorvane::platform

namespace qorvane::platform {

// A child that cannot outlive this process. The kernel sends a child its
// parent-death signal when the thread that forked it ends, so every such
// child is forked by one thread of its own that runs as long as the process:
// whatever thread asks, the child ends with the process, also when the
// process is killed outright, and never earlier.
//
// The child gets standard input and output on /dev/null and keeps standard
// error, no other descriptor, an empty signal mask and every signal at its
// default, and exactly `env` as its environment. The caller reaps it.
struct BoundChild {
  pid_t pid = -1;
  std::string error;  // why it could not be started; empty when it runs
};
BoundChild start_bound_child(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::vector<std::string>& env, int death_signal);

}  // namespace qorvane::platform
