#include "qorvane/platform/backend.hpp"

#include <cstdlib>

namespace qorvane::platform {

std::string backend_setting_text() {
  const char* v = std::getenv(kBackendVariable);
  return v != nullptr ? v : "";
}

std::optional<Backend> selected_backend() {
  const std::string v = backend_setting_text();
  if (v.empty() || v == "standin") return Backend::StandIn;
  if (v == "linux") return Backend::Linux;
  return std::nullopt;
}

}  // namespace qorvane::platform
