/*
 * Starts the desktop program: logging first, then the hidden-start flag, the command dispatcher
 * and the application context, then the display, the main window, the tray folder and the tray
 * icon, and finally the GTK event loop. Application ties the window to the tray as its TrayTarget,
 * so the tray's Show and Quit call into it. Its exit stores the code that run returns once
 * gtk_main comes back. SIGTERM and SIGINT reach that same exit path.
 */
#include "run.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>

#include "app_config.hpp"
#include "context.hpp"
#include "glib_log.hpp"
#include "main_window.hpp"
#include "qorvane/common/fatal.hpp"
#include "qorvane/common/log.hpp"
#include "tray.hpp"
#include "tray_folder.hpp"

namespace qorvane::gui {

namespace {

#ifdef QV_GUI_DEV_SERVER
constexpr bool kUseDevServer = true;
#else
constexpr bool kUseDevServer = false;
#endif
#ifdef QV_GUI_DEVTOOLS
constexpr bool kDeveloperTools = true;
#else
constexpr bool kDeveloperTools = false;
#endif

constexpr std::string_view kLog = "client_gui::app";

class Application final : public TrayTarget {
 public:
  // The window loads the build's development URL only when QV_GUI_DEV_SERVER is defined; otherwise
  // it gets an empty URL.
  Application(const AppContext& context, CommandDispatcher& dispatcher, bool hidden)
      : window_(MainWindowOptions{&context, &dispatcher,
                                  kUseDevServer ? std::string(generated::kDevUrl) : std::string(), kDeveloperTools,
                                  !hidden}) {}

  int exit_code() const { return exit_code_; }

  void show_main_window() override { window_.show_and_focus(); }
  void exit(int code) override {
    // The code is stored before the loop is told to stop, so run reads it after gtk_main returns.
    exit_code_ = code;
    gtk_main_quit();
  }

 private:
  MainWindow window_;
  int exit_code_ = 0;
};

}  // namespace

int run(int argc, char** argv) {
  log::init_logging("client-gui");
  route_glib_logs();
  // GTK takes its own options out of argv; the hidden start reads them all.
  const bool minimized = has_minimized_flag(argc, argv);

  auto dispatcher = make_command_dispatcher(generated::kIdentifier);
  const AppContext context = generated_context_on_thread(embedded_assets());

  if (!gtk_init_check(&argc, &argv)) {
    common::fatal_error("Failed to run the application: cannot open the display");
  }
  g_set_application_name(context.package.name.c_str());
  // A hidden start never maps the window, so it does not flash up first.
  Application app(context, *dispatcher, minimized);
  auto folder = TrayFolder::make(context.identifier);
  if (!folder) common::fatal_error("Failed to setup app: " + folder.error().message());
  if (auto tray = setup_tray(context, app, folder->path()); !tray) {
    // The folder is removed here by hand because fatal_error ends the process.
    folder->remove();
    common::fatal_error("Failed to setup app: " + tray.error().message());
  }
  // SIGTERM and SIGINT end the event loop as Quit does, so the program cleans up after itself.
  struct Ending {
    Application* app;
    const char* signal;
  };
  // Static, so each record stays at a fixed address for as long as its signal source may fire; the
  // callback gets only this pointer.
  static Ending term{&app, "SIGTERM"}, interrupt{&app, "SIGINT"};
  for (auto [number, ending] : {std::pair{SIGTERM, &term}, std::pair{SIGINT, &interrupt}}) {
    // The plus turns the capture-less lambda into a plain function pointer for GLib. Returning
    // G_SOURCE_REMOVE makes each signal end the loop once.
    g_unix_signal_add(number, +[](gpointer data) -> gboolean {
      auto* e = static_cast<Ending*>(data);
      log::info(kLog, "Ending on {}", e->signal);
      e->app->exit(0);
      return G_SOURCE_REMOVE;
    }, ending);
  }

  log::debug(kLog, "Event loop starting");
  gtk_main();
  log::debug(kLog, "Event loop ended");
  return app.exit_code();
}

}  // namespace qorvane::gui
