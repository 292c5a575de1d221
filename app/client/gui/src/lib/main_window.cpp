/*
 * Builds the main GTK window around a WebKit view that serves the embedded front end from the
 * program's own URI scheme. It injects the bridge script with a fresh token and passes page
 * messages to the Bridge. Bridge replies may arrive on any thread; ReplyHandle posts each one to
 * the main context, where it is returned to the page and its references are dropped. Navigation,
 * both in policy decisions and in scheme requests, is limited to the app origin and, when set, the
 * development URL. When the web process ends, the page is reloaded while the ReloadBudget allows;
 * after that a static error page is shown, and later ends are only logged.
 */
#include "main_window.hpp"

#include <libsoup/soup.h>

#include <cstring>
#include <string>

#include "app_config.hpp"
#include "qorvane/common/log.hpp"

#include <fmt/format.h>

namespace qorvane::gui {

namespace {

constexpr std::string_view kLog = "client_gui::window";

// The bridge's answer to one message, returned on the main thread. The reply
// keeps the page's promise; a page or view gone meanwhile simply never sees it.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* js;
  std::string envelope;
  // False when the handle was dropped without an answer; the reply is then only released.
  bool deliver;
};

// Runs on the main context. It returns G_SOURCE_REMOVE so it runs once, and free_reply then runs
// as its destroy notify.
gboolean return_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  if (p->deliver) {
    // The envelope is handed to the page as one JavaScript string value; it is not parsed here.
    JSCValue* value = jsc_value_new_string(p->js, p->envelope.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
  }
  return G_SOURCE_REMOVE;
}

// Drops the two references taken in ReplyHandle's constructor and deletes the PendingReply,
// whether or not a value was delivered.
void free_reply(gpointer data) {
  auto* p = static_cast<PendingReply*>(data);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->js);
  delete p;
}

// Holds the reply until the bridge answers; let go on the main thread whatever happens.
class ReplyHandle {
 public:
  ReplyHandle(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(JSC_CONTEXT(g_object_ref(js))) {}
  // If the bridge's Reply is destroyed without being called, destruction still posts the release
  // to the main context. This keeps the WebKit references from being dropped on a worker thread.
  ~ReplyHandle() { settle(std::string(), false); }
  ReplyHandle(const ReplyHandle&) = delete;
  ReplyHandle& operator=(const ReplyHandle&) = delete;

  void answer(std::string envelope) { settle(std::move(envelope), true); }

 private:
  void settle(std::string envelope, bool deliver) {
    // Makes settle run only once: after answer, the destructor finds reply_ null and posts
    // nothing.
    if (reply_ == nullptr) return;  // answered already
    // Unanswered (deliver false): the reply is released without a value, on the main thread too.
    auto* p = new PendingReply{reply_, js_, std::move(envelope), deliver};
    reply_ = nullptr;
    js_ = nullptr;
    // The null context means the default main context. If the calling thread owns it, GLib may run
    // return_reply at once; otherwise it is queued. In both cases free_reply follows.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, return_reply, p, free_reply);
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* js_;
};

// A value outside these cases leaves the switch and gets the generic text.
std::string_view termination_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "it crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "it used more memory than it may";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "it was ended";
  }
  return "of an unknown cause";
}

// Escapes &, <, > and the double quote; single quotes pass through unchanged. For example, `A<B &
// "C"` becomes `A&lt;B &amp; &quot;C&quot;`.
std::string html_text(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Gives the property's text only when it is a string; a missing or non-string member gives an
// empty result. The token and the message pass through here, so the temporary copy is zeroed
// before it is freed.
std::string string_member(JSCValue* object, const char* name) {
  std::string out;
  JSCValue* member = jsc_value_object_get_property(object, name);
  if (member != nullptr && jsc_value_is_string(member)) {
    char* text = jsc_value_to_string(member);
    out = text;
    explicit_bzero(text, std::strlen(text));
    g_free(text);
  }
  if (member != nullptr) g_object_unref(member);
  return out;
}

}  // namespace

