#include "daemon/app/local_limits.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <string>

#include "qorvane/common/log.hpp"
#include "qorvane/platform/known_folders.hpp"

namespace qorvane::clientd::app {

namespace {

constexpr std::string_view kLog = "qorvane_clientd";

std::optional<std::uint64_t> env_number(const char* name) {
  const auto text = platform::env_var(name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc{} || end != text->data() + text->size()) {
    log::warn(kLog, "Ignoring {}: not a whole number", name);
    return std::nullopt;
  }
  return value;
}

}  // namespace

LocalLimits LocalLimits::from_env(std::uint64_t open_files) {
  LocalLimits limits;
  // Root and the daemon's own user administer it: other users cannot take
  // their room.
  limits.connections.administrators = {0};
  if (::geteuid() != 0) limits.connections.administrators.push_back(::geteuid());
  if (auto v = env_number("QORVANE_CLIENTD_MAX_CONNECTIONS_PER_USER")) limits.connections.per_user = *v;
  if (auto v = env_number("QORVANE_CLIENTD_MAX_CONNECTIONS")) limits.connections.total = *v;
  if (auto v = env_number("QORVANE_CLIENTD_PREFACE_TIMEOUT_MS")) limits.preface_timeout = std::chrono::milliseconds(*v);
  if (auto v = env_number("QORVANE_CLIENTD_IDLE_TIMEOUT_MS")) limits.idle_timeout = std::chrono::milliseconds(*v);
  // Every connection is a descriptor: all of them (other users' total and
  // the administrators' reserve) fit in what the limit leaves after the
  // daemon's own. With few descriptors the reserve takes at most half.
  const std::uint64_t room = open_files > 2 * RESERVED_DESCRIPTORS ? open_files - RESERVED_DESCRIPTORS
                                                                   : open_files / 2;
  auto& c = limits.connections;
  c.admin_reserve = std::min<std::uint64_t>(c.admin_reserve, room / 2);
  c.total = std::min<std::uint64_t>(c.total, std::max<std::uint64_t>(room - c.admin_reserve, 1));
  return limits;
}

std::uint64_t raise_open_file_limit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
  }
  return lim.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace qorvane::clientd::app
