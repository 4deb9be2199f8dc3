// The launcher's page on its own: a WebKitGTK window on a private Xvfb shows the built main.htm
// (with its fonts and images) from a temporary folder. A stub of `Window.this` records the native
// calls; the tests call the page's global event functions, act on its fields and buttons, read the
// texts back and save a PNG of every screen under test-output/page/.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/test_support.h"
#include "platform/ui/gtk_sanitizer_options.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Records every call of the launcher's methods and of the window in `calls`, plus helpers that act
// the way a person would (typing goes through the editor, so input events are the real ones).
constexpr const char kStubScript[] = R"js(
window.calls = [];
Window.this = {
  UpdaterWindow: {},
  close() { calls.push(['close']); },
  minimize() { calls.push(['minimize']); },
};
for (const name of ['checkForUpdate', 'updateNow', 'playNow', 'deleteCache', 'setBuildVariantName',
                    'loginByUsername', 'loginByEmail', 'loginByMobile', 'confirmEmailOtp',
                    'confirmMobileOtp', 'logout', 'reload', 'openInExplorer', 'promptRestart',
                    'promptCleanUpStorage', 'promptUninstallApps']) {
  Window.this.UpdaterWindow[name] = (...args) => {
    calls.push([name, ...args]);
    return Promise.resolve();
  };
}
window.T = {
  text: () => document.getElementById('root').innerText,
  takeCalls: () => JSON.stringify(calls.splice(0)),
  element(selector) {
    const element = document.querySelector(selector);
    if (!element) throw new Error('no element ' + selector);
    return element;
  },
  click(text) {
    const element = [...document.querySelectorAll('#root button, #root a')]
        .find((e) => e.textContent.trim() === text);
    if (!element) throw new Error('nothing to click named ' + text);
    element.click();
  },
  type(selector, text) {
    T.element(selector).focus();
    for (const ch of text) document.execCommand('insertText', false, ch);
  },
  paste(selector, text) {
    const element = T.element(selector);
    element.focus();
    element.select();
    document.execCommand('insertText', false, text);
  },
  key(selector, key) {
    T.element(selector).dispatchEvent(
        new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  },
  otp: () => JSON.stringify([...document.querySelectorAll('input[name=otp]')].map((f) => f.value)),
  focusedOtp: () => [...document.querySelectorAll('input[name=otp]')].indexOf(document.activeElement),
};
)js";

// A private X server for the test process; stopped on destruction.
class PrivateXvfb {
 public:
  // Only a positive pid is signalled: pid_ stays -1 when Start never got as far as fork or when
  // fork failed, and kill with -1 would reach every process the user may signal. The waitpid
  // collects the stopped server, so no zombie remains and the server has really ended before
  // teardown goes on.
  ~PrivateXvfb() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  // The display name (":N"), or empty with `error` set.
  std::string Start(std::string* error) {
    // Looking the program up before the fork lets a missing Xvfb be reported with its own message
    // and without starting a child. The returned string is allocated by GLib and belongs to this
    // function, so the paths below release it with g_free.
    gchar* program = g_find_program_in_path("Xvfb");
    if (program == nullptr) {
      *error = "Xvfb is not installed";
      return {};
    }
    int fds[2];
    // The pipe carries the display number from the server back to this process. It also serves as
    // the ready signal, because the read further down blocks until the server has written to it.
    if (pipe(fds) != 0) {
      g_free(program);
      *error = "pipe failed";
      return {};
    }
    // Only the read end is marked close-on-exec. The write end has to stay open across execl,
    // because its number is handed to Xvfb on the command line.
    fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The server's own messages would otherwise mix with the test output. If /dev/null cannot be
      // opened the streams are left as they are, which is noisy but harmless.
      const int devnull = open("/dev/null", O_WRONLY);
      if (devnull >= 0) {
        dup2(devnull, STDOUT_FILENO);
        dup2(devnull, STDERR_FILENO);
      }
      const std::string fd = std::to_string(fds[1]);
      // With -displayfd the server picks a free display itself and writes its number followed by a
      // newline to the given descriptor, so test processes running side by side do not fight over
      // one fixed number. It listens on no TCP port.
      execl(program, "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
            "tcp", static_cast<char*>(nullptr));
      // Reached only when execl failed. _exit skips the exit handlers and the buffered output
      // inherited from the test process, which a plain exit would run or print a second time. The
      // child's write end closes with it, so the parent reads end of file instead of a number.
      _exit(127);
    }
    g_free(program);
    // This copy of the write end must be closed before reading. While it stays open the pipe never
    // reports end of file, and a server that died early would leave the loop below blocked for
    // good.
    close(fds[1]);
    // Collects the digits up to the newline, so "99\n" becomes "99" and Start returns ":99". End
    // of file or a read error ends the loop too, leaving whatever arrived so far.
    std::string number;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(fds[0]);
    // Covers a failed fork and a child that closed the pipe without writing. In the second case
    // pid_ is still positive, so the destructor collects the child although Start returned an
    // empty name.
    if (pid_ < 0 || number.empty()) {
      *error = "Xvfb did not start";
      return {};
    }
    return ":" + number;
  }

 private:
  pid_t pid_ = -1;
};

// Runs the main loop until `done`; false when it took unreasonably long (the test would hang).
bool RunUntil(const std::function<bool()>& done) {
  // The limit is 60 seconds in microseconds on the monotonic clock, so a change of the system time
  // neither shortens nor extends the wait.
  const gint64 giveUp = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
  // The condition is tested before the deadline, so one that already holds returns true without
  // turning the main loop at all.
  while (!done()) {
    if (g_get_monotonic_time() > giveUp) return false;
    // The iteration does not block, because a blocking one could sleep past the deadline when no
    // event arrives. The short pause is taken only when nothing was dispatched, which keeps the
    // wait from using a whole processor while pending events are still handled back to back.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(500);
  }
  return true;
}

// Filled in by StoreScriptResult from the main loop while the caller waits for `done`. An empty
// `error` means success, and an empty `value` can stand for undefined, null or an empty string.
struct ScriptResult {
  bool done = false;
  std::string value;
  std::string error;
};

// Shared end of Eval and Await. It takes over both `value` and `error` and releases them, so the
// callbacks must not touch them afterwards. A null value counts as failure even without an error
// object, which is why a fallback message exists: the callers recognise failure by a non-empty
// `error`.
void StoreScriptResult(ScriptResult* result, JSCValue* value, GError* error) {
  if (value == nullptr) {
    result->error = error != nullptr ? error->message : "unknown script error";
    g_clear_error(&error);
  } else {
    // Converting undefined or null would give the words "undefined" and "null", so both are
    // skipped and leave the value empty.
    if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
      gchar* text = jsc_value_to_string(value);
      result->value = text;
      g_free(text);
    }
    g_object_unref(value);
  }
  result->done = true;
}