MainWindow::MainWindow(MainWindowOptions options)
    : options_(std::move(options)), reloads_(options_.max_reloads, options_.reload_period) {
  const auto& cfg = generated::kMainWindow;
  const AppContext& ctx = *options_.context;
  // The token is made once per window and kept by the bridge. The injected script below receives
  // the same value through token().
  bridge_ = std::make_unique<Bridge>(*options_.dispatcher, make_bridge_token(),
                                     Caller{cfg.label, cfg.label, /*own_content=*/true});

  web_context_ = webkit_web_context_new();
  // The window is passed as user data with no destroy notify, so it must outlive every scheme
  // request.
  webkit_web_context_register_uri_scheme(web_context_, std::string(kAppScheme).c_str(), on_scheme_request, this,
                                         nullptr);

  content_manager_ = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(
      content_manager_, std::string(kBridgeHandler).c_str(), nullptr);
  // The detail "bridge" in the signal name must equal kBridgeHandler, or on_message never fires.
  g_signal_connect(content_manager_, "script-message-with-reply-received::bridge", G_CALLBACK(on_message), this);
  // The script, and with it the token, reaches only the top frame of our own origin.
  const std::string own_pattern = std::string(kAppOrigin) + "/*";
  std::string dev_pattern;
  // The array is null-terminated: the own origin first, the development pattern if there is one,
  // then null. dev_pattern must stay alive until webkit_user_script_new has read it.
  const char* allow[3] = {own_pattern.c_str(), nullptr, nullptr};
  if (!options_.dev_url.empty()) {
    dev_pattern = options_.dev_url + "*";
    allow[1] = dev_pattern.c_str();
  }
  const std::string source = bridge_script(kBridgeHandler, bridge_->token());
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(content_manager_, script);
  webkit_user_script_unref(script);

  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                       content_manager_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_javascript(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, options_.developer_tools ? TRUE : FALSE);
  // Together with the create handler below and the ignored new-window decisions, this keeps the
  // page from opening windows.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  // window.open skips decide-policy: no new view is ever made.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     // Returning null from create means no new view is made.
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(window_);
  gtk_window_set_title(win, std::string(cfg.title).c_str());
  gtk_window_set_default_size(win, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, cfg.resizable ? TRUE : FALSE);
  gtk_window_set_position(win, cfg.center ? GTK_WIN_POS_CENTER : GTK_WIN_POS_NONE);
  const WindowIcon& icon = ctx.window_icon;
  if (!icon.rgba.empty()) {
    // g_bytes_new copies the pixels, so the pixbuf does not point into the context. A rowstride of
    // width * 4 matches the packed rows that decode_icon produces.
    GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    gtk_window_set_icon(win, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }
  // A close only hides the window; the page keeps its state.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     // TRUE stops the default handler, which would destroy the window.
                     return TRUE;
                   }),
                   nullptr);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  if (cfg.visible && options_.visible) {
    gtk_widget_show(window_);
  } else {
    // For a hidden start the window is realized but not mapped, so it gets its native resources
    // without appearing.
    gtk_widget_realize(window_);
  }

  const std::string start = options_.dev_url.empty() ? std::string(kAppOrigin) + "/" + std::string(cfg.url)
                                                     : options_.dev_url;
  webkit_web_view_load_uri(view_, start.c_str());
}

// Destroying the window also destroys the view it contains. The manager and context references
// from the constructor are dropped after that.
MainWindow::~MainWindow() {
  if (window_ != nullptr) gtk_widget_destroy(window_);
  g_object_unref(content_manager_);
  g_object_unref(web_context_);
}

// `times + 1` counts the ending that used up the budget. For example, max_reloads 3 and a
// one-minute period give "ended 4 times within 60 seconds". The doubled braces are literal braces
// for fmt.
std::string ended_page_html(std::string_view reason, std::size_t times, std::chrono::steady_clock::duration period) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period).count();
  return fmt::format(
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'\">"
      "<title>{0}</title><style>body{{font-family:sans-serif;margin:2em;color:#222}}</style></head>"
      "<body><h1>{0} stopped working</h1>"
      "<p>The window's page ended {1} times within {2} seconds and is not loaded again; the last time {3}.</p>"
      "<p>Quit {0} from its tray menu and start it again.</p></body></html>",
      html_text(generated::kMainWindow.title), times + 1, seconds, html_text(reason));
}

