#include "run.hpp"

#include <gtk/gtk.h>


#include "app_config.hpp"
#include "context.hpp"
#include "glib_log.hpp"
#include "main_window.hpp"
#include "qorvane/common/fatal.hpp"
#include "qorvane/common/log.hpp"
#include "tray.hpp"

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
  Application(const AppContext& context, CommandDispatcher& dispatcher, bool hidden)
      : window_(MainWindowOptions{&context, &dispatcher,
                                  kUseDevServer ? std::string(generated::kDevUrl) : std::string(), kDeveloperTools,
                                  !hidden}) {}

  int exit_code() const { return exit_code_; }

  void show_main_window() override { window_.show_and_focus(); }
  void exit(int code) override {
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
  if (auto tray = setup_tray(context, app); !tray) {
    common::fatal_error("Failed to setup app: " + tray.error().message());
  }

  log::debug(kLog, "Event loop starting");
  gtk_main();
  return app.exit_code();
}

}  // namespace qorvane::gui
