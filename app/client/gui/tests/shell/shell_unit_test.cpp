// Lookup rules, permission check, tray event table and the bridge's message
// handling, without a display.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <fstream>

#include <functional>
#include <future>
#include <string>

#include <fmt/format.h>

#include "app_config.hpp"
#include "assets.hpp"
#include "bridge.hpp"
#include "context.hpp"
#include "fake_dispatcher.hpp"
#include "permissions.hpp"
#include "main_window.hpp"
#include "qorvane/testing/build_tree.hpp"
#include "qorvane/testing/env.hpp"
#include "qorvane/testing/temp_dir.hpp"
#include "reload_budget.hpp"
#include "run.hpp"
#include "tray_events.hpp"
#include "tray_folder.hpp"

namespace qorvane::gui {
// The asset table of the small test page. Its files decide the expected keys in the lookup cases
// below.
const AssetTable& test_page_assets();
}

namespace qorvane::gui {
namespace {

// The cases trace the fallbacks. Empty and / give index.html. A trailing slash is dropped. A bare
// name tries name.html, then name/index.html. Anything else, even a missing .js file, falls back
// to index.html.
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
  // /x.js asks for a script but is served index.html, so its type is text/html.
  EXPECT_EQ(serve_asset(t, "/x.js")->content_type, "text/html");
  EXPECT_EQ(content_type_for("/assets/index-abc.js"), "text/javascript");
  EXPECT_EQ(content_type_for("/assets/index-abc.css"), "text/css");
  // A dot in a folder name is not taken as an extension.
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
      // The expected source is the SHA-256 of the decompressed script, base64 encoded and wrapped
      // as 'sha256-...'. 32 digest bytes encode to 44 characters, which fit in the 64-byte buffer
      // with the terminator.
      unsigned char digest[SHA256_DIGEST_LENGTH];
      SHA256(reinterpret_cast<const unsigned char*>(plain->data()), plain->size(), digest);
      unsigned char b64[64];
      EVP_EncodeBlock(b64, digest, sizeof digest);
      EXPECT_EQ(t.script_hashes[0], "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'");
    }
  }
  // A damaged stream is not served.
  const auto* js = t.find("/assets/test.js");
  // Half of the compressed bytes with the full plain size: decompress must report failure, not a
  // short result.
  AssetEntry cut{js->path, js->data.first(js->data.size() / 2), js->plain_size};
  EXPECT_FALSE(decompress(cut));
}

TEST(ContentSecurityPolicy, CarriesTheScriptHashes) {
  const auto& t = test_page_assets();
  const std::string csp = content_security_policy(generated::kCspTemplate, t);
  EXPECT_EQ(csp, "default-src 'self'; script-src 'self' " + std::string(t.script_hashes[0]) +
                     "; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'");
  // With no hashes, the placeholder and the space before it both disappear, leaving script-src
  // 'self'.
  const AssetTable none{t.entries, {}};
  EXPECT_EQ(content_security_policy("script-src 'self' {script_hashes}; x", none), "script-src 'self'; x");
}

TEST(Permissions, AllowTableOfTheCapability) {
  // Pins the size of the generated allow table, so adding or dropping an operation fails here
  // until the cases are revisited.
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
  // check_invocation returns nothing when the call is allowed and the refusal text otherwise.
  // Matching is exact: a change of case, a trailing space or a missing operation name is refused.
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
  // 32 by 32 pixels at 4 bytes each gives 4096 bytes of RGBA.
  EXPECT_EQ(ctx.window_icon.rgba.size(), 4096u);
}

// Counts show requests and records exit codes, so a test can tell which events acted and with what
// code.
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
  // Ids must match exactly. Other case, a trailing space, empty or unknown ids do nothing.
  for (const char* id : {"Show", "QUIT", "show ", "", "other"}) on_menu_event(id, t);
  EXPECT_EQ(t.shown, 1);
  EXPECT_EQ(t.exits.size(), 1u);

  using K = TrayEventKind;
  using B = MouseButton;
  using S = ButtonState;
  // Only a left-button click on release shows the window. Each other kind, button or state below
  // is ignored, and none of them exits.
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
  // Builds argc and argv from the list; the vector's pointers stay valid for the duration of the
  // call.
  auto has = [](std::vector<const char*> argv) { return has_minimized_flag(static_cast<int>(argv.size()), argv.data()); };
  EXPECT_TRUE(has({"prog", "--minimized"}));
  EXPECT_TRUE(has({"prog", "a", "--minimized", "b"}));
  EXPECT_TRUE(has({"--minimized"}));
  // The whole argument must match byte for byte. argv[0] is checked too, since a lone --minimized
  // is found.
  for (const char* near : {"--Minimized", "-minimized", "minimized", "--minimized=1", "--minimized ", " --minimized",
                           "--minimize", "\xff--minimized"}) {
    EXPECT_FALSE(has({"prog", near})) << near;
  }
}

