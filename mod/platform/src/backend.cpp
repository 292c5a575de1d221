#include "qorvane/platform/backend.hpp"

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace qorvane::platform {

namespace {
std::atomic<Backend> default_backend_{Backend::StandIn};
}  // namespace

std::string backend_setting_text() {
  const char* v = std::getenv(kBackendVariable);
  return v != nullptr ? v : "";
}

std::optional<Backend> selected_backend() {
  const std::string v = backend_setting_text();
  if (v.empty()) return default_backend();
  if (v == "standin") return Backend::StandIn;
  if (v == "linux") return Backend::Linux;
  return std::nullopt;
}

Backend default_backend() { return default_backend_.load(std::memory_order_relaxed); }

void set_default_backend(Backend backend) { default_backend_.store(backend, std::memory_order_relaxed); }

Backend default_backend_beside(const std::filesystem::path& executable_dir) {
  std::error_code ec;
  if (!executable_dir.empty() && std::filesystem::is_directory(executable_dir / "binaries", ec)) return Backend::StandIn;
  return Backend::Linux;
}

const char* backend_name(Backend backend) { return backend == Backend::Linux ? "linux" : "standin"; }

}  // namespace qorvane::platform
