// The bridge, the content security policy and the navigation lock in real
// WebKit, in one page load of the tests' own page, with a fake dispatcher.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "context.hpp"
#include "display.hpp"
#include "fake_dispatcher.hpp"
#include "main_loop.hpp"
#include "main_window.hpp"

namespace qorvane::gui {
const AssetTable& test_page_assets();
}

// WebKit, GTK and fontconfig keep caches until the process ends, which
// LeakSanitizer would report; AddressSanitizer's other checks stay on.
extern "C" const char* __lsan_default_options() { return "detect_leaks=0"; }

namespace qorvane::gui::test {
namespace {

class WebKitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display_ = Display::start().release();
    if (display_ != nullptr) {
      display_->apply();
      gtk_ok_ = gtk_init_check(nullptr, nullptr);
    }
  }
  static void TearDownTestSuite() {
    delete display_;
    display_ = nullptr;
  }
  void SetUp() override {
    if (display_ == nullptr || !gtk_ok_) GTEST_SKIP() << "no Xvfb display";
  }

  static inline Display* display_ = nullptr;
  static inline bool gtk_ok_ = false;
};

TEST_F(WebKitTest, BridgePolicyAndNavigationInOnePageLoad) {
  const AppContext context = generated_context(test_page_assets());
  FakeDispatcher dispatcher;
  auto window = std::make_unique<MainWindow>(MainWindowOptions{&context, &dispatcher, {}, false});
  WebKitWebView* view = window->web_view();
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));

  std::string error;
  const std::string text = run_js(view, "return await window.runBridgeChecks();", &error);
  ASSERT_TRUE(error.empty()) << error;
  const auto r = nlohmann::json::parse(text);

  // Every command answers through the envelope, inline or from another thread.
  EXPECT_EQ(r["get_overview"], nlohmann::json::parse(R"({"ok":true,"value":{"daemon":{"running":true}}})"));
  EXPECT_EQ(r["connect"]["value"]["serverId"], "nl-ams-1");
  EXPECT_TRUE(r["connect"]["value"]["externalIp"].is_null());
  EXPECT_EQ(r["list_servers"]["value"][0]["id"], "nl-ams-1");
  EXPECT_EQ(r["set_kill_switch"]["value"]["enabled"], true);
  EXPECT_EQ(r["login"]["value"]["refreshExpiresAt"], 2);
  for (const char* n : {"logout", "disconnect"}) EXPECT_EQ(r[n], nlohmann::json::parse(R"({"ok":true,"value":null})")) << n;
  for (const char* n : {"get_autostart", "set_autostart"}) EXPECT_EQ(r[n]["value"], true) << n;
  // Undefined members drop out of the arguments.
  for (const auto& call : dispatcher.calls()) {
    if (call.name == "connect") {
      EXPECT_EQ(call.payload.json, R"({"n":1})");
    }
  }
  EXPECT_EQ(r["echo"]["value"], nlohmann::json::parse(R"({"b":null,"c":"x"})"));
  EXPECT_EQ(r["raw"]["value"], "raw");

  EXPECT_EQ(r["unknown"], nlohmann::json::parse(R"({"ok":false,"error":"Command Get_overview not found"})"));
  EXPECT_EQ(r["objectError"]["error"], nlohmann::json::parse(R"({"code":"daemon_unavailable","message":"daemon down"})"));
  EXPECT_EQ(r["stringError"]["error"], "bad argument");
  EXPECT_EQ(r["acl"]["error"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(r["allowedPlugin"]["error"], "Command plugin:window|inner_size not found");
  EXPECT_EQ(r["noToken"]["ok"], true);  // the handler answered ...
  EXPECT_EQ(r["noToken"]["value"]["ok"], false);  // ... with a refusal
  EXPECT_NE(r["noToken"]["value"]["error"].get<std::string>().find("token"), std::string::npos);

  // The navigation lock: no new window, no navigation away.
  EXPECT_EQ(r["opened"], true);
  EXPECT_EQ(r["location"], "qorvane://localhost/index.html");
  EXPECT_STREQ(webkit_web_view_get_uri(view), "qorvane://localhost/index.html");
  // The policy is served and enforced: the module ran, the inline script did not.
  EXPECT_EQ(r["inlineScriptRan"], false);
  EXPECT_EQ(r["frameHasBridge"], false);
  EXPECT_EQ(r["csp"], context.content_security_policy);
  EXPECT_EQ(r["nosniff"], "nosniff");
  EXPECT_EQ(r["jsType"], "text/javascript");
  EXPECT_EQ(r["fallbackType"], "text/html");

  dispatcher.join();
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& c : dispatcher.calls()) out.push_back(c.name);
    return out;
  }();
  // The message without the token ran nothing: "echo" was called twice, by the page's own invocations.
  EXPECT_EQ(std::count(names.begin(), names.end(), "echo"), 2);
}