// One X server, window and web view serve the whole suite, held in static members because the
// suite-level setup has no test object. Tests stay apart because SetUp loads the page again, which
// starts a new document with an empty `calls` list. A test that needs untouched page state halfway
// through calls LoadFreshPage itself.
class PageTest : public ::testing::Test {
 protected:
  // The order matters: environment first, then the X server, GTK, the page files, and finally the
  // view and its window. A missing Xvfb or display is not a failure here. It is stored in
  // skipReason_ and the function returns early, leaving window_ and view_ null, which SetUp and
  // TearDownTestSuite both allow for.
  static void SetUpTestSuite() {
    files_ = new test_support::TempDir("orvix-page");
    // The engine's caches (Mesa's shader cache asks the password database for the home unless
    // XDG_CACHE_HOME is set) and data stay in the suite's folder.
    const std::string home = files_->path() + "/home";
    // These are set before Xvfb, GTK and WebKit's helper processes start, because child processes
    // receive the environment as it is at their launch and libraries may read it only once.
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_CACHE_HOME", (home + "/.cache").c_str(), 1);
    setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
    unsetenv("MESA_SHADER_CACHE_DIR");
    unsetenv("MESA_GLSL_CACHE_DIR");
    xvfb_ = new PrivateXvfb;
    std::string error;
    const std::string display = xvfb_->Start(&error);
    if (display.empty()) {
      skipReason_ = error;
      return;
    }
    // GTK must find the private server rather than the desktop session of whoever runs the tests.
    // Forcing the X11 backend and removing the Wayland display keeps it from choosing a running
    // compositor instead.
    setenv("DISPLAY", display.c_str(), 1);
    setenv("GDK_BACKEND", "x11", 1);
    unsetenv("WAYLAND_DISPLAY");
    // Unlike gtk_init, the checking variant returns false instead of ending the process, so an
    // unusable display leads to skipped tests.
    if (!gtk_init_check(nullptr, nullptr)) {
      skipReason_ = "GTK cannot open the display " + display;
      return;
    }
    CopyPageFiles();

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Injection at document start puts `Window.this`, `calls` and `T` in place before the page's
    // own scripts run. The two null lists place no restriction on addresses. Because the script
    // belongs to the content manager and not to the page, it runs again on each load and resets
    // the recorded calls.
    WebKitUserScript* stub = webkit_user_script_new(
        kStubScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, stub);
    webkit_user_script_unref(stub);
    // An ephemeral context writes no website data to disk, so nothing stored by one run of the
    // page can show up in the next.
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    // Both properties can be set only while the view is being constructed, hence the generic
    // g_object_new with the two together.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                         "user-content-manager", content, nullptr));
    // The view holds its own references to the context and the content manager from here on, so
    // the local ones are given up.
    g_object_unref(context);
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_allow_file_access_from_file_urls(settings, TRUE);
    // Drawing stays in software, so the snapshots do not depend on a graphics card or its driver.
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Both handlers are connected before the first load begins. LoadFreshPage waits on the flag
    // that OnLoadChanged sets and would time out without it.
    g_signal_connect(view_, "load-changed", G_CALLBACK(OnLoadChanged), nullptr);
    g_signal_connect(view_, "load-failed", G_CALLBACK(OnLoadFailed), nullptr);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window_), 530, 670);
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    // The view starts with a floating reference, which the container takes over. The window
    // therefore owns the view, and view_ is valid only as long as window_ is.
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    fs::create_directories(ORVIX_PAGE_SNAPSHOT_DIR);
  }

  // Runs in reverse order of the setup. The window goes first and its pending events are handled
  // while the X server still lives, because GDK ends the process when it loses its display
  // connection. The steps also work after an early return from the setup, when window_ is null,
  // since deleting a null pointer does nothing.
  static void TearDownTestSuite() {
    if (window_ != nullptr) {
      gtk_widget_destroy(window_);
      // The condition turns the main loop itself: it becomes true at the first iteration that
      // finds nothing to dispatch, so the events left by the destruction are used up.
      RunUntil([] { return !g_main_context_iteration(nullptr, FALSE); });
    }
    window_ = nullptr;
    view_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
    delete files_;
    files_ = nullptr;
  }

  // Skipping in SetUp keeps the test body from running, so no test touches the null view_. A fatal
  // failure inside LoadFreshPage has the same effect at this point. When a test calls
  // LoadFreshPage from its body, however, such a failure only leaves that helper and the test
  // carries on.
  void SetUp() override {
    if (!skipReason_.empty()) GTEST_SKIP() << skipReason_;
    LoadFreshPage();
  }

  // The page as the build packs it, under the names it asks for.
  static void CopyPageFiles() {
    const fs::path root = files_->path();
    fs::create_directories(root / "fonts");
    fs::create_directories(root / "images");
    fs::copy_file(ORVIX_PAGE_FILE, root / "main.htm");
    for (const char* font : {"Roboto-Regular.ttf", "Roboto-Bold.ttf"}) {
      fs::copy_file(fs::path(ORVIX_PAGE_FONT_DIR) / font, root / "fonts" / font);
    }
    // Two source folders are merged into the single `images` folder. The raster folder comes
    // second, so its file wins when both hold the same name. Without the overwrite option
    // copy_file would throw on such a duplicate.
    for (const char* dir : {ORVIX_PAGE_SVG_DIR, ORVIX_PAGE_RASTER_DIR}) {
      for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.is_regular_file()) {
          fs::copy_file(entry.path(), root / "images" / entry.path().filename(),
                        fs::copy_options::overwrite_existing);
        }
      }
    }
  }

  // Earlier stages such as started and committed are ignored. WebKit reports the finished stage
  // after a failed load as well, so a failure ends the wait in LoadFreshPage instead of running
  // into the time limit.
  static void OnLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) loaded_ = true;
  }
  // Records the failure with its reason, which the finished event does not carry. Returning FALSE
  // leaves the signal to WebKit's own handling.
  static gboolean OnLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error,
                               gpointer) {
    ADD_FAILURE() << "loading " << uri << " failed: " << error->message;
    return FALSE;
  }

  void LoadFreshPage() {
    // The flag still holds true from the previous load. If it were not cleared before the new one
    // is requested, the wait would end at once and the test would act on the old document.
    loaded_ = false;
    const std::string uri = "file://" + files_->path() + "/main.htm";
    webkit_web_view_load_uri(view_, uri.c_str());
    ASSERT_TRUE(RunUntil([] { return loaded_; })) << "the page did not load";
    // A finished load does not prove that the page's script ran. Finding one of its global event
    // functions shows that the script got far enough to define it, so later calls fail for their
    // own reasons.
    ASSERT_EQ(Eval("typeof onStatusChanged"), "function");
  }

  // Evaluates `script` in the page; its value as text ("" for undefined). A script error fails the
  // test.
  static std::string Eval(const std::string& script) {
    ScriptResult result;
    // The call only queues the script. Its callback runs from the main loop that RunUntil turns,
    // and reaches `result` through the `data` pointer. The length -1 means the text ends at its
    // null byte, and the null world is the page's own, so scripts see the page's globals. A
    // promise returned by the script is not waited for; that is what Await does.
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), async, &error);
          StoreScriptResult(static_cast<ScriptResult*>(data), value, error);
        },
        &result);
    EXPECT_TRUE(RunUntil([&] { return result.done; }));
    // Not fatal, so the caller goes on with an empty value. Quoting the script tells apart the
    // many short ones a test sends.
    EXPECT_EQ(result.error, "") << "in script: " << script;
    return result.value;
  }

  // Runs an async function body in the page and waits for it.
  static void Await(const std::string& body) {
    ScriptResult result;
    // The text is the body of an async function, so it may use `await` directly. The callback runs
    // once the promise has settled, and a rejected promise arrives as an error.
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), async, &error);
          StoreScriptResult(static_cast<ScriptResult*>(data), value, error);
        },
        &result);
    EXPECT_TRUE(RunUntil([&] { return result.done; }));
    EXPECT_EQ(result.error, "") << "in script: " << body;
  }

  // Saves what the window shows as test-output/page/NAME.png.
  static void Snapshot(const std::string& name) {
    // A screenshot taken right after an event could miss fonts, images or the latest drawing. This
    // waits for the fonts and for each image to decode, ignoring images that fail to. It then
    // waits two animation frames: the first callback runs before its frame is painted, so only the
    // second shows that a frame has passed.
    Await(
        "await document.fonts.ready;"
        "await Promise.all([...document.images].map((i) => i.decode().catch(() => {})));"
        "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
    // Plays the part that ScriptResult plays for scripts. The surface belongs to this function
    // once the callback has stored it, and is destroyed at the end.
    struct Shot {
      bool done = false;
      cairo_surface_t* surface = nullptr;
      std::string error;
    } shot;
    webkit_web_view_get_snapshot(
        view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* async, gpointer data) {
          auto* out = static_cast<Shot*>(data);
          GError* error = nullptr;
          out->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), async, &error);
          if (out->surface == nullptr) {
            out->error = error != nullptr ? error->message : "no snapshot";
            g_clear_error(&error);
          }
          out->done = true;
        },
        &shot);
    ASSERT_TRUE(RunUntil([&] { return shot.done; }));
    ASSERT_NE(shot.surface, nullptr) << shot.error;
    const std::string file = std::string(ORVIX_PAGE_SNAPSHOT_DIR) + "/" + name + ".png";
    EXPECT_EQ(cairo_surface_write_to_png(shot.surface, file.c_str()), CAIRO_STATUS_SUCCESS) << file;
    cairo_surface_destroy(shot.surface);
  }

  // Reads innerText of the root element, so text hidden by styling is left out and line breaks
  // follow the layout.
  static std::string Text() { return Eval("T.text()"); }
  // Returns the recorded calls as JSON and empties the list in the same step, so each use shows
  // only what happened since the one before. "[]" means nothing was sent.
  static std::string TakeCalls() { return Eval("T.takeCalls()"); }

  // Empty means the suite is ready; otherwise it holds the reason SetUp gives for skipping.
  static inline std::string skipReason_;
  static inline test_support::TempDir* files_ = nullptr;
  static inline PrivateXvfb* xvfb_ = nullptr;
  static inline GtkWidget* window_ = nullptr;
  static inline WebKitWebView* view_ = nullptr;
  static inline bool loaded_ = false;
};

