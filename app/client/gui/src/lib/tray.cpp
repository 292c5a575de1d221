#include "tray.hpp"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app_config.hpp"
#include "qorvane/common/log.hpp"
#include "tray_folder.hpp"

namespace qorvane::gui {

namespace {

constexpr const char* kIconName = "qorvane-tray";
constexpr std::string_view kLog = "client_gui::tray";

common::Status write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  // A sibling first, then a rename: a second instance never sees half a picture.
  const std::filesystem::path tmp = path.string() + fmt::format(".{}.tmp", getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error(fmt::format("Failed to write the tray icon {}", tmp.string()));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      auto e = errno_error(fmt::format("Failed to write the tray icon {}", tmp.string()));
      ::close(fd);
      ::unlink(tmp.c_str());
      return e;
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto e = errno_error(fmt::format("Failed to write the tray icon {}", path.string()));
    ::unlink(tmp.c_str());
    return e;
  }
  return {};
}

struct MenuItemData {
  const char* id;
  TrayTarget* target;
};

// The indicator, made anew when it stays unregistered while a tray watcher is there.
//
// Ayatana's indicator asks for the session bus and for the watcher's name owner at once, and
// reaches the watcher only through the bus it got: when the name owner answers first, the
// indicator never registers (nor does it later, until the watcher itself restarts).
class Indicator {
 public:
  Indicator(std::string id, std::string icon, std::string title, GtkMenu* menu)
      : id_(std::move(id)), icon_(std::move(icon)), title_(std::move(title)),
        menu_(GTK_MENU(g_object_ref_sink(menu))) {}

  bool make() {
    made_ = std::chrono::steady_clock::now();
    item_ = app_indicator_new(id_.c_str(), icon_.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    if (item_ == nullptr) return false;
    g_signal_connect(item_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(+[](AppIndicator*, gboolean up, gpointer p) {
                       static_cast<Indicator*>(p)->connected_ = up != FALSE;
                     }),
                     this);
    // The tooltip is the indicator's title; its label would show as text beside the icon.
    app_indicator_set_title(item_, title_.c_str());
    app_indicator_set_menu(item_, menu_);
    app_indicator_set_status(item_, APP_INDICATOR_STATUS_ACTIVE);
    return true;
  }

  // Watches the watcher's name and checks the registration now and then, for the process's lifetime.
  void watch() {
    g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { static_cast<Indicator*>(p)->watcher_ = true; },
        +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<Indicator*>(p)->watcher_ = false; }, this,
        nullptr);
    g_timeout_add_seconds(kCheckSeconds, +[](gpointer p) -> gboolean { return static_cast<Indicator*>(p)->check(); },
                          this);
  }

 private:
  static constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
  static constexpr guint kCheckSeconds = 5;
  static constexpr std::chrono::seconds kRegistrationGrace{10};
  static constexpr int kMaxRemakes = 3;

  gboolean check() {
    if (connected_ || remakes_ >= kMaxRemakes) return G_SOURCE_REMOVE;
    if (!watcher_ || std::chrono::steady_clock::now() - made_ < kRegistrationGrace) return G_SOURCE_CONTINUE;
    ++remakes_;
    log::warn(kLog, "The tray icon did not register with the desktop's tray; making it again ({} of {})", remakes_,
              kMaxRemakes);
    // The stuck indicator keeps a reference of its own: disposing of it takes its objects off the bus.
    g_signal_handlers_disconnect_by_data(item_, this);
    g_object_run_dispose(G_OBJECT(item_));
    g_object_unref(item_);
    item_ = nullptr;
    return make() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  std::string id_;
  std::string icon_;
  std::string title_;
  GtkMenu* menu_;
  AppIndicator* item_ = nullptr;
  std::chrono::steady_clock::time_point made_;
  bool connected_ = false;
  bool watcher_ = false;
  int remakes_ = 0;
};

}  // namespace

common::Status setup_tray(const AppContext& context, TrayTarget& target, const std::filesystem::path& folder) {
  const std::filesystem::path icon = folder / (std::string(kIconName) + ".png");
  if (auto written = write_private_file(icon, context.tray_png); !written) {
    return std::move(written).error();
  }

  GtkWidget* menu = gtk_menu_new();
  static constexpr struct {
    std::string_view id;
    const char* label;
  } kItems[] = {{kMenuShow, "Show"}, {kMenuQuit, "Quit"}};
  for (const auto& item : kItems) {
    GtkWidget* widget = gtk_menu_item_new_with_label(item.label);
    auto* data = new MenuItemData{item.id.data(), &target};
    g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
          auto* d = static_cast<MenuItemData*>(p);
          on_menu_event(d->id, *d->target);
        }),
        data, [](gpointer p, GClosure*) { delete static_cast<MenuItemData*>(p); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  gtk_widget_show_all(menu);

  // The indicator delivers no click on the icon itself: panels open the menu on
  // a left click, so "Show" is the way back to the window.
  // The icon by its full path: with an icon theme path instead, the indicator's
  // fallback for a session without a tray host reads past the theme's search path.
  auto* indicator = new Indicator(context.identifier, icon.string(), std::string(generated::kTrayTooltip), GTK_MENU(menu));
  if (!indicator->make()) {
    gtk_widget_destroy(menu);
    delete indicator;
    return common::Error("Failed to create the tray icon");
  }
  // The indicator lives until the process ends.
  indicator->watch();
  return {};
}

}  // namespace qorvane::gui
