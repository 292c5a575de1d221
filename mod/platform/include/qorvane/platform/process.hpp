#pragma once
// Runs a program by absolute path with separate arguments: no shell, no PATH
// search, standard input empty, standard output and standard error captured.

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
