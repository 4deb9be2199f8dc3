// The real engine under its own Xvfb: a page by a home:// path; the page's window size, shown
// before and after its attributes apply; a page from a this://app archive, page calls made before
// the load, native methods called from the page, a discarded item and the close path; and the
// engine's files kept in the folders the environment names, with no website data at all.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ui/engine_internal.h"
#include "platform/ui/headless.h"
#include "platform/ui/ui_test_support.h"
#include "platform/ui/gtk_sanitizer_options.h"
#include "platform/ui/user_folders_test_support.h"

extern char** environ;


namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::IsSupersetOf;

// An X server of the test's own on a display it picks itself.
class Xvfb {
 public:
  bool Start() {
    int fds[2];
    if (pipe(fds) != 0) return false;
    const std::string fd = std::to_string(fds[1]);
    char program[] = "Xvfb";
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, program, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      pid_ = 0;
      return false;
    }
    std::string display;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    close(fds[0]);
    if (display.empty()) return false;
    setenv("DISPLAY", (":" + display).c_str(), 1);
    return true;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = 0;
};

bool HaveXvfb() { return std::system("command -v Xvfb >/dev/null 2>&1") == 0; }

// The program's X server and folders, set up before the first test and kept to the end: GTK keeps
// the display it opened and GLib the folders it read. HOME and the XDG data, configuration and
// cache folders point into a folder of the program's own; Mesa's shader cache follows
// XDG_CACHE_HOME (without it, it asks the password database for the home, whatever HOME says).
class EngineWorld : public testing::Environment {
 public:
  void SetUp() override {
    char folder[] = "/tmp/uitest-folders-XXXXXX";
    if (mkdtemp(folder) != nullptr) home_ = folder;
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_DATA_HOME", DataHome().c_str(), 1);
    setenv("XDG_CONFIG_HOME", ConfigHome().c_str(), 1);
    setenv("XDG_CACHE_HOME", CacheHome().c_str(), 1);
    unsetenv("XDG_STATE_HOME");
    unsetenv("MESA_SHADER_CACHE_DIR");
    unsetenv("MESA_GLSL_CACHE_DIR");
    if (HaveXvfb()) {
      xvfb_ = std::make_unique<Xvfb>();
      displayUp_ = xvfb_->Start();
    }
  }
  void TearDown() override {
    xvfb_.reset();
    std::error_code ignored;
    if (!home_.empty()) std::filesystem::remove_all(home_, ignored);
  }

  static std::string DataHome() { return home_ + "/.local/share"; }
  static std::string ConfigHome() { return home_ + "/.config"; }
  static std::string CacheHome() { return home_ + "/.cache"; }
  static bool DisplayUp() { return displayUp_; }
  static pid_t XvfbPid() { return xvfb_ != nullptr ? xvfb_->pid() : 0; }

 private:
  static inline std::string home_;
  static inline std::unique_ptr<Xvfb> xvfb_;
  static inline bool displayUp_ = false;
};

testing::Environment* const kEngineWorld = testing::AddGlobalTestEnvironment(new EngineWorld);

constexpr const char kPage[] = R"html(<!DOCTYPE html>
<html window-width="530" window-height="670" window-frame="extended" window-resizable="false">
<head><meta charset="utf-8"><title>Probe</title></head>
<body>
<div role="window-caption">caption</div>
<img src="missing.png" onerror="Window.this.Probe.record('missing image')">
<script>
const show = (v) => JSON.stringify(v, (k, x) => typeof x === 'bigint' ? x.toString() + 'n' : x);
function first(v) { Window.this.Probe.record('first ' + show(v)); }
function second(v) { Window.this.Probe.record('second ' + show(v)); }
async function finish() {
  Window.this.Probe.record('twice ' + await Window.this.Probe.twice(21));
  try { await Window.this.Probe.fail(); } catch (e) { Window.this.Probe.record('rejected ' + (e.message ?? e)); }
  Window.this.close();
}
</script>
</body></html>
)html";

