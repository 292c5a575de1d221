#pragma once
// The check of one invocation from the page against the permission set that
// the build resolved from the capability files (config/).

#include <optional>
#include <string>
#include <string_view>

namespace qorvane::gui {

// Who sent an invocation.
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool own_content = false;  // the page is the program's own content
};

// Names of the shell's own operations: "plugin:<plugin>|<command>".
inline constexpr std::string_view kPluginPrefix = "plugin:";

// Empty when the invocation may go on to dispatch; else the refusal text,
// "Command {name} not allowed by ACL". Names without the "plugin:" prefix are
// the application's commands, which are not checked.
std::optional<std::string> check_invocation(std::string_view name, const Caller& caller);

}  // namespace qorvane::gui