// Download figures as the launcher posts them: 64-bit integers arrive as BigInt.
std::string Stats(const char* jobs, const char* size, const char* done, const char* speed) {
  // The `n` behind each number makes it a BigInt literal. Stats("1", "200", "100", "0") yields a
  // call with 1n job, 200n bytes in size, 100n downloaded and 0n per second. The closing semicolon
  // allows another event to be appended directly.
  return std::string("onDownloadStatsChanged({numberOfDownloadJobs: ") + jobs +
         "n, currentDownloadSizeBytes: " + size + "n, bytesDownloaded: " + done +
         "n, downloadSpeedBytesPerSecond: " + speed + "n});";
}

// `texts` must all appear and `absent` must all be missing. The events are JavaScript run in one
// go, in the order written.
struct ScreenCase {
  const char* name;    // snapshot file
  std::string events;  // posted to a fresh page
  std::vector<std::string> texts;
  std::vector<std::string> absent;
};

TEST_F(PageTest, EveryScreenShowsItsTexts) {
  const std::string otpSent = "onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 6, "
                              "errorCode: 0, errorMessage: ''});";
  // The figures are posted before the status that shows them. The expected numbers follow from
  // them: 100 of 200 bytes is 50%, 1572864 / 1048576 is 1.50 MB, and 2621440 of 10485760 is 25.00
  // %. Rows with a size of 0 check that the division by zero shows as 0 rather than NaN or
  // Infinity, and a size of -1 shows as "Calculating...". Status 42 stands for a value the page
  // has no screen for.
  const ScreenCase cases[] = {
      {"00-initializing", "", {"Initializing..."}, {}},
      {"01-verifying-refresh-token", "onStatusChanged(1)", {"Logging in..."}, {}},
      {"02-checking-for-updates", "onStatusChanged(2)", {"Checking for updates..."}, {}},
      {"03-downloading-self-update", Stats("1", "200", "100", "0") + "onStatusChanged(3)",
       {"Downloading update... 50%"}, {}},
      {"03-downloading-self-update-no-size", Stats("1", "0", "0", "0") + "onStatusChanged(3)",
       {"Downloading update... 0%"}, {"NaN", "Infinity"}},
      {"04-restarting", "onStatusChanged(4)", {"Restarting..."}, {}},
      {"05-login",
       "onStatusChanged(5)",
       {"Log into a Orvix Account", "Select your desired login method.", "Mobile", "Email",
        "Username / Password", "Login", "Forgot Password? Recover Password",
        "No Account? Create one now"},
       {"Already logged in"}},
      {"05-login-signing-in",
       "onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 3, errorCode: 0, "
       "errorMessage: ''})",
       {"Logging in..."},
       {"Log into a Orvix Account"}},
      {"05-login-failed",
       "onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 1, errorCode: 3, "
       "errorMessage: 'The user name or password is incorrect.'})",
       {"Log into a Orvix Account", "The user name or password is incorrect."},
       {}},
      {"05-login-otp-sent",
       otpSent,
       {"Verify One-Time Password",
        "Please enter the One-Time-Password that was sent via text to your mobile phone number.",
        "One-Time password sent to",
        "Didn't recieve your code? Resend OTP or Go Back to re-enter your information."},
       {"Select your desired login method."}},
      {"05-login-confirming-otp",
       "onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 9, errorCode: 0, "
       "errorMessage: ''})",
       {"Unhandled authentication state"},
       {}},
      {"05-no-permission",
       "onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 10, errorCode: 0, "
       "errorMessage: ''})",
       {"You do not have permissions to play any of the Orvix Platform games at this time."},
       {"Log into a Orvix Account"}},
      {"06-check-for-update-needed", "onStatusChanged(6)", {"Check for update"}, {}},
      {"07-update-failed",
       "onUpdateFailure({attemptedAction: 5, cannotProceedReason: 12, failedMethod: "
       "'_onManifestDownloadComplete', errorCode: 22, errorDetails: 'HTTP response code said "
       "error ResponseCode: Not Found', subject: ''}); onStatusChanged(7)",
       {"Update failed", "Try again now"},
       {}},
      {"08-up-to-date",
       "onUpdateInfoChanged({version: '1.2.3', downloadSizeBytes: 0n}); onStatusChanged(8)",
       {"Game is up to date!", "Version: 1.2.3", "Play now", "Check for update", "Force update"},
       {}},
      {"09-update-available-calculating",
       "onUpdateInfoChanged({version: '2.0.0', downloadSizeBytes: -1n}); onStatusChanged(9)",
       {"A new update is available!", "Version: 2.0.0", "Update size: Calculating...",
        "Check for update", "Update now"},
       {}},
      {"09-update-available",
       "onUpdateInfoChanged({version: '2.0.0', downloadSizeBytes: 1572864n}); onStatusChanged(9)",
       {"Update size: 1.50 MB"},
       {"Calculating..."}},
      {"10-manifest-for-size", "onStatusChanged(10)",
       {"Fetching update details...", "Number of active download jobs: 1"}, {}},
      {"11-manifest-for-patching", "onStatusChanged(11)", {"Fetching update details..."}, {}},
      {"12-reserving-disk-space", "onReserveDiskSpacePercentDone(40); onStatusChanged(12)",
       {"Reserving disk space for the update..."}, {}},
      {"13-downloading-patch",
       Stats("3", "10485760", "2621440", "1048576") + "onStatusChanged(13)",
       {"Downloading update", "Number of active download jobs: 3",
        "Current download size: 10.00 MB", "Downloaded: 2.50 MB (25.00 %)",
        "Download speed: 1.00 MB/second"},
       {}},
      {"13-downloading-patch-no-size", Stats("0", "0", "0", "0") + "onStatusChanged(13)",
       {"Downloaded: 0.00 MB (0.00 %)"}, {"NaN"}},
      {"14-downloading-vcredist", Stats("1", "400", "100", "0") + "onStatusChanged(14)",
       {"Downloading Microsoft Visual C++ Redistributable libraries... 25%"}, {}},
      {"15-installing-vcredist", "onStatusChanged(15)",
       {"Installing Microsoft Visual C++ Redistributable libraries"}, {}},
      {"16-playing", "onStatusChanged(16)", {}, {"Unhandled"}},
      {"17-uninstalling", "onStatusChanged(17)", {"Uninstalling Vantorix: Kyvern"}, {}},
      {"18-uninstall-complete", "onStatusChanged(18)",
       {"You have successfully uninstalled Vantorix: Kyvern"}, {}},
      {"19-uninstall-failed", "setUninstallError('Access is denied.'); onStatusChanged(19)",
       {"Failed to uninstall Vantorix: Kyvern", "Access is denied."}, {}},
      {"20-unhandled-status", "onStatusChanged(42)", {"Unhandled 42"}, {}},
      {"self-update-restart-failed", "onStatusChanged(8); onSelfUpdateErrorChanged(1)",
       {"Failed to restart the Orvix Platform. You are running an outdated version."}, {}},
      {"self-update-download-failed", "onStatusChanged(2); onSelfUpdateErrorChanged(2)",
       {"Failed to download the Orvix Platform update. You are running an outdated version."}, {}},
      {"self-update-save-failed", "onStatusChanged(2); onSelfUpdateErrorChanged(3)",
       {"Failed to save the Orvix Platform update on disk. You are running an outdated version."},
       {}},
      {"self-update-error-cleared",
       "onStatusChanged(2); onSelfUpdateErrorChanged(3); onSelfUpdateErrorChanged(0)",
       {"Checking for updates..."},
       {"outdated version"}},
  };
  for (const ScreenCase& screen : cases) {
    SCOPED_TRACE(screen.name);
    // Each row starts from a new document, because figures, errors and sign-in state posted for
    // one screen would otherwise still be there for the next.
    LoadFreshPage();
    Eval(screen.events);
    const std::string text = Text();
    for (const std::string& expected : screen.texts) EXPECT_THAT(text, HasSubstr(expected));
    for (const std::string& unexpected : screen.absent) {
      EXPECT_THAT(text, Not(HasSubstr(unexpected)));
    }
    EXPECT_EQ(TakeCalls(), "[]") << "drawing a screen sends nothing";
    Snapshot(screen.name);
  }
}

