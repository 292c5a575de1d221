// Lookup rules, permission check, tray event table and the bridge's message
// handling, without a display.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <future>
#include <string>

#include "app_config.hpp"
#include "assets.hpp"
#include "bridge.hpp"
#include "context.hpp"
#include "fake_dispatcher.hpp"
#include "permissions.hpp"
#include "run.hpp"
#include "tray_events.hpp"

namespace qorvane::gui {
const AssetTable& test_page_assets();
}

namespace qorvane::gui {
namespace {

TEST(AssetLookup, ResolvesByTheFallbackRules) {
  const auto& t = test_page_assets();
  const struct {
    const char* request;
    const char* key;
  } cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/assets/test.js", "/assets/test.js"},
      {"/assets/test.js/", "/assets/test.js"},
      {"/about", "/about.html"},
      {"/nested", "/nested/index.html"},
      {"/nested/", "/nested/index.html"},
      {"/x.js", "/index.html"},
      {"/route/of/the/app", "/index.html"},
  };
  for (const auto& c : cases) {
    auto asset = serve_asset(t, c.request);
    ASSERT_TRUE(asset) << c.request;
    EXPECT_EQ(asset->key, c.key) << c.request;
    // The type is that of the asset served, not of the path asked for.
    EXPECT_EQ(asset->content_type, content_type_for(c.key)) << c.request;
  }
  EXPECT_EQ(serve_asset(t, "/x.js")->content_type, "text/html");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abc.css"), "text/css");
  EXPECT_EQ(content_type_for("/assets.d/noext"), "application/octet-stream");
}

TEST(AssetLookup, EntriesDecompressToTheirSizeAndTheScriptHashMatches) {
  const auto& t = test_page_assets();
  ASSERT_EQ(t.script_hashes.size(), 1u);
  for (const auto& e : t.entries) {
    auto plain = decompress(e);
    ASSERT_TRUE(plain) << e.path;
    EXPECT_EQ(plain->size(), e.plain_size) << e.path;
    if (e.path == "/assets/test.js") {
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(plain->data()), plain->size(), digest);
      unsigned char b64[64];
      EVP_EncodeBlock(b64, digest, sizeof digest);
      EXPECT_EQ(t.script_hashes[0], "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    }
  }
  // A damaged stream is not served.
  const auto* js = t.find("/assets/test.js");
  AssetEntry cut{js->path, js->data.first(js->data.size() / 2), js->plain_size};
  EXPECT_FALSE(decompress(cut));
}

TEST(ContentSecurityPolicy, CarriesTheScriptHashes) {
  const auto& t = test_page_assets();
  const std::string csp = content_security_policy(generated::kCspTemplate, t);
  EXPECT_EQ(csp, "default-src 'self'; script-src 'self' " + std::string(t.script_hashes[0]) +
                     "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
  const AssetTable none{t.entries, {}};
  EXPECT_EQ(content_security_policy("script-src 'self' {script_hashes}; x", none), "script-src 'self'; x");
}

TEST(Permissions, AllowTableOfTheCapability) {
  EXPECT_EQ(generated::kAllowedOperations.size(), 88u);
  const Caller main{"main", "main", true};
  const struct {
    const char* name;
    bool allowed;
  } cases[] = {
      {"plugin:window|inner_size", true},
      {"plugin:path|join", true},
      {"plugin:app|shell_version", true},
      {"plugin:tray|set_tooltip", true},
      {"plugin:webview|internal_toggle_devtools", true},
      {"plugin:window|set_size", false},
      {"plugin:window|close", false},
      {"plugin:webview|set_webview_zoom", false},
      {"plugin:app|app_hide", false},
      {"plugin:autostart|enable", false},
      {"plugin:autostart|disable", false},
      {"plugin:autostart|is_enabled", false},
      {"plugin:window|Inner_size", false},
      {"plugin:window|inner_size ", false},
      {"plugin:window", false},
      {"plugin:", false},
  };
  for (const auto& c : cases) {
    auto refusal = check_invocation(c.name, main);
    EXPECT_EQ(!refusal, c.allowed) << c.name;
    if (refusal) {
      EXPECT_EQ(*refusal, std::string("Command ") + c.name + " not allowed by ACL");
    }
  }
  // Application commands are never checked, whoever calls.
  EXPECT_FALSE(check_invocation("set_autostart", Caller{"other", "other", false}));
  EXPECT_FALSE(check_invocation("no_such_command", main));
  // Another window, or a page that is not the program's own, gets no plugin operation.
  EXPECT_TRUE(check_invocation("plugin:path|join", Caller{"mainx", "main", true}));
  EXPECT_TRUE(check_invocation("plugin:path|join", Caller{"main", "main", false}));
}

TEST(Configuration, IdentityAndWindow) {
  EXPECT_EQ(generated::kProductName, "qorvane Client GUI");
  EXPECT_EQ(generated::kVersion, "0.1.0");
  const auto& w = generated::kMainWindow;
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Lantrel");
  EXPECT_EQ(w.width, 400);
  EXPECT_EQ(w.height, 700);
  EXPECT_EQ(w.min_width, 360);
  EXPECT_EQ(w.min_height, 560);
  AppContext ctx = generated_context(test_page_assets());
  EXPECT_EQ(ctx.package.name, "qorvane Client GUI");
  EXPECT_EQ(ctx.package.description, "qorvane client GUI");
  EXPECT_EQ(ctx.package.package_name, "qorvane-client-gui");
  EXPECT_EQ(ctx.window_icon.width, 32);
  EXPECT_EQ(ctx.window_icon.height, 32);
  EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);
}

class RecordingTarget final : public TrayTarget {
 public:
  void show_main_window() override { ++shown; }
  void exit(int code) override { exits.push_back(code); }
  int shown = 0;
  std::vector<int> exits;
};

TEST(TrayEvents, MenuAndIconTable) {
  RecordingTarget t;
  on_menu_event("show", t);
  EXPECT_EQ(t.shown, 1);
  on_menu_event("quit", t);
  EXPECT_EQ(t.exits, std::vector<int>{0});
  for (const char* id : {"Show", "QUIT", "show ", "", "other"}) on_menu_event(id, t);
  EXPECT_EQ(t.shown, 1);
  EXPECT_EQ(t.exits.size(), 1u);

  using K = TrayEventKind;
  using B = MouseButton;
  using S = ButtonState;
  on_tray_icon_event({K::Click, B::Left, S::Up}, t);
  EXPECT_EQ(t.shown, 2);
  const TrayIconEvent ignored[] = {{K::Click, B::Left, S::Down},   {K::Click, B::Right, S::Up},
                                   {K::Click, B::Middle, S::Up},   {K::DoubleClick, B::Left, S::Up},
                                   {K::Enter, B::Left, S::Up},     {K::Move, B::Left, S::Up},
                                   {K::Leave, B::Left, S::Up}};
  for (const auto& e : ignored) on_tray_icon_event(e, t);
  EXPECT_EQ(t.shown, 2);
  EXPECT_TRUE(t.exits.size() == 1u);
}

TEST(MinimizedFlag, OnlyTheExactArgument) {
  auto has = [](std::vector<const char*> argv) { return has_minimized_flag(static_cast<int>(argv.size()), argv.data()); };
  EXPECT_TRUE(has({"prog", "--minimized"}));
  EXPECT_TRUE(has({"prog", "a", "--minimized", "b"}));
  EXPECT_TRUE(has({"--minimized"}));
  for (const char* near : {"--Minimized", "-minimized", "minimized", "--minimized=1", "--minimized ", " --minimized",
                           "--minimize", "\xff--minimized"}) {
    EXPECT_FALSE(has({"prog", near})) << near;
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  // Handles one message and waits for its envelope.
  std::string send(std::string message, std::string_view token = "") {
    std::promise<std::string> answer;
    int replies = 0;
    bridge.handle(token.empty() ? bridge.token() : token, message, [&](std::string envelope) {
      ++replies;
      answer.set_value(std::move(envelope));
    });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    dispatcher.join();
    EXPECT_EQ(replies, 1);
    EXPECT_TRUE(message.empty()) << "the message text is wiped";
    return f.get();
  }

  test::FakeDispatcher dispatcher;
  Bridge bridge{dispatcher, make_bridge_token(), Caller{"main", "main", true}};
};

TEST_F(BridgeTest, AnswersEnvelopes) {
  EXPECT_EQ(send(R"({"cmd":"list_servers","args":{}})"), R"({"ok":true,"value":[{"id":"nl-ams-1"}]})");
  EXPECT_EQ(send(R"({"cmd":"get_autostart"})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(send(R"({"cmd":"fail_object","args":{}})"),
            R"({"ok":false,"error":{"code":"daemon_unavailable","message":"daemon down"}})");
  EXPECT_EQ(send(R"({"cmd":"fail_string"})"), R"({"ok":false,"error":"bad argument"})");
  EXPECT_EQ(send(R"({"cmd":"get_Overview","args":{}})"), R"({"ok":false,"error":"Command get_Overview not found"})");
  EXPECT_EQ(send(R"({"cmd":"plugin:window|close"})"),
            R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})");
  // Let through, but the shell has no such operation here.
  EXPECT_EQ(send(R"({"cmd":"plugin:window|inner_size"})"),
            R"({"ok":false,"error":"Command plugin:window|inner_size not found"})");
}

TEST_F(BridgeTest, PassesArgumentsAndTheRawFlag) {
  send(R"({"cmd":"connect","args":{"serverId":null}})");
  send(R"({"cmd":"connect"})");
  send(R"({"cmd":"login","args":{"username":"u","password":"p w"},"raw":false})");
  send(R"({"cmd":"login","raw":true})");
  const auto calls = dispatcher.calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].payload.json, R"({"serverId":null})");
  EXPECT_EQ(calls[1].payload.json, "{}");
  EXPECT_EQ(calls[2].payload.json, R"({"password":"p w","username":"u"})");
  EXPECT_FALSE(calls[2].payload.raw);
  EXPECT_TRUE(calls[3].payload.raw);
}

TEST_F(BridgeTest, RefusesMessagesWithoutTheTokenOrShape) {
  const std::string wrong(bridge.token().size(), '0');
  for (std::string_view token : {std::string_view(wrong), std::string_view("x")}) {
    const auto envelope = send(R"({"cmd":"get_overview"})", token);
    EXPECT_NE(envelope.find(R"("ok":false)"), std::string::npos);
    EXPECT_NE(envelope.find("token"), std::string::npos);
  }
  for (const char* bad : {"", "nonsense", "[]", R"({"cmd":3})", R"({"args":{}})"}) {
    EXPECT_EQ(send(bad), R"({"ok":false,"error":"Bridge refused the message: it is not an invocation"})") << bad;
  }
  EXPECT_NE(send(std::string(kMaxMessageBytes + 1, ' ')).find("larger than"), std::string::npos);
  EXPECT_TRUE(dispatcher.calls().empty());
}

TEST(BridgeScript, NamesTheTokenOnce) {
  const std::string token = make_bridge_token();
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, make_bridge_token());
  const std::string script = bridge_script("bridge", token);
  EXPECT_NE(script.find('"' + token + '"'), std::string::npos);
  EXPECT_NE(script.find("__qorvane"), std::string::npos);
}

}  // namespace
}  // namespace qorvane::gui