// Watches a window's toplevel until it is configured away from its creation size, keeps the
// server's geometry then and closes the window. With `showLate` the window is shown only once the
// page's attributes have been applied.
struct SizeWatch {
  HWND hwnd = nullptr;
  bool showLate = false;
  gint creationWidth = 0;
  gint creationHeight = 0;
  bool done = false;
  GdkRectangle geometry{};

  static void OnResizable(GObject*, GParamSpec*, gpointer data) {
    auto* self = static_cast<SizeWatch*>(data);
    if (self->showLate) SciterWindowExec(self->hwnd, SCITER_WINDOW_SET_STATE, 1, 0);
  }
  static gboolean OnConfigure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
    auto* self = static_cast<SizeWatch*>(data);
    if (self->done || (event->width == self->creationWidth && event->height == self->creationHeight)) {
      return FALSE;
    }
    self->done = true;
    GdkRectangle& g = self->geometry;
    gdk_window_get_geometry(gtk_widget_get_window(widget), &g.x, &g.y, &g.width, &g.height);
    platform::ui::PressCloseButton(self->hwnd);
    return FALSE;
  }
};

TEST(RealEngine, PageCallsNativeMethodsAndClosePath) {
  if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(EngineWorld::DisplayUp());
  unsetenv("ORVIX_UI_HEADLESS");
  platform::ui::UseHeadlessEngine(false);
  ASSERT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);

  // A page by a home:// path (relative to the executable's folder, as the page reload uses it).
  char folder[] = "/tmp/uitest-home-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string homePage = std::string(folder) + "/page.htm";
  std::ofstream(homePage) << "<html><body><script>Window.this.Probe.record('home page');"
                             "Window.this.close();</script></body></html>";
  {
    uitest::Probe homeProbe;
    uitest::Host homeHost;
    homeHost.quitOnDestroy = true;
    HWND home = SciterCreateWindow(0, nullptr, uitest::Host::Delegate, &homeHost, nullptr);
    homeHost.Attach(home, &homeProbe);
    std::u16string up;
    for (int i = 0; i < 64; ++i) up += u"../";
    // A page file that is not there is refused and leaves the window as it is.
    EXPECT_FALSE(SciterLoadFile(
        home, (u"home://" + up + platform::Utf8ToUtf16(homePage) + u".missing").c_str()));
    ASSERT_TRUE(SciterLoadFile(home, (u"home://" + up + platform::Utf8ToUtf16(homePage)).c_str()));
    uitest::LoopGuard guard(home);
    ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
    EXPECT_FALSE(guard.Fired()) << "the home:// page never closed its window";
    EXPECT_THAT(homeProbe.records, ElementsAre("home page"));
    EXPECT_THAT(homeHost.messages, ElementsAre(WM_CLOSE, WM_DESTROY));
  }
  std::remove(homePage.c_str());
  rmdir(folder);

  uitest::Archive archive({{std::string("main.htm"), std::string(kPage)}});

  // A fixed-size page gives the window exactly its size, centred on the 1024x768 screen, whether
  // the window was already shown at its creation size or is shown afterwards.
  for (const bool showLate : {false, true}) {
    SCOPED_TRACE(showLate ? "shown after the attributes" : "shown before the load");
    uitest::Probe sizeProbe;
    uitest::Host sizeHost(&archive);
    sizeHost.quitOnDestroy = true;
    HWND sized = SciterCreateWindow(0, nullptr, uitest::Host::Delegate, &sizeHost, nullptr);
    ASSERT_NE(sized, nullptr);
    sizeHost.Attach(sized, &sizeProbe);
    auto* toplevel = static_cast<GtkWindow*>(platform::ui::detail::BackendToplevel(sized));
    ASSERT_NE(toplevel, nullptr);
    SizeWatch watch;
    watch.hwnd = sized;
    watch.showLate = showLate;
    gtk_window_get_default_size(toplevel, &watch.creationWidth, &watch.creationHeight);
    // Wider and lower than the page: a window kept at either creation dimension shows.
    ASSERT_GT(watch.creationWidth, 530);
    ASSERT_LT(watch.creationHeight, 670);
    g_signal_connect(toplevel, "notify::resizable", G_CALLBACK(SizeWatch::OnResizable), &watch);
    g_signal_connect(toplevel, "configure-event", G_CALLBACK(SizeWatch::OnConfigure), &watch);
    ASSERT_TRUE(SciterLoadFile(sized, u"this://app/main.htm"));
    if (!showLate) SciterWindowExec(sized, SCITER_WINDOW_SET_STATE, 1, 0);
    uitest::LoopGuard guard(sized);
    ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
    EXPECT_FALSE(guard.Fired()) << "the window was never configured to a new size";
    EXPECT_TRUE(watch.done);
    EXPECT_EQ(watch.geometry.width, 530);
    EXPECT_EQ(watch.geometry.height, 670);
    EXPECT_EQ(watch.geometry.x, (1024 - 530) / 2);
    EXPECT_EQ(watch.geometry.y, (768 - 670) / 2);
    EXPECT_THAT(sizeHost.messages, ElementsAre(WM_CLOSE, WM_DESTROY));
  }

  uitest::Probe probe;
  uitest::Host host(&archive);
  HWND window = SciterCreateWindow(SW_MAIN, nullptr, uitest::Host::Delegate, &host, nullptr);
  ASSERT_NE(window, nullptr);
  host.Attach(window, &probe);
  ASSERT_TRUE(SciterLoadFile(window, u"this://app/main.htm"));

  // Calls made before the page has loaded run after it, in order.
  uitest::Value map;
  uitest::Value big;
  ValueInt64DataSet(&big.v, 5, T_BIG_INT, 0);
  uitest::Value text(u"x");
  uitest::Value keyN(u"n");
  uitest::Value keyS(u"s");
  ValueSetValueToKey(&map.v, &keyN.v, &big.v);
  ValueSetValueToKey(&map.v, &keyS.v, &text.v);
  uitest::Value two;
  ValueIntDataSet(&two.v, 2, T_INT, 0);
  EXPECT_TRUE(SciterCall(window, "first", 1, &map.v, nullptr));
  EXPECT_TRUE(SciterCall(window, "second", 1, &two.v, nullptr));
  EXPECT_TRUE(SciterCall(window, "noSuchFunction", 0, nullptr, nullptr));
  EXPECT_TRUE(SciterCall(window, "finish", 0, nullptr, nullptr));
  SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 1, 0);

  uitest::StderrCapture errors;
  uitest::LoopGuard guard(window);  // ends a hung run instead of blocking the suite
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  const std::string stderrText = errors.Finish();

  EXPECT_FALSE(guard.Fired()) << "the page never closed the window";
  std::vector<std::string> hostCalls;
  for (const std::string& record : probe.records) {
    if (record.rfind("first", 0) == 0 || record.rfind("second", 0) == 0) hostCalls.push_back(record);
  }
  EXPECT_THAT(hostCalls, ElementsAre(R"(first {"n":"5n","s":"x"})", "second 2"));
  EXPECT_THAT(probe.records, IsSupersetOf({"twice 42", "rejected nope", "missing image"}));
  EXPECT_THAT(host.requests, IsSupersetOf({"this://app/main.htm", "this://app/missing.png"}));
  EXPECT_THAT(stderrText, HasSubstr("script error in noSuchFunction: "));
  EXPECT_THAT(host.messages, ElementsAre(WM_CLOSE, WM_DESTROY));
  EXPECT_EQ(host.engineDestroyed, 1);
  EXPECT_EQ(probe.refs.load(), 1);  // the engine gave its reference back
  EXPECT_FALSE(SciterCall(window, "first", 1, &two.v, nullptr));
  EXPECT_FALSE(PostMessageW(window, WM_USER, 0, 0));
  EXPECT_EQ(SciterExec(SCITER_APP_SHUTDOWN, 0, 0), 0);
}