TEST_F(PageTest, ButtonsSendTheirCommands) {
  struct Case {
    const char* events;
    // T.click compares the whole trimmed text of buttons and links inside the root element. The
    // title-bar buttons are addressed by their data-key attribute instead.
    const char* button;  // visible text, or a selector starting with "["
    const char* calls;
  } cases[] = {
      {"onStatusChanged(6)", "Check for update", R"([["checkForUpdate"]])"},
      {"onStatusChanged(7)", "Try again now", R"([["updateNow"]])"},
      {"onStatusChanged(8)", "Play now", R"([["playNow"]])"},
      {"onStatusChanged(8)", "Check for update", R"([["checkForUpdate"]])"},
      {"onStatusChanged(8)", "Force update", R"([["updateNow"]])"},
      {"onStatusChanged(9)", "Check for update", R"([["checkForUpdate"]])"},
      {"onStatusChanged(9)", "Update now", R"([["updateNow"]])"},
      {"onStatusChanged(5); onAuthenticationStatusChanged({statusCode: 8, errorCode: 0, "
       "errorMessage: ''})",
       "Go Back", R"([["logout"]])"},
      {"onStatusChanged(8)", "[data-key=settings]", R"([["reload"]])"},
      {"onStatusChanged(8)", "[data-key=minimize]", R"([["minimize"]])"},
      {"onStatusChanged(8)", "[data-key=close]", R"([["close"]])"},
      {"onStatusChanged(2); onAuthenticationStatusChanged({statusCode: 10, errorCode: 0, "
       "errorMessage: ''})",
       "[data-key=logout]", R"([["logout"]])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.events) + " / " + c.button);
    LoadFreshPage();
    Eval(c.events);
    // The first character decides the route: "[data-key=close]" goes to querySelector, while "Play
    // now" is searched by text. Both helpers throw when nothing matches, and Eval turns that into
    // a test failure.
    if (c.button[0] == '[') {
      Eval(std::string("T.element('") + c.button + "').click()");
    } else {
      Eval(std::string("T.click('") + c.button + "')");
    }
    // The whole JSON is compared, so a second call or an extra argument fails as well as a missing
    // one.
    EXPECT_EQ(TakeCalls(), c.calls);
  }
}

TEST_F(PageTest, LogoutButtonOnlyWhileAuthenticated) {
  // The page is not reloaded between rounds, so the button has to appear as the status changes
  // from 9 to 10 on a page that is already drawn. The screen stays at status 8 throughout, leaving
  // the sign-in status as the only thing that varies.
  for (int status = 0; status <= 10; ++status) {
    SCOPED_TRACE(status);
    Eval("onStatusChanged(8); onAuthenticationStatusChanged({statusCode: " +
         std::to_string(status) + ", errorCode: 0, errorMessage: ''})");
    EXPECT_EQ(Eval("String(!!document.querySelector('#title-bar [data-key=logout]'))"),
              status == 10 ? "true" : "false");
    // The other title-bar buttons are always there, the caption area first.
    EXPECT_EQ(Eval("[...document.getElementById('title-bar').children]"
                   ".map((e) => e.dataset.key || e.getAttribute('role')).join(',')"),
              status == 10 ? "window-caption,logout,settings,minimize,close"
                           : "window-caption,settings,minimize,close");
    if (status == 10) Snapshot("title-bar-signed-in");
  }
}

// `failure` is a JavaScript object literal. The links are clicked one after the other on the same
// page, and each must produce exactly the calls given with it.
struct FailureCase {
  const char* name;
  const char* failure;  // the onUpdateFailure payload
  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> links;  // link text -> calls it makes
  std::vector<std::string> absent;
};

TEST_F(PageTest, FailureExplanations) {
  // The fallback text. Rows with an explanation of their own list it as absent, which proves that
  // the two are not shown together.
  const char* kGeneric = "If you see this error message, please report it in Discord so that we "
                         "can provide a human-readable explanation of the error, and steps to fix "
                         "it.";
  // The explanation depends on more than the error code. Code -1073741790 gives the permission
  // text with reason 20 but the fallback with reason 3, and code -1073741697 gives the disk text
  // even for action 6, which otherwise speaks of the Visual C++ libraries. For 'AsyncGetVersion',
  // code 14 is explained and 13 is not. Paths pass through two levels of escaping: four
  // backslashes here are two in the script and one in the page.
  const FailureCase cases[] = {
      {"failure-access-denied",
       "{attemptedAction: 9, cannotProceedReason: 20, failedMethod: 'NtCreateFile', errorCode: "
       "-1073741790, errorDetails: 'Access is denied.', subject: 'Z:\\\\Games\\\\Orvix\\\\a.pak'}",
       {"You don't have permission to install the game in Z:\\Games\\Orvix. Move Orvix to a "
        "different location, and then try again."},
       {{"Z:\\Games\\Orvix", R"([["openInExplorer","Z:\\Games\\Orvix"]])"}},
       {kGeneric}},
      {"failure-access-denied-other-reason",
       "{attemptedAction: 9, cannotProceedReason: 3, failedMethod: 'NtSetInformationFile', "
       "errorCode: -1073741790, errorDetails: 'Access is denied.', subject: ''}",
       {kGeneric, "Error code: -1073741790"},
       {},
       {"You don't have permission"}},
      {"failure-sharing-violation",
       "{attemptedAction: 8, cannotProceedReason: 1, failedMethod: 'NtCreateFile', errorCode: "
       "-1073741757, errorDetails: '', subject: 'Z:\\\\Games\\\\Orvix\\\\game.exe'}",
       {"Another process is preventing Z:\\Games\\Orvix\\game.exe from being updated. Please "
        "close all processes that could be using this file or restart your computer, and then "
        "try again."},
       {{"Z:\\Games\\Orvix\\game.exe", R"([["openInExplorer","Z:\\Games\\Orvix\\game.exe"]])"},
        {"restart your computer", R"([["promptRestart"]])"}},
       {kGeneric}},
      {"failure-disk-full",
       "{attemptedAction: 9, cannotProceedReason: 17, failedMethod: 'NtWriteFile', errorCode: "
       "-1073741697, errorDetails: '', subject: ''}",
       {"There is not enough space on disk to finish installing the update. You can clean up "
        "storage or uninstall unused apps or move Orvix to a different location, and then try "
        "again."},
       {{"clean up storage", R"([["promptCleanUpStorage"]])"},
        {"uninstall unused apps", R"([["promptUninstallApps"]])"}},
       {kGeneric}},
      {"failure-disk-full-any-action",
       "{attemptedAction: 6, cannotProceedReason: 20, failedMethod: 'NtWriteFile', errorCode: "
       "-1073741697, errorDetails: '', subject: ''}",
       {"There is not enough space on disk"},
       {},
       {"Unable to update Microsoft Visual C++"}},
      {"failure-update-service-unavailable",
       "{attemptedAction: 0, cannotProceedReason: 0, failedMethod: 'AsyncGetVersion', errorCode: "
       "14, errorDetails: 'failed to connect to all addresses', subject: ''}",
       {"Unable to check for a new update", "failed to connect to all addresses."},
       {},
       {kGeneric}},
      {"failure-update-service-other-code",
       "{attemptedAction: 0, cannotProceedReason: 0, failedMethod: 'AsyncGetVersion', errorCode: "
       "13, errorDetails: 'internal', subject: ''}",
       {kGeneric, "Tried to: Unable to check for a new update",
        "Failed because: Unable to connect to the update service"},
       {},
       {}},
      {"failure-vcredist",
       "{attemptedAction: 6, cannotProceedReason: 13, failedMethod: 'GetExitCodeProcess', "
       "errorCode: 1603, errorDetails: 'The installer exited with 1603', subject: ''}",
       {"Unable to update Microsoft Visual C++ Redistributable libraries",
        "The installer exited with 1603."},
       {},
       {kGeneric}},
      {"failure-download-stalled",
       "{attemptedAction: 9, cannotProceedReason: 12, failedMethod: '_processCURL', errorCode: "
       "28, errorDetails: 'Timeout was reached', subject: ''}",
       {"Unable to download the patch", "Timeout was reached."},
       {},
       {kGeneric}},
      {"failure-generic",
       "{attemptedAction: 5, cannotProceedReason: 12, failedMethod: "
       "'_onManifestDownloadComplete', errorCode: 22, errorDetails: 'HTTP response code said "
       "error ResponseCode: Not Found', subject: 'Z:\\\\Cache\\\\manifest'}",
       {kGeneric, "Tried to: Unable to download update manifest",
        "Failed because: Unable to download a file", "Nerdy details:",
        "Failed method: _onManifestDownloadComplete", "Error code: 22",
        "Error details: HTTP response code said error ResponseCode: Not Found",
        "Z:\\Cache\\manifest"},
       {},
       {}},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFreshPage();
    // The installation path and the failure are posted before the status, so both are known by the
    // time the failure screen is requested.
    Eval("onInstallationChanged({path: 'Z:\\\\Games\\\\Orvix', size: 5n});"
         "onUpdateFailure(" + std::string(c.failure) + "); onStatusChanged(7)");
    const std::string text = Text();
    EXPECT_THAT(text, HasSubstr("Update failed"));
    for (const std::string& expected : c.texts) EXPECT_THAT(text, HasSubstr(expected));
    for (const std::string& unexpected : c.absent) EXPECT_THAT(text, Not(HasSubstr(unexpected)));
    // Taken before the links are clicked, so the picture shows the screen as first drawn.
    Snapshot(c.name);
    for (const auto& [link, calls] : c.links) {
      SCOPED_TRACE(link);
      // The link's text as a JavaScript string literal.
      std::string literal;
      // A backslash or quote gets a backslash in front, so Z:\Games reaches the script as
      // 'Z:\\Games' and is read back unchanged. Unescaped, JavaScript would turn \G into G, and
      // T.click would find no link of that name.
      for (char ch : link) {
        if (ch == '\\' || ch == '\'') literal.push_back('\\');
        literal.push_back(ch);
      }
      Eval("T.click('" + literal + "')");
      EXPECT_EQ(TakeCalls(), calls);
    }
    EXPECT_EQ(Eval("location.hash"), "") << "action links do not navigate";
  }
}

TEST_F(PageTest, BuildVariantSelector) {
  // One variant: no selector, but the variant is chosen and sent once.
  Eval("onStatusChanged(8); onBuildVariantListChanged([{name: 'Live', version: '1.0'}])");
  // The choice is made by the page and not by a click, so the launcher learns of it although no
  // drop-down is drawn.
  EXPECT_EQ(TakeCalls(), R"([["setBuildVariantName","Live"]])");
  EXPECT_EQ(Eval("String(document.querySelectorAll('select').length)"), "0");
  Eval("onStatusChanged(8); onBuildVariantListChanged([{name: 'Live', version: '1.0'}])");
  EXPECT_EQ(TakeCalls(), "[]") << "an unchanged choice is not sent again";

  // Two variants: a drop-down in the order received, the first chosen.
  LoadFreshPage();
  Eval("onStatusChanged(8); onBuildVariantListChanged([{name: 'Beta (latest)', version: '2'}, "
       "{name: 'Beta (stable)', version: '1'}])");
  // The raw string needs the extra * in its delimiter because the text itself contains a closing
  // parenthesis followed by a quote, which would end a plain one early.
  EXPECT_EQ(TakeCalls(), R"*([["setBuildVariantName","Beta (latest)"]])*");
  EXPECT_EQ(Eval("[...document.querySelectorAll('select option')].map((o) => o.textContent + '=' "
                 "+ o.value).join('|')"),
            "Beta (latest)=Beta (latest)|Beta (stable)=Beta (stable)");
  EXPECT_EQ(Eval("T.element('select').value"), "Beta (latest)");
  Snapshot("variants-two");

  // Setting the value from a script fires no event, so the change event is sent by hand, as
  // choosing an entry would. The `const` stays declared in the page, so declaring `s` again before
  // the next load would be a script error.
  Eval("const s = T.element('select'); s.value = 'Beta (stable)';"
       "s.dispatchEvent(new Event('change', {bubbles: true}))");
  EXPECT_EQ(TakeCalls(), R"*([["setBuildVariantName","Beta (stable)"]])*");
  // Events redraw the screen; the choice stays.
  Eval("onStatusChanged(9)");
  EXPECT_EQ(Eval("T.element('select').value"), "Beta (stable)");
  EXPECT_EQ(TakeCalls(), "[]");

  // A new list that still holds the choice keeps it; one without it falls back to its first.
  Eval("onBuildVariantListChanged([{name: 'Alpha', version: '3'}, {name: 'Beta (stable)', "
       "version: '1'}])");
  // The choice is matched by name and not by position: "Beta (stable)" is second in this list and
  // is kept, so nothing is sent.
  EXPECT_EQ(TakeCalls(), "[]");
  Eval("onBuildVariantListChanged([{name: 'Gamma', version: '4'}, {name: 'Delta', version: "
       "'5'}])");
  // Neither entry is the old choice, so the first one replaces it and is sent like an initial
  // choice.
  EXPECT_EQ(TakeCalls(), R"([["setBuildVariantName","Gamma"]])");
  EXPECT_EQ(Eval("T.element('select').value"), "Gamma");

  // Screens without the selector leave the list alone.
  LoadFreshPage();
  Eval("onStatusChanged(17); onBuildVariantListChanged([{name: 'Live', version: '1.0'}])");
  EXPECT_EQ(TakeCalls(), "[]");
}

TEST_F(PageTest, MobileNumberIsCleanedAndNormalised) {
  // Spaces, dashes and parentheses are dropped while typing and a leading plus is kept. On
  // sending, a number with a plus goes out as it stands, and 5551234567 gets +1 in front. The last
  // row is cut to 14 characters and already begins with 1, so only the plus is added.
  struct Case {
    const char* typed;
    const char* field;  // the field after typing
    const char* sent;
    bool enter;  // submit with Enter instead of the button
  } cases[] = {
      {"+44 7700 900123", "+447700900123", "+447700900123", false},
      {"5551234567", "5551234567", "+15551234567", true},
      {"(555) 123-4567", "5551234567", "+15551234567", false},
      {"+1 555 123 4567", "+15551234567", "+15551234567", false},
      {"555-1234", "5551234", "+15551234", true},
      {"123456789012345", "12345678901234", "+12345678901234", false},  // at most 14 characters
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    LoadFreshPage();
    Eval("onStatusChanged(5); T.click('Mobile')");
    // T.type inserts one character at a time, so the page's input handling runs after each of them
    // on a partly filled field, as it does for a person typing.
    Eval(std::string("T.type('input[name=mobile]', '") + c.typed + "')");
    EXPECT_EQ(Eval("T.element('input[name=mobile]').value"), c.field);
    Eval(c.enter ? "T.key('input[name=mobile]', 'Enter')" : "T.click('Send One-Time Password')");
    EXPECT_EQ(TakeCalls(), std::string(R"([["loginByMobile",")") + c.sent + "\"]]");
  }
  // The code entry then names the number and resends to it.
  Eval("onAuthenticationStatusChanged({statusCode: 8, errorCode: 0, errorMessage: ''})");
  // The page is still the one from the last table row, so the expected number depends on which row
  // comes last.
  EXPECT_THAT(Text(), HasSubstr("One-Time password sent to  +12345678901234"));
  Eval("T.click('Resend OTP')");
  EXPECT_EQ(TakeCalls(), R"([["loginByMobile","+12345678901234"]])");
}

TEST_F(PageTest, SignInFormsSendWhatWasTyped) {
  // User names and e-mail addresses are sent in lower case and the password unchanged. The user
  // name rows click no tab, because that form is the one a fresh login screen shows.
  struct Case {
    const char* name;
    const char* actions;
    const char* calls;
  } cases[] = {
      {"email lower-cased, button",
       "T.click('Email'); T.type('input[name=email]', 'Player.One@Example.COM');"
       "T.click('Send One-Time Password')",
       R"([["loginByEmail","player.one@example.com"]])"},
      {"email, Enter", "T.click('Email'); T.type('input[name=email]', 'A@B.C');"
                       "T.key('input[name=email]', 'Enter')",
       R"([["loginByEmail","a@b.c"]])"},
      {"user name lower-cased, password as typed, Enter in the password",
       "T.type('input[name=username]', 'MixedCase'); T.type('input[name=password]', 'PaSs Word!');"
       "T.key('input[name=password]', 'Enter')",
       R"([["loginByUsername","mixedcase","PaSs Word!"]])"},
      {"password form, button",
       "T.type('input[name=username]', 'Bob'); T.type('input[name=password]', 'X'); T.click('Login')",
       R"([["loginByUsername","bob","X"]])"},
      {"Enter in the user name sends nothing",
       "T.type('input[name=username]', 'Bob'); T.key('input[name=username]', 'Enter')", "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LoadFreshPage();
    Eval("onStatusChanged(5)");
    Eval(c.actions);
    EXPECT_EQ(TakeCalls(), c.calls);
  }

  // Choosing a method while a code is out first signs out.
  LoadFreshPage();
  Eval("onStatusChanged(5); T.click('Email')");
  EXPECT_EQ(Eval("document.querySelector('.tabs .selected').textContent"), "Email");
  Snapshot("login-email");
  Eval("T.click('Mobile')");
  // With no code sent yet, changing the method only changes the form, and the launcher is not
  // told.
  EXPECT_EQ(TakeCalls(), "[]");
  Snapshot("login-mobile");
  // The function is called directly because the code entry replaces the choice of method, leaving
  // no tab to click.
  Eval("onAuthenticationStatusChanged({statusCode: 6, errorCode: 0, errorMessage: ''});"
       "selectLoginMethod('email')");
  EXPECT_EQ(TakeCalls(), R"([["logout"]])");
}

TEST_F(PageTest, OneTimeCodeEntry) {
  // Run on a fresh page, this leads through the e-mail form to the code entry. It also records one
  // loginByEmail call, which the later sections discard with TakeCalls so that it does not mix
  // with what they check.
  const std::string emailCodeSent =
      "onStatusChanged(5); T.click('Email'); T.type('input[name=email]', 'Me@Example.com');"
      "T.click('Send One-Time Password');"
      "onAuthenticationStatusChanged({statusCode: 6, errorCode: 0, errorMessage: ''})";
  Eval(emailCodeSent);
  EXPECT_EQ(TakeCalls(), R"([["loginByEmail","me@example.com"]])");
  EXPECT_THAT(Text(), HasSubstr("One-Time password sent to  me@example.com"));

  // Six digits pasted into the first field fill all six.
  Eval("T.paste('input[data-key=otp-0]', '123456')");
  EXPECT_EQ(Eval("T.otp()"), R"(["1","2","3","4","5","6"])");
  Snapshot("otp-filled");
  // Both events redraw the code entry without changing the sign-in status, so digits held only in
  // the replaced fields would be lost.
  Eval("onStatusChanged(5); onSelfUpdateErrorChanged(1)");
  EXPECT_EQ(Eval("T.otp()"), R"(["1","2","3","4","5","6"])") << "a redraw keeps the digits";
  Eval("T.click('Login')");
  EXPECT_EQ(TakeCalls(), R"([["confirmEmailOtp","me@example.com","123456"]])");
  Eval("T.click('Resend OTP')");
  EXPECT_EQ(TakeCalls(), R"([["loginByEmail","me@example.com"]])");

  // Four digits pasted into the third field fill the third to the sixth.
  LoadFreshPage();
  Eval(emailCodeSent);
  TakeCalls();
  Eval("T.paste('input[data-key=otp-2]', '9876')");
  // The paste starts at index 2 and its four digits take the indexes 2 to 5, leaving the two
  // fields before it empty.
  EXPECT_EQ(Eval("T.otp()"), R"(["","","9","8","7","6"])");

  // Typing moves on to the next empty field; anything but digits is dropped; deleting goes back
  // to the nearest earlier field that holds a digit.
  LoadFreshPage();
  Eval(emailCodeSent);
  TakeCalls();
  Eval("T.type('input[data-key=otp-0]', '4')");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "1");
  // insertText goes to whichever field has the focus, so from here on the typing depends on where
  // the page moved it. The rejected letter must leave both the fields and the focus as they were.
  Eval("document.execCommand('insertText', false, 'x')");
  EXPECT_EQ(Eval("T.otp()"), R"(["4","","","","",""])");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "1");
  Eval("document.execCommand('insertText', false, '2')");
  Eval("document.execCommand('insertText', false, '7')");
  EXPECT_EQ(Eval("T.otp()"), R"(["4","2","7","","",""])");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "3");
  // Removing the 7 from index 2 leaves it empty, and the focus goes to index 1, which holds the 2.
  // The section below continues from this state, with 4 and 2 entered.
  Eval("T.element('input[data-key=otp-2]').focus(); document.execCommand('delete')");
  EXPECT_EQ(Eval("T.otp()"), R"(["4","2","","","",""])");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "1");

  // Arrows wrap around; Enter submits.
  Eval("T.key('input[data-key=otp-0]', 'ArrowLeft')");
  // T.key sends the event to the field it names, wherever the focus is, so each check covers one
  // move: 0 to 5 and 5 to 0 wrap around, and 3 to 4 is an ordinary step.
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "5");
  Eval("T.key('input[data-key=otp-5]', 'ArrowRight')");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "0");
  Eval("T.key('input[data-key=otp-3]', 'ArrowRight')");
  EXPECT_EQ(Eval("String(T.focusedOtp())"), "4");
  Eval("T.key('input[data-key=otp-4]', 'Enter')");
  // Enter submits although only two of the six fields are filled. Empty fields add nothing, so the
  // code sent is "42".
  EXPECT_EQ(TakeCalls(), R"([["confirmEmailOtp","me@example.com","42"]])");

  // A code sent by text message is confirmed as one.
  LoadFreshPage();
  Eval("onStatusChanged(5); T.click('Mobile'); T.type('input[name=mobile]', '5551234567');"
       "T.click('Send One-Time Password');"
       "onAuthenticationStatusChanged({statusCode: 8, errorCode: 0, errorMessage: ''});"
       "T.paste('input[data-key=otp-0]', '000111'); T.click('Login')");
  // The list was not emptied in between, so both calls appear together in the order made. The code
  // is passed as text, which keeps the leading zeros of 000111.
  EXPECT_EQ(TakeCalls(),
            R"([["loginByMobile","+15551234567"],["confirmMobileOtp","+15551234567","000111"]])");
}

