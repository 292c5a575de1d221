#pragma once
// The tray icon (Ayatana AppIndicator, a StatusNotifierItem on the session bus)
// with its menu "Show" and "Quit".

#include <filesystem>

#include "context.hpp"
#include "qorvane/common/error.hpp"
#include "tray_events.hpp"

namespace qorvane::gui {

// Builds the tray for the process's lifetime; its menu acts on `target`, its
// picture is written into `folder` (a TrayFolder's).
common::Result<void> setup_tray(const AppContext& context, TrayTarget& target, const std::filesystem::path& folder);

}  // namespace qorvane::gui