// A page that closes its window once it has been painted twice.
constexpr const char kPaintedPage[] = R"html(<!DOCTYPE html>
<html><body style="background:#1cd991"><p>painted</p>
<script>
requestAnimationFrame(() => requestAnimationFrame(() => {
  Window.this.Probe.record('painted');
  Window.this.close();
}));
</script>
</body></html>
)html";

// When the page asks to close: what the engine's processes (this one and WebKit's below it, not
// the X server) map or hold open below the account's own folders, and how many there were.
struct HoldsAtClose {
  uitest::Host* host = nullptr;
  std::size_t processes = 0;
  std::vector<std::string> held;

  static LRESULT Delegate(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam, LPVOID param,
                          SBOOL* handled) {
    auto* self = static_cast<HoldsAtClose*>(param);
    if (message == WM_CLOSE) {
      const std::vector<pid_t> server = user_folders::ProcessTree(EngineWorld::XvfbPid());
      for (const pid_t pid : user_folders::ProcessTree(getpid())) {
        if (std::find(server.begin(), server.end(), pid) != server.end()) continue;
        ++self->processes;
        for (std::string& path : user_folders::HeldBelow(pid, user_folders::AccountFolders())) {
          self->held.push_back(std::move(path));
        }
      }
    }
    return uitest::Host::Delegate(hwnd, message, wParam, lParam, self->host, handled);
  }
};