TEST_F(PageTest, EqualDownloadFiguresDoNotRedraw) {
  // Replaces the page's global `render` with a wrapper that counts and then draws through the
  // saved original. The first status is posted before that, so its drawing is not counted. The
  // closing `void 0` keeps the new function's text from becoming the value of the script.
  Eval("onStatusChanged(13); window.renders = 0; const draw = render;"
       "window.render = () => { ++window.renders; draw(); }; void 0");
  // The page is never reloaded here, so the totals build on each other and the steps depend on
  // their order. Repeating 1, 2, 5, 4 adds nothing and changing the job count to 2 adds one. The
  // last step shows that a repeated status does redraw, unlike repeated figures.
  struct Step {
    std::string event;
    int renders;  // total so far
  } steps[] = {
      {Stats("1", "2", "3", "4"), 0},  // equal to the initial figures
      {Stats("1", "2", "5", "4"), 1},
      {Stats("1", "2", "5", "4"), 1},
      {Stats("2", "2", "5", "4"), 2},
      {"onStatusChanged(13)", 3},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.event);
    Eval(step.event);
    EXPECT_EQ(Eval("String(window.renders)"), std::to_string(step.renders));
  }
  EXPECT_THAT(Text(), HasSubstr("Number of active download jobs: 2"));
}

