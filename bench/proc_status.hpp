#pragma once
// A process's memory as the kernel tells it: one field of /proc/<pid>/status
// ("VmRSS", "RssAnon", ...) in KiB, or -1 when the process or field is gone.

#include <sys/types.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace qorvane::bench {

inline long status_kib(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  return -1;
}

}  // namespace qorvane::bench