// The engine keeps its files in the folders HOME and the XDG variables name, and keeps no website
// data: while a painted page is up neither this process nor WebKit's map or hold anything below
// the account's own cache, data or configuration folders (Mesa's shader cache would be there),
// nothing changes in the account's folders named after the program, and the program's own data,
// cache and configuration folders get no folder of that name (a persistent context keeps its
// HSTS store, media keys, web cache and local storage there).
TEST(RealEngine, KeepsItsFilesInItsOwnFoldersAndNoWebsiteData) {
  if (!HaveXvfb()) GTEST_SKIP() << "Xvfb is not installed";
  ASSERT_TRUE(EngineWorld::DisplayUp());
  // WebKit names its folders after the program.
  const std::string program = program_invocation_short_name;
  const std::string account = user_folders::AccountHome();
  ASSERT_FALSE(account.empty());
  const std::vector<std::string> named = {account + "/.cache/" + program,
                                          account + "/.local/share/" + program};
  const user_folders::Listing before = user_folders::ListFolders(named);

  unsetenv("ORVIX_UI_HEADLESS");
  platform::ui::UseHeadlessEngine(false);
  ASSERT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);
  uitest::Archive archive({{std::string("main.htm"), std::string(kPaintedPage)}});
  uitest::Probe probe;
  uitest::Host host(&archive);
  host.quitOnDestroy = true;
  HoldsAtClose holds;
  holds.host = &host;
  HWND window = SciterCreateWindow(0, nullptr, HoldsAtClose::Delegate, &holds, nullptr);
  ASSERT_NE(window, nullptr);
  host.Attach(window, &probe);
  ASSERT_TRUE(SciterLoadFile(window, u"this://app/main.htm"));
  SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 1, 0);
  uitest::LoopGuard guard(window);
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_FALSE(guard.Fired()) << "the page never closed its window";
  EXPECT_THAT(probe.records, ElementsAre("painted"));
  EXPECT_GT(holds.processes, 1u) << "no WebKit process was found below this one";
  EXPECT_THAT(holds.held, IsEmpty());
  EXPECT_EQ(SciterExec(SCITER_APP_SHUTDOWN, 0, 0), 0);

  for (const std::string& folder :
       {EngineWorld::DataHome(), EngineWorld::CacheHome(), EngineWorld::ConfigHome()}) {
    EXPECT_THAT(user_folders::FoldersNamed(folder, program), IsEmpty());
  }
  EXPECT_THAT(user_folders::Changes(before, user_folders::ListFolders(named)), IsEmpty());
}

}  // namespace