TEST_F(PageTest, RedrawsKeepTypedTextAndFocus) {
  Eval("onStatusChanged(5); T.type('input[name=username]', 'someone')");
  // All of these reach the same page one after another, so the text must survive four redraws in a
  // row, the last of which also brings in an error message.
  const char* kRedraws[] = {
      "onStatusChanged(5)",
      "onSelfUpdateErrorChanged(2)",
      ("onDownloadStatsChanged({numberOfDownloadJobs: 9n, currentDownloadSizeBytes: 9n, "
       "bytesDownloaded: 9n, downloadSpeedBytesPerSecond: 9n})"),
      "onAuthenticationStatusChanged({statusCode: 1, errorCode: 2, errorMessage: 'Bad login'})",
  };
  for (const char* redraw : kRedraws) {
    SCOPED_TRACE(redraw);
    Eval(redraw);
    EXPECT_EQ(Eval("T.element('input[name=username]').value"), "someone");
    EXPECT_EQ(Eval("document.activeElement.name"), "username");
    // The caret must stay behind the seven characters of "someone". A field that was rebuilt and
    // only refilled could put it elsewhere, and further typing would land in the wrong place.
    EXPECT_EQ(Eval("String(document.activeElement.selectionStart)"), "7");
  }
  EXPECT_THAT(Text(), HasSubstr("Bad login"));
  Snapshot("login-failed-with-text");

  // A switch of method does not carry one field's text into another.
  Eval("T.click('Email'); T.type('input[name=email]', 'x@y.z'); T.click('Mobile')");
  // The name typed earlier and the e-mail address are both still known to the page here, so an
  // empty field shows that neither was put into the wrong form.
  EXPECT_EQ(Eval("T.element('input[name=mobile]').value"), "");
  // The user name comes back after the sign-in attempt's busy screen; the password does not.
  Eval("T.click('Username / Password'); T.type('input[name=password]', 'secret');"
       "onAuthenticationStatusChanged({statusCode: 2, errorCode: 0, errorMessage: ''});"
       "onAuthenticationStatusChanged({statusCode: 1, errorCode: 2, errorMessage: 'Bad login'})");
  // Status 2 takes the form off the screen and status 1 brings it back. The name therefore cannot
  // come from a field still on display; the page has to remember it.
  EXPECT_EQ(Eval("T.element('input[name=username]').value"), "someone");
  EXPECT_EQ(Eval("T.element('input[name=password]').value"), "");
}

}  // namespace
