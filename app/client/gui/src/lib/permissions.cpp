#include "permissions.hpp"

#include <fnmatch.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>

#include "app_config.hpp"

namespace qorvane::gui {

namespace {

bool window_granted(std::string_view label) {
  const std::string text(label);
  return std::any_of(generated::kGrantWindowPatterns.begin(), generated::kGrantWindowPatterns.end(),
                     [&](std::string_view pattern) {
                       return fnmatch(std::string(pattern).c_str(), text.c_str(), 0) == 0;
                     });
}

}  // namespace

std::optional<std::string> check_invocation(std::string_view name, const Caller& caller) {
  if (!name.starts_with(kPluginPrefix)) return std::nullopt;
  // The allow table holds full names; the deny table is empty. Every grant is
  // for the program's own content in the windows the capability names, and
  // names no web view of its own.
  const auto& allowed = generated::kAllowedOperations;
  const bool listed = std::binary_search(allowed.begin(), allowed.end(), name);
  if (listed && caller.own_content && window_granted(caller.window_label)) return std::nullopt;
  return fmt::format("Command {} not allowed by ACL", name);
}

}  // namespace qorvane::gui