TEST_F(WebKitTest, AnswerAfterTheViewIsGoneIsNoFault) {
  const AppContext context = generated_context(test_page_assets());
  // A command that answers only when the test lets it.
  struct Held final : CommandDispatcher {
    bool dispatch(std::string_view, BridgePayload, Complete complete) override {
      held = std::move(complete);
      return true;
    }
    Complete held;
  } dispatcher;
  auto window = std::make_unique<MainWindow>(MainWindowOptions{&context, &dispatcher, {}, false});
  WebKitWebView* view = window->web_view();
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
  webkit_web_view_evaluate_javascript(view, "window.__qorvane.invoke('get_overview')", -1, nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
  ASSERT_TRUE(spin_until([&] { return static_cast<bool>(dispatcher.held); }));
  window.reset();
  std::thread worker([&] { dispatcher.held(true, "{}"); });
  worker.join();
  dispatcher.held = nullptr;
  // The answer is returned, to nobody, on the main loop.
  int spins = 0;
  EXPECT_TRUE(spin_until([&] { return ++spins > 100; }));
}

TEST_F(WebKitTest, AWebProcessThatKeepsEndingGetsThreeReloadsThenAnErrorPage) {
  const AppContext context = generated_context(test_page_assets());
  FakeDispatcher dispatcher;
  MainWindowOptions options{&context, &dispatcher, {}, false};
  options.visible = false;
  // A period no slow run outlasts: the four ends below all fall within it.
  options.reload_period = std::chrono::hours(1);
  auto window = std::make_unique<MainWindow>(options);
  WebKitWebView* view = window->web_view();
  auto page_text = [&] {
    std::string error;
    return run_js(view, "return location.href + ' ' + document.body.textContent;", &error);
  };
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view); }));
  for (int end = 1; end <= 4; ++end) {
    SCOPED_TRACE(end);
    // A mark that only this web process's page holds.
    ASSERT_EQ(run_js(view, "window.__mark = 'before'; return window.__mark;"), "before");
    webkit_web_view_terminate_web_process(view);
    if (end <= 3) {
      // Reloaded: our page again, in a new web process.
      ASSERT_TRUE(spin_until([&] {
        return run_js(view, "return String(window.__mark) + ' ' + location.href + ' ' + typeof window.__qorvane;") ==
               "undefined qorvane://localhost/index.html object";
      }));
    } else {
      ASSERT_TRUE(spin_until([&] { return page_text().find("stopped working") != std::string::npos; }))
          << page_text();
      const std::string text = page_text();
      EXPECT_NE(text.find("ended 4 times"), std::string::npos) << text;
      EXPECT_NE(text.find("it was ended"), std::string::npos) << text;
    }
  }
  // A fifth end leaves the error page's window alone: no further load starts.
  webkit_web_view_terminate_web_process(view);
  int spins = 0;
  EXPECT_TRUE(spin_until([&] { return ++spins > 200; }));
  EXPECT_FALSE(webkit_web_view_is_loading(view));
}

}  // namespace
}  // namespace qorvane::gui::test
