#pragma once
// Window "main": a GTK window holding the web view that shows the embedded
// front end, with the command bridge and the navigation lock.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>
#include <string_view>

#include "bridge.hpp"
#include "context.hpp"
#include "reload_budget.hpp"

namespace qorvane::gui {

// The scheme and origin under which the front end is served.
inline constexpr std::string_view kAppScheme = "qorvane";
inline constexpr std::string_view kAppOrigin = "qorvane://localhost";
inline constexpr std::string_view kBridgeHandler = "bridge";

struct MainWindowOptions {
  const AppContext* context = nullptr;
  CommandDispatcher* dispatcher = nullptr;
  // The development server the page is loaded from instead (debug builds only); empty: the embedded page.
  std::string dev_url;
  bool developer_tools = false;
  // False for a hidden start: the window is made (and its page loaded) but never mapped.
  bool visible = true;
  // Reloads of the page after its web process ended; past them an error page stays.
  std::size_t max_reloads = 3;
  std::chrono::steady_clock::duration reload_period = std::chrono::minutes(1);
};

// The page shown once the web process has ended more often than the window
// reloads it: plain HTML, no script, saying why.
std::string ended_page_html(std::string_view reason, std::size_t times, std::chrono::steady_clock::duration period);

class MainWindow {
 public:
  // Creates the window, shown unless the options say otherwise, and starts loading the page.
  explicit MainWindow(MainWindowOptions options);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  GtkWindow* window() const noexcept { return GTK_WINDOW(window_); }
  WebKitWebView* web_view() const noexcept { return view_; }

  // Failures of these are of no consequence and not reported.
  void show_and_focus();
  void hide();

  // Whether the page at `uri` may be shown in the window.
  bool navigation_allowed(std::string_view uri) const;

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self);

  MainWindowOptions options_;
  std::unique_ptr<Bridge> bridge_;
  ReloadBudget reloads_;
  bool gave_up_ = false;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_manager_ = nullptr;
};

}  // namespace qorvane::gui
