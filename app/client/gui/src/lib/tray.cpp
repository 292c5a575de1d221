#include "tray.hpp"

#include <fcntl.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "app_config.hpp"
#include "tray_folder.hpp"

namespace qorvane::gui {

namespace {

constexpr const char* kIconName = "qorvane-tray";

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
  AppIndicator* indicator = app_indicator_new(context.identifier.c_str(), icon.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    return common::Error("Failed to create the tray icon");
  }
  // The tooltip is the indicator's title; its label would show as text beside the icon.
  app_indicator_set_title(indicator, std::string(generated::kTrayTooltip).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The indicator lives until the process ends.
  return {};
}

}  // namespace qorvane::gui
