#pragma once
// What the tray's menu items and icon events do, apart from the indicator
// that delivers them, so that the table can be tested without a session bus.

#include <string_view>

namespace qorvane::gui {

// What the tray acts on.
class TrayTarget {
 public:
  virtual ~TrayTarget() = default;
  // Shows window "main" and gives it the focus; nothing when it does not exist.
  virtual void show_main_window() = 0;
  // Ends the program with `code`.
  virtual void exit(int code) = 0;
};

enum class TrayEventKind { Click, DoubleClick, Enter, Move, Leave };
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Down, Up };

struct TrayIconEvent {
  TrayEventKind kind = TrayEventKind::Click;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Up;
};

inline constexpr std::string_view kMenuShow = "show";
inline constexpr std::string_view kMenuQuit = "quit";

// "show" shows and focuses the window, "quit" exits with 0, other ids do nothing.
void on_menu_event(std::string_view id, TrayTarget& target);

// A left click shows and focuses the window when the button is released; every
// other event does nothing.
void on_tray_icon_event(const TrayIconEvent& event, TrayTarget& target);

}  // namespace qorvane::gui