class BridgeTest : public ::testing::Test {
 protected:
  // Handles one message and waits for its envelope.
  std::string send(std::string message, std::string_view token = "") {
    // The envelope callback fills this, possibly on a dispatcher thread, so the future
    // synchronises the result.
    std::promise<std::string> answer;
    int replies = 0;
    // An empty token argument stands for the bridge's own token, so tests pass one only to check
    // refusals.
    bridge.handle(token.empty() ? bridge.token() : token, message, [&](std::string envelope) {
      ++replies;
      answer.set_value(std::move(envelope));
    });
    auto f = answer.get_future();
    EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    // Joining lets the completion thread finish before replies is read and before the next send
    // starts.
    dispatcher.join();
    EXPECT_EQ(replies, 1);
    // handle clears the message it was given, and every call checks this.
    EXPECT_TRUE(message.empty()) << "the message text is wiped";
    return f.get();
  }

  test::FakeDispatcher dispatcher;
  // Declared after the dispatcher, so the bridge is built after it and destroyed before it. Each
  // test gets a fresh token.
  Bridge bridge{dispatcher, make_bridge_token(), Caller{"main", "main", true}};
};

TEST_F(BridgeTest, AnswersEnvelopes) {
  // The dispatcher's answer text becomes the envelope's value or error verbatim: objects, arrays,
  // strings and true alike.
  EXPECT_EQ(send(R"({"cmd":"list_servers","args":{}})"), R"({"ok":true,"value":[{"id":"nl-ams-1"}]})");
  EXPECT_EQ(send(R"({"cmd":"get_autostart"})"), R"({"ok":true,"value":true})");
  EXPECT_EQ(send(R"({"cmd":"fail_object","args":{}})"),
            R"({"ok":false,"error":{"code":"daemon_unavailable","message":"daemon down"}})");
  EXPECT_EQ(send(R"({"cmd":"fail_string"})"), R"({"ok":false,"error":"bad argument"})");
  // Command names are exact. A name differing in case reaches the dispatcher, which does not know
  // it, and the envelope reports not found.
  EXPECT_EQ(send(R"({"cmd":"get_Overview","args":{}})"), R"({"ok":false,"error":"Command get_Overview not found"})");
  EXPECT_EQ(send(R"({"cmd":"plugin:window|close"})"),
            R"({"ok":false,"error":"Command plugin:window|close not allowed by ACL"})");
  // Let through, but the shell has no such operation here.
  EXPECT_EQ(send(R"({"cmd":"plugin:window|inner_size"})"),
            R"({"ok":false,"error":"Command plugin:window|inner_size not found"})");
}

TEST_F(BridgeTest, PassesArgumentsAndTheRawFlag) {
  // Missing args arrive as {}. Arguments reach the dispatcher re-serialised, which is why login's
  // keys come out sorted: password before username.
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
  // Both a token of the right length with the wrong content and a one-character token are refused
  // with an error naming the token.
  const std::string wrong(bridge.token().size(), '0');
  for (std::string_view token : {std::string_view(wrong), std::string_view("x")}) {
    const auto envelope = send(R"({"cmd":"get_overview"})", token);
    EXPECT_NE(envelope.find(R"("ok":false)"), std::string::npos);
    EXPECT_NE(envelope.find("token"), std::string::npos);
  }
  // Anything that is not an object with a string cmd gets the same refusal. args may be absent;
  // cmd may not.
  for (const char* bad : {"", "nonsense", "[]", R"({"cmd":3})", R"({"args":{}})"}) {
    EXPECT_EQ(send(bad), R"({"ok":false,"error":"Bridge refused the message: it is not an invocation"})") << bad;
  }
  // One byte over the limit is refused with a size error.
  EXPECT_NE(send(std::string(kMaxMessageBytes + 1, ' ')).find("larger than"), std::string::npos);
  // No refused message reached the dispatcher, including the token and size refusals.
  EXPECT_TRUE(dispatcher.calls().empty());
}

