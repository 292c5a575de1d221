// The real program on a display of the test's own: window "main" read back from
// X, the hidden start, close to hide, and the exit status without a display.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "display.hpp"
#include "qorvane/testing/build_tree.hpp"

// Xlib last: its macros clash with names of the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qorvane::gui::test {
namespace {

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A window listed by XQueryTree may be gone by the time it is read (a program that
// just ended, a menu closed): the read fails and the window is skipped, where
// Xlib's own handler would end the test process.
int ignore_x_errors(::Display*, XErrorEvent*) { return 0; }

// Reads window "main" of one process from the X server, as a window manager would.
class XClient {
 public:
  explicit XClient(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {
    XSetErrorHandler(ignore_x_errors);
  }
  ~XClient() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  ::Display* get() const { return dpy_; }

  // The top-level window of `pid` titled `title`.
  std::optional<Window> find(pid_t pid, const std::string& title) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned n = 0;
    std::optional<Window> found;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root_return, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
      if (cardinal(children[i], "_NET_WM_PID") == std::optional<long>(pid) && name(children[i]) == title) {
        found = children[i];
      }
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::string name(Window w) {
    char* text = nullptr;
    std::string out;
    if (XFetchName(dpy_, w, &text) && text != nullptr) out = text;
    if (text != nullptr) XFree(text);
    return out;
  }

  std::optional<long> cardinal(Window w, const char* property) {
    auto values = cardinals(w, property);
    if (values.empty()) return std::nullopt;
    return values[0];
  }

  std::vector<long> cardinals(Window w, const char* property) {
    Atom type;
    int format;
    unsigned long count, rest;
    unsigned char* data = nullptr;
    std::vector<long> out;
    if (XGetWindowProperty(dpy_, w, XInternAtom(dpy_, property, False), 0, 1 << 16, False, XA_CARDINAL, &type,
                           &format, &count, &rest, &data) == Success &&
        data != nullptr && format == 32) {
      const long* v = reinterpret_cast<const long*>(data);
      out.assign(v, v + count);
    }
    if (data != nullptr) XFree(data);
    return out;
  }

  bool viewable(Window w) {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, w, &a) && a.map_state == IsViewable;
  }

  // What a window manager sends when the user closes a window.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
  }

 private:
  ::Display* dpy_;
};

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    display_ = Display::start();
    if (!display_) GTEST_SKIP() << "Xvfb is not available";
    x_ = std::make_unique<XClient>(display_->name());
    ASSERT_NE(x_->get(), nullptr);
  }

  std::unique_ptr<Child> start(std::vector<std::string> args, const std::string& log_name,
                               const std::map<std::string, std::string>& extra = {}) {
    args.insert(args.begin(), testing::build_file(QV_GUI_BINARY_IN_BUILD));
    auto env = display_->environment();
    // The program now ends in order: under AddressSanitizer the caches GTK, GLib and
    // fontconfig keep until exit would make its status LeakSanitizer's.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const auto& [k, v] : extra) env[k] = v;
    env["QORVANE_LOG"] = "debug";
    log_ = display_->folder() / log_name;
    return std::make_unique<Child>(args, env, log_);
  }

  // The window once the program has started its event loop.
  Window started(Child& child) {
    std::optional<Window> w;
    EXPECT_TRUE(eventually([&] {
      if (!child.alive()) return true;
      w = x_->find(child.pid(), "Lantrel");
      return w && read_text(log_).find("Event loop starting") != std::string::npos;
    })) << read_text(log_);
    EXPECT_TRUE(child.alive()) << read_text(log_);
    EXPECT_TRUE(w) << read_text(log_);
    return w.value_or(0);
  }

  std::unique_ptr<Display> display_;
  std::unique_ptr<XClient> x_;
  std::filesystem::path log_;
};

TEST_F(WindowTest, MainWindowPropertiesAndCloseHides) {
  auto child = start({}, "gui.log");
  const Window w = started(*child);
  ASSERT_NE(w, 0u);
  ASSERT_TRUE(eventually([&] { return x_->viewable(w); }));

  XWindowAttributes a{};
  ASSERT_TRUE(XGetWindowAttributes(x_->get(), w, &a));
  EXPECT_EQ(a.width, 400);
  EXPECT_EQ(a.height, 700);
  XSizeHints hints{};
  long supplied = 0;
  ASSERT_TRUE(XGetWMNormalHints(x_->get(), w, &hints, &supplied));
  ASSERT_TRUE(hints.flags & PMinSize);
  EXPECT_EQ(hints.min_width, 360);
  EXPECT_EQ(hints.min_height, 560);
  // Resizable, without an upper limit.
  EXPECT_FALSE(hints.flags & PMaxSize);
  EXPECT_FALSE((hints.flags & PPosition) || (hints.flags & USPosition));
  const auto icon = x_->cardinals(w, "_NET_WM_ICON");
  ASSERT_GE(icon.size(), 2u + 32 * 32);
  EXPECT_EQ(icon[0], 32);
  EXPECT_EQ(icon[1], 32);

  x_->close(w);
  EXPECT_TRUE(eventually([&] { return !x_->viewable(w); }));
  EXPECT_TRUE(child->alive());
  // The window is hidden, not gone.
  EXPECT_EQ(x_->find(child->pid(), "Lantrel"), std::optional<Window>(w));
}

