// The front end this program embeds, in the real window with a fake
// dispatcher: each screen (loading, sign-in, main, settings) is reached, saved
// as a screenshot and checked for a few computed styles of the theme.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "context.hpp"
#include "display.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"

namespace qorvane::gui {
// The asset table the build embeds. SetUp skips the test when it holds the placeholder script, and
// the test builds its context from it.
const AssetTable& embedded_assets();
}

// WebKit, GTK and fontconfig keep caches until the process ends, which
// LeakSanitizer would report; AddressSanitizer's other checks stay on.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace qorvane::gui::test {
namespace {

// A signed-out daemon that signs the user in on `login`; the first overview
// waits until the test has seen the loading screen.
class PageDispatcher final : public CommandDispatcher {
 public:
  ~PageDispatcher() override {
    release();
    for (auto& t : threads_) t.join();
  }

  bool dispatch(std::string_view name, BridgePayload, Complete complete) override {
    const std::string n(name);
    // One lock guards released_, logged_in_, held_ and threads_ for the whole decision, including
    // the immediate autostart answer.
    std::lock_guard lock(mu_);
    if (n == "get_autostart" || n == "set_autostart") {
      complete(true, "false");
      return true;
    }
    // Until release(), every overview request is parked, so the page stays on its loading screen
    // while the test takes its screenshot and checks styles.
    if (n == "get_overview" && !released_) {
      held_.push_back(std::move(complete));
      return true;
    }
    std::string answer;
    if (n == "get_overview") {
      answer = overview();
    } else if (n == "login") {
      // Only login changes the state. Every later overview reports a signed-in user with a
      // username instead of null.
      logged_in_ = true;
      answer = R"({"accessExpiresAt":1900000000,"refreshExpiresAt":1900086400})";
    } else if (n == "list_servers") {
      answer = R"([{"id":"nl-ams-1","region":"eu-west","status":"online","capacity":40,"publicApiAddress":null},)"
               R"({"id":"us-nyc-1","region":"us-east","status":"online","capacity":0,"publicApiAddress":null}])";
    } else if (n == "logout" || n == "disconnect" || n == "connect" || n == "set_kill_switch") {
      answer = "null";
    } else {
      return false;
    }
    // The answer is copied into the thread because completion happens after dispatch returns. The
    // destructor joins every such thread.
    threads_.emplace_back([complete = std::move(complete), answer] { complete(true, answer); });
    return true;
  }

  // Sets released_ first, so overview requests that arrive afterwards are answered on threads.
  // Then completes the parked ones on the caller's thread, outside the lock. The destructor calls
  // it again, when the held list is already empty.
  void release() {
    std::vector<Complete> held;
    {
      std::lock_guard lock(mu_);
      released_ = true;
      held.swap(held_);
    }
    for (auto& c : held) c(true, overview());
  }

 private:
  // Splices either the signed-in fields or the signed-out ones into an otherwise fixed overview.
  // Only auth.isLoggedIn and auth.username vary.
  std::string overview() const {
    return std::string(R"({"daemon":{"running":true,"version":"0.2.0","uptimeSeconds":5},)"
                       R"("connection":{"state":"disconnected","serverId":null,"assignedIp":null,"externalIp":null},)"
                       R"("auth":{"isLoggedIn":)") +
           (logged_in_ ? R"(true,"username":"demo@example.net")" : R"(false,"username":null)") +
           R"(,"accessExpiresAt":null,"refreshExpiresAt":null},"account":null,)"
           R"("killSwitch":{"enabled":true,"allowLan":false}})";
  }

