#pragma once
// The desktop program's start-up and event loop.

#include <memory>
#include <string_view>

#include "bridge.hpp"

namespace qorvane::gui {

// The launch arguments of the start-on-boot entry: a start at logon is a hidden start.
inline constexpr std::string_view kMinimizedFlag = "--minimized";

// True when an argument (the program's path included) is exactly "--minimized".
bool has_minimized_flag(int argc, const char* const* argv);

// The program's commands: the command layer when the build has it, else a
// dispatcher that knows none.
std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::string_view application_id);

// Runs the program; returns the exit status (0 after Quit). Fatal start-up
// errors end the process with status 101 and their text on standard error.
int run(int argc, char** argv);

}  // namespace qorvane::gui
