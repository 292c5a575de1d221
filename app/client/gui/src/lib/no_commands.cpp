/*
 * Builds the dispatcher that knows no commands, ignoring the application id.
 */
#include "run.hpp"

namespace qorvane::gui {

std::unique_ptr<CommandDispatcher> make_command_dispatcher(std::string_view) { return std::make_unique<NoCommands>(); }

}  // namespace qorvane::gui