  std::mutex mu_;
  bool released_ = false;
  bool logged_in_ = false;
  std::vector<Complete> held_;
  std::vector<std::thread> threads_;
};

class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With the placeholder page embedded, the selectors used below would not be found, so the test
    // is skipped instead of failing.
    if (embedded_assets().find("/assets/placeholder.js") != nullptr) {
      GTEST_SKIP() << "this build embeds the placeholder page";
    }
    display_ = Display::start();
    // GTK has no display to open without the virtual X server, so the test is skipped.
    if (!display_) GTEST_SKIP() << "Xvfb is not available";
    display_->apply();
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    const char* bin = std::getenv("QV_BINARY_DIR");
    // Screenshots go to <QV_BINARY_DIR>/test-artifacts/gui-screens, or under the working directory
    // when the variable is unset.
    screens_ = std::filesystem::path(bin ? bin : ".") / "test-artifacts" / "gui-screens";
    std::filesystem::create_directories(screens_);
  }

  std::string js(WebKitWebView* view, const std::string& body) { return run_js(view, body); }

  bool wait_for(WebKitWebView* view, const std::string& selector) {
    // Each poll is a separate run_js call that spins the main loop itself. The selector is pasted
    // into a single-quoted script string, so it must not contain a single quote.
    return spin_until([&] { return js(view, "return !!document.querySelector('" + selector + "');") == "true"; });
  }

  struct Style {
    const char* selector;
    const char* property;
    const char* value;
  };
  // Compares computed styles of the screen shown.
  void expect_styles(WebKitWebView* view, std::initializer_list<Style> styles) {
    for (const auto& s : styles) {
      // An absent element yields the text 'missing', so the failure shows a readable value instead
      // of a script error.
      EXPECT_EQ(js(view, std::string("const e = document.querySelector('") + s.selector +
                             "'); return e ? getComputedStyle(e)." + s.property + " : 'missing';"),
                s.value)
          << s.selector << " " << s.property;
    }
  }

  // Saves what the window shows and checks that it is not one flat colour.
  void screenshot(WebKitWebView* view, const std::string& name) {
    struct Out {
      bool done = false;
      cairo_surface_t* surface = nullptr;
    } out;
    // The callback fills out while spin_until runs the main loop. The surface it returns is
    // destroyed at the end of this method.
    webkit_web_view_get_snapshot(
        view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* o = static_cast<Out*>(data);
          o->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
          o->done = true;
        },
        &out);
    ASSERT_TRUE(spin_until([&] { return out.done; }));
    ASSERT_NE(out.surface, nullptr) << name;
    const auto path = screens_ / (name + ".png");
    EXPECT_EQ(cairo_surface_write_to_png(out.surface, path.c_str()), CAIRO_STATUS_SUCCESS);
    // Mapping gives direct pixel access whatever kind of surface the snapshot is. Each pixel is
    // then read as one 32-bit word at byte offset y * stride + x * 4.
    cairo_surface_t* image = cairo_surface_map_to_image(out.surface, nullptr);
    std::set<uint32_t> colours;
    const int w = cairo_image_surface_get_width(image), h = cairo_image_surface_get_height(image);
    const int stride = cairo_image_surface_get_stride(image);
    const unsigned char* data = cairo_image_surface_get_data(image);
    // Samples every fourth pixel in both directions. A 400 by 700 view, for example, gives 100 *
    // 175 = 17500 samples. More than three distinct values means something was drawn besides a
    // background.
    for (int y = 0; y < h; y += 4) {
      for (int x = 0; x < w; x += 4) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    }
    cairo_surface_unmap_image(out.surface, image);
    cairo_surface_destroy(out.surface);
    EXPECT_GT(colours.size(), 3u) << name << " shows one flat colour: " << path;
  }

  std::unique_ptr<Display> display_;
  std::filesystem::path screens_;
};

TEST_F(PageTest, EachScreenWithItsLook) {
  const AppContext context = generated_context(embedded_assets());
  PageDispatcher dispatcher;
  // The window takes pointers to the context and the dispatcher. Both are declared before it, so
  // it is destroyed before them.
  MainWindow window(MainWindowOptions{&context, &dispatcher, {}, false});
  WebKitWebView* view = window.web_view();

  // The dispatcher parks the first overview, so the loading screen stays up until the release
  // below.
  ASSERT_TRUE(wait_for(view, ".loading-screen"));
  screenshot(view, "1-loading");
  expect_styles(view, {
      {"body", "backgroundColor", "rgb(244, 244, 240)"},
      {".loading-text", "color", "rgb(107, 107, 107)"},
      {".loading-text", "fontSize", "14px"},
      {".loading-icon", "width", "48px"},
  });

  // Answers the parked overview as signed out, which the test expects to bring up the sign-in
  // form.
  dispatcher.release();
  ASSERT_TRUE(wait_for(view, "#login-username"));
  screenshot(view, "2-sign-in");
  expect_styles(view, {
      {".btn-primary", "backgroundColor", "rgb(154, 108, 224)"},
      {".btn-primary", "color", "rgb(255, 255, 255)"},
      {".btn", "fontSize", "15px"},
      {".btn", "borderRadius", "10px"},
      {"#login-username", "fontSize", "15px"},
  });

  // Each field is set through the input prototype's value setter and then fires a bubbling input
  // event, so listeners see it as typed input. The submit click then dispatches login.
  js(view, R"(
    const set = (el, v) => {
      Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, v);
      el.dispatchEvent(new Event('input', { bubbles: true }));
    };
    set(document.getElementById('login-username'), 'demo@example.net');
    set(document.getElementById('login-password'), 'demo-password');
    document.querySelector('.login-form button[type=submit], .login-form .btn-primary').click();
    return true;)");
  // The main screen is taken as ready once a server entry is rendered.
  ASSERT_TRUE(wait_for(view, ".server-item"));
  screenshot(view, "3-dashboard");
  expect_styles(view, {
      {".header-title", "fontSize", "17px"},
      {".header-title", "fontWeight", "600"},
      {".status-text", "fontSize", "20px"},
      {".server-item", "backgroundColor", "rgb(255, 255, 255)"},
      {".server-meta", "fontSize", "11px"},
  });

  js(view, "document.querySelector('[aria-label=Settings]').click(); return true;");
  ASSERT_TRUE(wait_for(view, ".settings-content"));
  screenshot(view, "4-settings");
  expect_styles(view, {
      {".settings-card", "backgroundColor", "rgb(255, 255, 255)"},
      {".settings-card", "borderRadius", "16px"},
      {".btn-danger", "backgroundColor", "rgb(220, 38, 38)"},
      {".section-label", "textTransform", "uppercase"},
  });
}

}  // namespace
}  // namespace qorvane::gui::test
