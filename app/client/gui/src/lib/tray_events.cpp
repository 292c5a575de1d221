/*
 * Maps tray menu ids and icon clicks onto a TrayTarget: "show" focuses the window and "quit" exits
 * with status 0.
 */
#include "tray_events.hpp"

namespace qorvane::gui {

void on_menu_event(std::string_view id, TrayTarget& target) {
  if (id == kMenuShow) {
    target.show_main_window();
  } else if (id == kMenuQuit) {
    target.exit(0);
  }
}

void on_tray_icon_event(const TrayIconEvent& event, TrayTarget& target) {
  if (event.kind == TrayEventKind::Click && event.button == MouseButton::Left && event.state == ButtonState::Up) {
    target.show_main_window();
  }
}

}  // namespace qorvane::gui