TEST_F(WindowTest, MinimizedStartShowsNoWindow) {
  auto child = start({"first", "--minimized", "last"}, "minimized.log");
  const Window w = started(*child);
  ASSERT_NE(w, 0u);
  // Settled: nothing becomes viewable while the page loads.
  EXPECT_FALSE(eventually([&] { return x_->viewable(w); }, std::chrono::seconds(3)));
  EXPECT_TRUE(child->alive());
}

TEST_F(WindowTest, NearMissOfTheFlagShowsTheWindow) {
  auto child = start({"--minimized=1", "--Minimized", "-minimized"}, "near.log");
  const Window w = started(*child);
  ASSERT_NE(w, 0u);
  EXPECT_TRUE(eventually([&] { return x_->viewable(w); }));
}

constexpr const char* kIdentifier = "com.qorvane.client.gui";

// The folders <temp>/<identifier>-XXXXXX.
std::vector<std::filesystem::path> tray_folders(const std::filesystem::path& temp) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(temp)) {
    if (e.path().filename().string().rfind(std::string(kIdentifier) + "-", 0) == 0) out.push_back(e.path());
  }
  return out;
}

TEST_F(WindowTest, FifoAtTheStartOnBootEntryLeavesTheProgramAnswering) {
#ifndef QV_GUI_REAL_PAGE
  GTEST_SKIP() << "the placeholder page asks nothing at start";
#endif
  const auto entry = display_->folder() / "config" / "autostart" / (std::string(kIdentifier) + ".desktop");
  std::filesystem::create_directories(entry.parent_path());
  ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0);
  auto child = start({}, "fifo.log");
  const Window w = started(*child);
  ASSERT_NE(w, 0u);
  // The page asks for the start-on-boot state at start; the answer comes, not a hang.
  ASSERT_TRUE(eventually([&] { return read_text(log_).find("is not a regular file") != std::string::npos; }))
      << read_text(log_);
  // The window still follows the window manager, and the program ends in order.
  ASSERT_TRUE(eventually([&] { return x_->viewable(w); }));
  x_->close(w);
  EXPECT_TRUE(eventually([&] { return !x_->viewable(w); })) << read_text(log_);
  ::kill(child->pid(), SIGTERM);
  EXPECT_EQ(child->wait(), std::optional<int>(0)) << read_text(log_);
  EXPECT_TRUE(std::filesystem::is_fifo(entry));
}

TEST_F(WindowTest, SignalsEndTheProgramInOrderAndItsTemporaryFolderGoes) {
  const std::filesystem::path temp = display_->folder() / "tmp";
  std::filesystem::create_directories(temp);
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    // A folder left by an earlier run whose process is gone, and one that a start has just made.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const auto stale = temp / (std::string(kIdentifier) + "-stale1");
    std::filesystem::create_directories(stale);
    std::ofstream(stale / "owner") << gone << " 1\n";
    std::ofstream(stale / "qorvane-tray.png") << "old";
    const auto running = temp / (std::string(kIdentifier) + "-other1");
    std::filesystem::create_directories(running);

    auto child = start({"--minimized"}, "signal.log", {{"XDG_RUNTIME_DIR", ""}, {"TMPDIR", temp.string()}});
    ASSERT_NE(started(*child), 0u);
    EXPECT_FALSE(std::filesystem::exists(stale));
    EXPECT_TRUE(std::filesystem::exists(running));
    auto folders = tray_folders(temp);
    ASSERT_EQ(folders.size(), 2u);
    const auto own = folders[0] == running ? folders[1] : folders[0];
    EXPECT_TRUE(std::filesystem::is_regular_file(own / "qorvane-tray.png"));

    ::kill(child->pid(), signal);
    EXPECT_EQ(child->wait(), std::optional<int>(0)) << read_text(log_);
    EXPECT_FALSE(std::filesystem::exists(own)) << read_text(log_);
    EXPECT_NE(read_text(log_).find(signal == SIGTERM ? "Ending on SIGTERM" : "Ending on SIGINT"), std::string::npos);
    std::filesystem::remove_all(running);
  }
}

TEST(StartUp, NoDisplayIsAFatalStartUpError) {
  testing::TempDir dir;
  Child child({testing::build_file(QV_GUI_BINARY_IN_BUILD)}, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, dir / "gui.log");
  EXPECT_EQ(child.wait(), std::optional<int>(101));
  EXPECT_NE(read_text(dir / "gui.log").find("fatal error: Failed to run the application"), std::string::npos)
      << read_text(dir / "gui.log");
}

}  // namespace
}  // namespace qorvane::gui::test
