#pragma once
// The tray icon (Ayatana AppIndicator, a StatusNotifierItem on the session bus)
// with its menu "Show" and "Quit".

#include <filesystem>

#include "context.hpp"
#include "qorvane/common/error.hpp"
#include "tray_events.hpp"

namespace qorvane::gui {

// Where the tray's picture is written: $XDG_RUNTIME_DIR/<identifier> (made with
// mode 0700), or a private temporary folder when that variable is unset.
common::Result<std::filesystem::path> tray_icon_folder(const std::string& identifier);

// Builds the tray for the process's lifetime; its menu acts on `target`.
common::Result<void> setup_tray(const AppContext& context, TrayTarget& target);

}  // namespace qorvane::gui
