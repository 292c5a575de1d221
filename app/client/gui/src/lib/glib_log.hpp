#pragma once
// Routes the records of GLib, GTK and WebKit into the process logger.

namespace qorvane::gui {

// Installs the writer; call once, after init_logging and before GTK starts.
void route_glib_logs();

}  // namespace qorvane::gui