// `levels` nested arrays around 1 under "v" in the arguments of `cmd`.
std::string nested_arguments(std::string_view cmd, std::size_t levels) {
  // With levels 2 this gives {"cmd":"c","args":{"v":[[1]]}}. Doubled braces are literal braces in
  // fmt.
  return fmt::format(R"({{"cmd":"{}","args":{{"v":{}1{}}}}})", cmd, std::string(levels, '['), std::string(levels, ']'));
}

// The same with `levels` nested objects.
std::string nested_objects(std::string_view cmd, std::size_t levels) {
  std::string value = "1";
  // With levels 2 the value is {"k":{"k":1}}.
  for (std::size_t i = 0; i < levels; ++i) value = R"({"k":)" + value + "}";
  return fmt::format(R"({{"cmd":"{}","args":{{"v":{}}}}})", cmd, value);
}

TEST_F(BridgeTest, RefusesArgumentsNestedTooDeep) {
  const std::string refusal =
      R"({"ok":false,"error":"Bridge refused the message: its arguments are nested more than 8 levels deep"})";
  // The argument object is level 1.
  const struct {
    std::string message;
    bool refused;
  } cases[] = {
      {nested_arguments("connect", kMaxArgumentDepth - 1), false},
      {nested_arguments("connect", kMaxArgumentDepth), true},
      {nested_objects("connect", kMaxArgumentDepth - 1), false},
      {nested_objects("connect", kMaxArgumentDepth), true},
      // Brackets inside strings, escaped quotes included, do not count.
      {R"({"cmd":"connect","args":{"s":"[[[[[[[[[[{{{{{{{{{{\"[[[[[[[[[[","t":"\\"}})", false},
      // Nor do brackets that close more than they open.
      {R"({"cmd":"connect","args":{"s":1}}]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]])", false},
      // Deep anywhere in the message.
      {R"({"cmd":"connect","x":[[[[[[[[[[[]]]]]]]]]]]})", true},
  };
  for (const auto& c : cases) {
    const std::string envelope = send(c.message);
    if (c.refused) {
      EXPECT_EQ(envelope, refusal) << c.message;
    } else {
      EXPECT_NE(envelope, refusal) << c.message;
    }
  }
  // The accepted cases that parse reached the command; no refused one did.
  EXPECT_EQ(dispatcher.calls().size(), 3u);
}

// Runs `fn` on a thread with a stack of `bytes` and waits for it.
void on_stack_of(std::size_t bytes, std::function<void()> fn) {
  // pthreads are used directly because std::thread offers no way to set a stack size.
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread{};
  const int rc = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
      },
      &fn);
  pthread_attr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  pthread_join(thread, nullptr);
}

TEST_F(BridgeTest, DeeplyNestedArgumentsOnASmallStackAreRefusedNotACrash) {
  // Well under the size limit; copying or wiping it recursively would need far more than 1 MiB of stack.
  std::string message = nested_arguments("get_overview", 100'000);
  ASSERT_LT(message.size(), kMaxMessageBytes);
  std::string envelope;
  // A 1 MiB stack. No wait follows: the test expects the refusal to be delivered before handle
  // returns.
  on_stack_of(1 << 20, [&] { bridge.handle(bridge.token(), message, [&](std::string e) { envelope = std::move(e); }); });
  EXPECT_NE(envelope.find("nested more than 8 levels deep"), std::string::npos) << envelope.substr(0, 200);
  EXPECT_TRUE(message.empty());
  EXPECT_TRUE(dispatcher.calls().empty());
}

TEST(ReloadBudget, AtMostThreeReloadsInAnyMinute) {
  using namespace std::chrono_literals;
  // A reload is allowed while fewer than three accepted reloads lie less than 60 s back; refused
  // attempts do not count. At 60,000 ms the one at 0 is exactly 60 s old and no longer counts. At
  // 60,500 ms, 1000, 2000 and 60,000 still fill the budget. At 61,000 ms the one at 1000 leaves.
  ReloadBudget budget;  // 3 a minute
  // Starts an hour after the clock's zero point, so times a minute back stay valid.
  const auto t0 = ReloadBudget::Clock::time_point{} + 1h;
  const struct {
    std::chrono::milliseconds at;
    bool reload;
  } steps[] = {
      {0ms, true},     {1000ms, true},  {2000ms, true},
      {3000ms, false},                  // a fourth within the minute: refused
      {59'999ms, false},                // still within the minute of the first
      {60'000ms, true},                 // the first has left the minute
      {60'500ms, false}, {61'000ms, true}, {62'000ms, true},
      {200'000ms, true}, {200'001ms, true}, {200'002ms, true}, {200'003ms, false},
  };
  for (const auto& step : steps) EXPECT_EQ(budget.take(t0 + step.at), step.reload) << step.at.count();
}

TEST(EndedPage, SaysWhyAsPlainText) {
  // Given a count of 3, the text reads 4 times, one more than passed. The reason is HTML-escaped.
  const std::string html = ended_page_html("it <crashed> & \"more\"", 3, std::chrono::minutes(1));
  EXPECT_NE(html.find("ended 4 times within 60 seconds"), std::string::npos) << html;
  EXPECT_NE(html.find("it &lt;crashed&gt; &amp; &quot;more&quot;"), std::string::npos) << html;
  EXPECT_EQ(html.find("<script"), std::string::npos);
  // The page carries a policy that allows nothing by default and contains no script.
  EXPECT_NE(html.find("default-src 'none'"), std::string::npos);
}

// A process id that was just in use and is gone.
pid_t gone_pid() {
  // The child exits at once and is reaped, so the id is free right now, though the system may hand
  // it out again later.
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  ::waitpid(pid, nullptr, 0);
  return pid;
}

TEST(TrayFolder, StaleFoldersOfThisUserAreRemovedWithoutFollowingLinks) {
  const std::string id = "com.example.gui";
  testing::TempDir temp;
  testing::TempDir outside;
  const auto kept_file = outside.write("kept", "kept");
  const auto me = ::getpid();
  const auto my_start = process_start_time(me);
  ASSERT_TRUE(my_start);
  // Owner file format: "<pid> <start time>\n". A live id with another start time counts as reused.
  const std::string dead_owner = fmt::format("{} {}\n", gone_pid(), *my_start);
  auto folder = [&](const std::string& suffix, std::optional<std::string> owner) {
    const auto dir = temp / (id + "-" + suffix);
    std::filesystem::create_directory(dir);
    if (owner) testing::write_file(dir / "owner", *owner);
    return dir;
  };
  // Moves the modification time two minutes back, past the grace period for folders with no owner
  // file.
  const auto old = [](const std::filesystem::path& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::minutes(2));
  };
  const struct {
    std::string suffix;
    bool removed;
  } expected[] = {
      {"aaaaaa", true},   // its process is gone; a link inside is removed as a link
      {"bbbbbb", false},  // this very process
      {"cccccc", true},   // this process's id with another start time: the id was reused
      {"dddddd", true},   // no owner file, older than the grace period
      {"eeeeee", false},  // no owner file, just made
      {"ffffff", false},  // a link to a folder
      {"gggggg", false},  // another user's
      {"iiiiii", false},  // a file
      {"aaaaaaa", false}, // names that are not ours
  };
  const auto a = folder("aaaaaa", dead_owner);
  // These links point outside. Removing the folder must delete the links and leave their targets,
  // as the last checks confirm.
  std::filesystem::create_symlink(kept_file, a / "qorvane-tray.png");
  std::filesystem::create_symlink(outside.path(), a / "folder-link");
  folder("bbbbbb", fmt::format("{} {}\n", me, *my_start));
  folder("cccccc", fmt::format("{} {}\n", me, *my_start + 1));
  old(folder("dddddd", std::nullopt));
  folder("eeeeee", std::nullopt);
  // outside gets a stale-looking owner file too, so ffffff would be removed if its link were
  // followed.
  testing::write_file(outside / "owner", dead_owner);
  std::filesystem::create_symlink(outside.path(), temp / (id + "-ffffff"));
  const auto other = folder("gggggg", dead_owner);
  // As root, gggggg is handed to another uid, so it is another user's and kept. Without root it
  // stays ours and is removed, which gives 4 removals instead of 3.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(other.c_str(), 65534, 65534), 0);
  }
  testing::write_file(temp / (id + "-iiiiii"), dead_owner);
  folder("aaaaaaa", dead_owner);
  std::filesystem::create_directory(temp / "other-aaaaaa");
  testing::write_file(temp / "other-aaaaaa" / "owner", dead_owner);

  EXPECT_EQ(remove_stale_tray_folders(temp.path(), id), root ? 3 : 4);
  for (const auto& e : expected) {
    if (e.suffix == "gggggg" && !root) continue;
    // symlink_status makes the link ffffff count as present even though it is a link.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(temp / (id + "-" + e.suffix))), !e.removed)
        << e.suffix;
  }
  EXPECT_TRUE(std::filesystem::exists(temp / "other-aaaaaa" / "owner"));
  EXPECT_TRUE(std::filesystem::exists(kept_file));
  EXPECT_TRUE(std::filesystem::exists(outside / "owner"));
}

// A folder <temp>/com.example.gui-<suffix> with an owner file holding `text`.
std::filesystem::path owned_folder(const testing::TempDir& temp, const std::string& suffix, const std::string& text) {
  const auto dir = temp / ("com.example.gui-" + suffix);
  std::filesystem::create_directory(dir);
  testing::write_file(dir / "owner", text);
  return dir;
}

TEST(TrayFolder, AFolderWhoseOwnerFileIsLockedIsKept) {
  testing::TempDir temp;
  const auto my_start = process_start_time(::getpid());
  ASSERT_TRUE(my_start);
  const auto old = [](const std::filesystem::path& p) {
    std::filesystem::last_write_time(p, std::filesystem::last_write_time(p) - std::chrono::minutes(2));
  };
  const struct {
    std::string suffix;
    std::string text;
    bool locked;
    bool removed;
  } cases[] = {
      // A run that has made its owner file and not written it yet.
      {"aaaaaa", "", true, false},
      // A run in another PID namespace: its id is of no process here.
      {"bbbbbb", fmt::format("{} {}\n", gone_pid(), *my_start), true, false},
      // ... or of another process.
      {"cccccc", fmt::format("1 {}\n", *my_start + 12345), true, false},
      // A run that ended before writing it.
      {"dddddd", "", false, true},
  };
  std::vector<int> locks;
  for (const auto& c : cases) {
    const auto dir = owned_folder(temp, c.suffix, c.text);
    old(dir);
    if (!c.locked) continue;
    // The descriptors stay open, keeping the locks, until the first removal pass is over.
    locks.push_back(::open((dir / "owner").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(::flock(locks.back(), LOCK_EX), 0);
  }
  // Only dddddd goes: unlocked, an empty owner file and backdated.
  EXPECT_EQ(remove_stale_tray_folders(temp.path(), "com.example.gui"), 1);
  for (const auto& c : cases) {
    EXPECT_EQ(std::filesystem::exists(temp / ("com.example.gui-" + c.suffix)), !c.removed) << c.suffix;
  }
  for (const int fd : locks) ::close(fd);
  // Once the runs are gone, so are their folders (the empty owner file's after the grace period).
  EXPECT_EQ(remove_stale_tray_folders(temp.path(), "com.example.gui"), 3);
}

// Runs the holder of a tray folder under `unshare --pid --fork --mount-proc`:
// it has process id 1 in a namespace of its own and a /proc that shows only that.
class HolderInPidNamespace {
 public:
  explicit HolderInPidNamespace(const std::string& identifier) {
    int in[2], out[2];
    // Both pipes are O_CLOEXEC. dup2 clears the flag on the standard descriptors, so only those
    // survive exec.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    const std::string holder = testing::build_file(QV_TRAY_HOLDER_IN_BUILD);
    // --kill-child ends the namespaced holder when unshare dies, so a SIGKILL to pid_ takes the
    // holder down as well.
    const char* argv[] = {"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", holder.c_str(),
                          identifier.c_str(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      ::execvp("unshare", const_cast<char* const*>(argv));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~HolderInPidNamespace() {
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  HolderInPidNamespace(const HolderInPidNamespace&) = delete;
  HolderInPidNamespace& operator=(const HolderInPidNamespace&) = delete;

  // The folder's path, once the holder has made it (empty when it did not).
  std::string folder() {
    std::string line;
    pollfd p{stdout_, POLLIN, 0};
    char c;
    while (::poll(&p, 1, 60'000) == 1 && ::read(stdout_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Ends it as a crash does: the holder goes without removing its folder.
  void kill() {
    // pid_ is cleared first, so the destructor neither kills nor reaps the process again.
    const pid_t pid = std::exchange(pid_, -1);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

TEST(TrayFolder, TheFolderOfARunInAnotherPidNamespaceIsKeptWhileItRuns) {
  // Where this process cannot make a PID namespace, the test is skipped.
  if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "this process cannot make a PID namespace";
  }
  testing::TempDir temp;
  // With XDG_RUNTIME_DIR unset and TMPDIR set to temp, the holder, which inherits the environment,
  // makes a temporary folder in temp.
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  HolderInPidNamespace holder("com.example.gui");
  const std::filesystem::path folder = holder.folder();
  ASSERT_FALSE(folder.empty());
  // Its owner file names process 1 of its namespace, which is another process here.
  std::ifstream owner(folder / "owner");
  unsigned long long pid = 0, start = 0;
  owner >> pid >> start;
  EXPECT_EQ(pid, 1u);
  // Process 1 here is another process with another start time. Id and start time alone would call
  // the folder stale; the lock the holder keeps on its owner file is what spares it.
  EXPECT_NE(process_start_time(1), start);

  EXPECT_EQ(remove_stale_tray_folders(temp.path(), "com.example.gui"), 0);
  EXPECT_TRUE(std::filesystem::exists(folder / "owner"));

  // Once it has gone, the next start removes what it left.
  holder.kill();
  // The folder may not be removable the moment the kill returns. The loop retries for up to 60 s,
  // sleeping 20 ms only after a pass that removed nothing.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(folder) && std::chrono::steady_clock::now() < limit) {
    if (remove_stale_tray_folders(temp.path(), "com.example.gui") == 0) ::usleep(20'000);
  }
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(TrayFolder, ATemporaryFolderIsThisRunsAndGoesWithIt) {
  testing::TempDir temp;
  testing::ScopedEnv runtime("XDG_RUNTIME_DIR", std::nullopt);
  testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  std::filesystem::path made;
  {
    auto folder = TrayFolder::make("com.example.gui");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_TRUE(folder->temporary());
    made = folder->path();
    EXPECT_EQ(made.parent_path(), temp.path());
    EXPECT_EQ(made.filename().string().rfind("com.example.gui-", 0), 0u);
    // Mode 0700: only the owner may read, write or enter.
    EXPECT_EQ(std::filesystem::status(made).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    std::ifstream owner(made / "owner");
    pid_t pid = 0;
    owner >> pid;
    EXPECT_EQ(pid, ::getpid());
    // Locked for as long as the run lives, and written before it took its name.
    const int fd = ::open((made / "owner").c_str(), O_RDONLY | O_CLOEXEC);
    // A non-blocking shared lock fails with EWOULDBLOCK, which shows this process holds an
    // exclusive lock.
    EXPECT_NE(::flock(fd, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    ::close(fd);
    EXPECT_FALSE(std::filesystem::exists(made / "owner.new"));
    // Another start leaves it alone: its process runs.
    EXPECT_EQ(remove_stale_tray_folders(temp.path(), "com.example.gui"), 0);
    // A file inside does not stop the folder from being removed when folder goes out of scope.
    testing::write_file(made / "qorvane-tray.png", "png");
  }
  EXPECT_FALSE(std::filesystem::exists(made));

  // In the runtime folder: one fixed folder, kept.
  testing::ScopedEnv runtime_set("XDG_RUNTIME_DIR", (temp / "runtime").string());
  std::filesystem::create_directory(temp / "runtime");
  {
    auto folder = TrayFolder::make("com.example.gui");
    ASSERT_TRUE(folder) << folder.error().message();
    EXPECT_FALSE(folder->temporary());
    // In the runtime folder the name is the bare identifier with no suffix, and it is left in
    // place after the object goes.
    EXPECT_EQ(folder->path(), temp / "runtime" / "com.example.gui");
  }
  EXPECT_TRUE(std::filesystem::is_directory(temp / "runtime" / "com.example.gui"));
}

TEST(BridgeScript, NamesTheTokenOnce) {
  const std::string token = make_bridge_token();
  // 64 characters, and two calls differ, so each bridge gets its own.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_NE(token, make_bridge_token());
  const std::string script = bridge_script("bridge", token);
  // The token appears as a double-quoted string literal in the script.
  EXPECT_NE(script.find('"' + token + '"'), std::string::npos);
  EXPECT_NE(script.find("__qorvane"), std::string::npos);
}

}  // namespace
}  // namespace qorvane::gui
