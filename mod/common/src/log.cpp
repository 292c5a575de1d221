#include "qorvane/common/log.hpp"

namespace qorvane::log {
namespace detail {
std::atomic<std::uint8_t> g_max_level{0};
void vlog(Level, std::string_view, fmt::string_view, fmt::format_args) noexcept {}
}  // namespace detail
void init_logging(std::string_view) {}
}  // namespace qorvane::log