void MainWindow::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                           gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const std::string_view why = termination_reason(reason);
  // After the error page is shown, gave_up_ stays true for the window's lifetime, so later ends
  // neither reload nor replace the page.
  if (self->gave_up_) {
    log::error(kLog, "The web process ended again ({}); the page stays as it is", why);
    return;
  }
  // A reload happens only when the budget grants one for the current time; otherwise the window
  // gives up.
  if (self->reloads_.take(std::chrono::steady_clock::now())) {
    log::warn(kLog, "The web process ended ({}); reloading the page ({} of {} reloads within {} s)", why,
              self->reloads_.used(), self->reloads_.max_reloads(),
              std::chrono::duration_cast<std::chrono::seconds>(self->reloads_.period()).count());
    webkit_web_view_reload(view);
    return;
  }
  self->gave_up_ = true;
  log::error(kLog, "The web process ended ({}) after {} reloads within {} s; showing an error page instead", why,
             self->reloads_.max_reloads(),
             std::chrono::duration_cast<std::chrono::seconds>(self->reloads_.period()).count());
  const std::string html = ended_page_html(why, self->reloads_.max_reloads(), self->reloads_.period());
  const std::string base = std::string(kAppOrigin) + "/";
  // The error page is attributed to the app origin. Its own meta policy allows inline styles only,
  // no scripts.
  webkit_web_view_load_alternate_html(view, html.c_str(), base.c_str(), nullptr);
}

void MainWindow::show_and_focus() {
  gtk_widget_show(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

void MainWindow::hide() { gtk_widget_hide(window_); }

bool MainWindow::navigation_allowed(std::string_view uri) const {
  auto under = [&](std::string_view base) {
    if (base.empty()) return false;
    if (base.ends_with('/')) base.remove_suffix(1);
    return uri == base || (uri.starts_with(base) && (uri[base.size()] == '/' || uri[base.size()] == '?' ||
                                                     uri[base.size()] == '#'));
  };
  return under(kAppOrigin) || under(options_.dev_url);
}

void MainWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  const AppContext& ctx = *self->options_.context;
  const std::string uri = webkit_uri_scheme_request_get_uri(request);
  // Scheme requests are checked against the same rule as navigations before any asset is served.
  if (!self->navigation_allowed(uri)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not this program's origin");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto asset = serve_asset(*ctx.assets, webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const gsize size = asset->body.size();
  // The body is moved to the heap and deleted by the GBytes free function once the stream lets go,
  // so the data outlives this function.
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); },
                                             body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, and the response holds the stream, so the
  // local references can go now.
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  const std::string type(asset->content_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  // Every served asset carries the context's content security policy, and sniffing is turned off
  // so the declared type applies.
  soup_message_headers_append(headers, "Content-Security-Policy", ctx.content_security_policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

gboolean MainWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  // The handle is shared with the reply closure. If the bridge drops the closure without calling
  // it, the last reference destroys the handle, which releases the reply unanswered.
  auto handle = std::make_shared<ReplyHandle>(reply, jsc_value_get_context(value));
  std::string token;
  std::string text;
  // For a message that is not an object, token and text stay empty. An empty token is not the
  // bridge's token, so no command runs.
  if (jsc_value_is_object(value)) {
    token = string_member(value, "token");
    text = string_member(value, "text");
  }
  // `text` is passed by reference so the bridge can wipe it after the command has copied the
  // arguments.
  self->bridge_->handle(token, text, [handle](std::string envelope) { handle->answer(std::move(envelope)); });
  // TRUE tells WebKit that the reply is taken and will be settled later, possibly asynchronously.
  return TRUE;
}

gboolean MainWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* self = static_cast<MainWindow*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      // A null URI is refused along with anything outside the allowed bases, and both refusals are
      // logged the same way.
      if (uri != nullptr && self->navigation_allowed(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        log::warn(kLog, "Refused a navigation away from the program's own pages");
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      // Other decisions, such as responses, are left to WebKit's default handling.
      return FALSE;
  }
}

}  // namespace qorvane::gui
