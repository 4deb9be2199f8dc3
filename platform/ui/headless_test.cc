// The engine without a display: the posted-message loop, window destruction, the close button,
// page calls captured, native methods called as the page would, and the dialogs' fallbacks.
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/ui/headless.h"
#include "platform/ui/shell_dialogs.h"
#include "platform/ui/ui_test_support.h"
#include "platform/win32/errors.h"

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using platform::ui::CapturedPageCall;

// Drives the engine through its public calls with no display and checks what reaches the page and
// the host. The fixture's tests open windows on the thread that initialised the engine, queue
// messages or page method calls, and compare what the host and the probe recorded. Posting only
// queues, so deliveries are checked after the loop has run to a WM_QUIT or the main window's end,
// or after a destruction, which hands over the queue itself. The last two tests stand outside the
// fixture: one selects headless mode through the environment, the other needs no running engine.
constexpr UINT kFirst = WM_USER + 1;

class Headless : public ::testing::Test {
 protected:
  void SetUp() override {
    // The mode has to be chosen before SCITER_APP_INIT, which would otherwise need a display.
    platform::ui::UseHeadlessEngine(true);
    ASSERT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);
  }
  // Runs while host and probe still exist, so windows left open can deliver their last messages to
  // them. Some tests have shut the engine down already, so a repeated shutdown must do no harm.
  void TearDown() override { SciterExec(SCITER_APP_SHUTDOWN, 0, 0); }

  HWND Open(UINT flags = 0) {
    HWND window = SciterCreateWindow(flags, nullptr, uitest::Host::Delegate, &host, nullptr);
    // EXPECT and not ASSERT, because the ASSERT macros can only be used in functions that return
    // void.
    EXPECT_NE(window, nullptr);
    host.Attach(window, &probe);
    return window;
  }

  // Declared before host and therefore destroyed after it, since host is given its address in
  // Open.
  uitest::Probe probe;
  uitest::Host host;
};

TEST_F(Headless, MessagesArriveInOrderAndQuitWaitsForEarlierOnes) {
  HWND window = Open();
  for (LPARAM i = 1; i <= 3; ++i) ASSERT_TRUE(PostMessageW(window, kFirst, 0, i));
  ASSERT_TRUE(PostMessageW(window, WM_QUIT, 0, 0));
  // A post behind WM_QUIT is still accepted; it stays queued because the first loop stops at
  // WM_QUIT.
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 4));
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_THAT(host.lParams, ElementsAre(1, 2, 3));
  // What came after WM_QUIT waits for the next loop.
  ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  // The second loop finds 4 and then the new WM_QUIT, so it delivers exactly one more message.
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_THAT(host.lParams, ElementsAre(1, 2, 3, 4));
}

TEST_F(Headless, PostsFromManyThreadsKeepEachThreadsOrder) {
  HWND window = Open();
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([=] {
      // Packs the thread number above the low 16 bits and the sequence number into them: t = 2, i
      // = 5 gives 131077, which splits back into 2 and 5. kEach must stay at or below 65536 for
      // this to work.
      for (int i = 0; i < kEach; ++i) PostMessageW(window, kFirst, 0, (t << 16) | i);
    });
  }
  // The loop runs while the threads post; their WM_QUIT comes once all have posted.
  std::thread quitter([&] {
    // Joining first puts WM_QUIT behind all 2000 messages; posted earlier, it would end the loop
    // with some still queued.
    for (auto& thread : threads) thread.join();
    PostMessageW(nullptr, WM_QUIT, 0, 0);
  });
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  quitter.join();
  ASSERT_EQ(host.lParams.size(), static_cast<std::size_t>(kThreads * kEach));
  std::vector<int> next(kThreads, 0);
  for (LPARAM l : host.lParams) {
    const int t = static_cast<int>(l >> 16);
    // Threads may interleave freely, but each one's numbers must come as 0, 1, 2 and so on,
    // without gaps or repeats.
    EXPECT_EQ(l & 0xFFFF, next[t]++) << "thread " << t;
  }
}

TEST_F(Headless, DestructionDeliversQueuedMessagesThenRefusesPosts) {
  HWND window = Open();
  host.callPageFromDelegate = true;
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 10));
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 11));
  ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  // Destroys the window within this call, so the two queued messages are delivered although no
  // loop has run.
  ASSERT_TRUE(SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 0, 1));
  // Every posted lParam reached the delegate before WM_DESTROY; page calls made then are dropped.
  EXPECT_THAT(host.messages, ElementsAre(kFirst, kFirst, WM_DESTROY));
  // The final 0 is the lParam of WM_DESTROY.
  EXPECT_THAT(host.lParams, ElementsAre(10, 11, 0));
  EXPECT_THAT(host.pageCallAtMessage, ElementsAre(FALSE, FALSE, FALSE));
  EXPECT_TRUE(platform::ui::CapturedPageCalls().empty());
  EXPECT_EQ(host.engineDestroyed, 1);
  // No page was loaded, so the engine took no reference on the asset and the count is still at its
  // start value.
  EXPECT_EQ(probe.refs.load(), 1);

  // Cleared so that the code read below can only come from the refused post.
  SetLastError(0);
  EXPECT_FALSE(PostMessageW(window, kFirst, 0, 12));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 0, 1));
  EXPECT_FALSE(SciterCall(window, "onStatusChanged", 0, nullptr, nullptr));
  // The thread's WM_QUIT stayed queued: the loop still ends.
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  EXPECT_EQ(host.engineDestroyed, 1);
  EXPECT_EQ(host.lParams.size(), 3u);
}

// A delegate that posts to its own window while it is being destroyed.
struct SelfPoster {
  std::vector<BOOL> postsDuringDestroy;
  // Static, so that it fits the plain function pointer of the delegate; the object arrives through
  // param.
  static LRESULT Delegate(HWND window, UINT message, WPARAM, LPARAM, LPVOID param, SBOOL*) {
    if (message == WM_DESTROY) {
      static_cast<SelfPoster*>(param)->postsDuringDestroy.push_back(PostMessageW(window, kFirst, 0, 0));
    }
    return 0;
  }
};

TEST_F(Headless, CloseButtonOfTheMainWindowEndsTheLoop) {
  HWND window = Open(SW_MAIN);
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 1));
  ASSERT_TRUE(platform::ui::PressCloseButton(window));
  // No WM_QUIT was posted: destroying the SW_MAIN window is what ends this loop.
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_THAT(host.messages, ElementsAre(kFirst, WM_CLOSE, WM_DESTROY));
  EXPECT_EQ(host.engineDestroyed, 1);
  EXPECT_FALSE(platform::ui::PressCloseButton(window));

  // A delegate that handles WM_CLOSE keeps its window; shutdown destroys it, once.
  uitest::Host keeper;
  keeper.handleClose = true;
  HWND kept = SciterCreateWindow(0, nullptr, uitest::Host::Delegate, &keeper, nullptr);
  keeper.Attach(kept, nullptr);
  ASSERT_TRUE(platform::ui::PressCloseButton(kept));
  ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_THAT(keeper.messages, ElementsAre(WM_CLOSE));
  // Left queued on purpose, with no loop after it, so that the shutdown has to deliver it before
  // WM_DESTROY.
  ASSERT_TRUE(PostMessageW(kept, kFirst, 0, 7));
  // Posts from the delegate during destruction fail.
  SelfPoster poster;
  HWND other = SciterCreateWindow(0, nullptr, SelfPoster::Delegate, &poster, nullptr);
  ASSERT_NE(other, nullptr);
  // Must happen here and not be left to TearDown: keeper and poster are locals whose addresses the
  // engine holds as delegate parameters.
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  EXPECT_THAT(keeper.messages, ElementsAre(WM_CLOSE, kFirst, WM_DESTROY));
  EXPECT_EQ(keeper.engineDestroyed, 1);
  EXPECT_THAT(poster.postsDuringDestroy, ElementsAre(FALSE));
}

TEST_F(Headless, PageCallsAreCapturedAsJavaScript) {
  HWND window = Open();
  EXPECT_TRUE(SciterLoadFile(window, u"this://app/main.htm"));
  ASSERT_TRUE(SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 1, 0));
  uitest::Value stats;
  uitest::Value key(u"numberOfDownloadJobs");
  uitest::Value jobs;
  ValueInt64DataSet(&jobs.v, 1, T_BIG_INT, 0);
  // stats starts undefined and becomes a map here; it receives a copy of jobs.
  ValueSetValueToKey(&stats.v, &key.v, &jobs.v);
  VALUE two[2] = {};
  ValueIntDataSet(&two[0], 2, T_INT, 0);
  ValueStringDataSet(&two[1], u"x", 1, UT_STRING_STRING);
  // Filled with 5 first, so that finding undefined afterwards proves the call wrote to it.
  VALUE result{};
  ValueIntDataSet(&result, 5, T_INT, 0);
  EXPECT_TRUE(SciterCall(window, "onDownloadStatsChanged", 1, &stats.v, &result));
  EXPECT_EQ(result.t, T_UNDEFINED);
  EXPECT_TRUE(SciterCall(window, "both", 2, two, nullptr));
  EXPECT_TRUE(SciterCall(window, "none", 0, nullptr, nullptr));
  // The string value owns heap data; the plain integer beside it has none to release.
  ValueClear(&two[1]);

  const std::vector<CapturedPageCall> calls = platform::ui::TakeCapturedPageCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].window, window);
  EXPECT_EQ(calls[0].function, "onDownloadStatsChanged");
  EXPECT_EQ(calls[0].argument, R"({"numberOfDownloadJobs":1n})");
  // Several arguments are joined by commas, ready to stand between the parentheses of a call.
  EXPECT_EQ(calls[1].argument, R"(2,"x")");
  EXPECT_EQ(calls[2].argument, "");
  EXPECT_TRUE(platform::ui::CapturedPageCalls().empty());
  EXPECT_THAT(platform::ui::LoadedUrls(window), ElementsAre("this://app/main.htm"));
  EXPECT_TRUE(platform::ui::IsWindowShown(window));

  // The page's own request reaches the host as in the real engine.
  ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);
  EXPECT_THAT(host.requests, ElementsAre("this://app/main.htm"));
}

TEST_F(Headless, PageMethodsRunInOrderWithConvertedArguments) {
  HWND window = Open();
  ASSERT_TRUE(SciterLoadFile(window, u"this://app/main.htm"));
  ASSERT_TRUE(SciterLoadFile(window, u"this://app/main.htm"));  // the asset is taken once
  // One reference is the probe's own and one the engine's; a second one from the repeated load
  // would make it 3.
  EXPECT_EQ(probe.refs.load(), 2);

  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 1));
  // 3000000000 is above the 32-bit limit of 2147483647, so it arrives as T_FLOAT, while 42 stays
  // T_INT.
  ASSERT_TRUE(platform::ui::InvokePageMethod(
      window, "Probe", "record", R"([42, true, "s", null, 3000000000, 1.5, [1, 2], {"a": 1}])"));
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 2));
  // Fewer arguments than declared: the missing ones are undefined.
  ASSERT_TRUE(platform::ui::InvokePageMethod(window, "Probe", "record", "[]"));
  // An error-string result, an unknown method and an unknown class change nothing else.
  ASSERT_TRUE(platform::ui::InvokePageMethod(window, "Probe", "fail", "[]"));
  // Accepted although no such method exists: names are looked up only when the call runs on the UI
  // thread.
  ASSERT_TRUE(platform::ui::InvokePageMethod(window, "Probe", "nothing", "[]"));
  ASSERT_TRUE(platform::ui::InvokePageMethod(window, "Other", "record", "[1]"));
  ASSERT_TRUE(PostMessageW(window, kFirst, 0, 3));
  // Malformed JSON, and below it JSON that is not an array, are refused at once and queue nothing.
  EXPECT_FALSE(platform::ui::InvokePageMethod(window, "Probe", "record", "[1,"));
  EXPECT_FALSE(platform::ui::InvokePageMethod(window, "Probe", "record", R"({"a": 1})"));
  ASSERT_TRUE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  ASSERT_EQ(SciterExec(SCITER_APP_LOOP, 0, 0), 0);

  // Probe calls counted at each message: none before the first, one after the full record call,
  // two after the empty one. The three failing calls add nothing.
  EXPECT_THAT(host.probeCallsAtMessage, ElementsAre(0, 1, 2));
  ASSERT_EQ(probe.calls.size(), 2u);
  EXPECT_THAT(probe.calls[0],
              ElementsAre(std::pair<UINT, std::string>{T_INT, "42"},
                          std::pair<UINT, std::string>{T_BOOL, "true"},
                          std::pair<UINT, std::string>{T_STRING, "s"},
                          std::pair<UINT, std::string>{T_NULL, "null"},
                          std::pair<UINT, std::string>{T_FLOAT, "3000000000"},
                          std::pair<UINT, std::string>{T_FLOAT, "1.5"},
                          std::pair<UINT, std::string>{T_ARRAY, "1,2"},
                          std::pair<UINT, std::string>{T_MAP, "[object Object]"}));
  EXPECT_THAT(probe.calls[1], ElementsAre(std::pair<UINT, std::string>{T_UNDEFINED, "undefined"}));
  EXPECT_EQ(probe.refs.load(), 2);

  // A method call still queued when the window goes is dropped.
  ASSERT_TRUE(platform::ui::InvokePageMethod(window, "Probe", "record", "[9]"));
  // Queued messages are delivered on destruction, but queued method calls are not, so the count of
  // calls stays at 2.
  ASSERT_TRUE(SciterWindowExec(window, SCITER_WINDOW_SET_STATE, 0, 1));
  EXPECT_EQ(probe.calls.size(), 2u);
  EXPECT_EQ(probe.refs.load(), 1);
}

TEST_F(Headless, RefusesBadHandlesAndWindowlessMessages) {
  HWND window = Open();
  // An address the engine never gave out as a handle; it has to be refused without being read as a
  // window.
  const HWND forged = reinterpret_cast<HWND>(reinterpret_cast<std::uintptr_t>(window) + 0x1000);
  EXPECT_FALSE(PostMessageW(forged, kFirst, 0, 0));
  // A window-less message other than WM_QUIT would have no receiver.
  EXPECT_FALSE(PostMessageW(nullptr, kFirst, 0, 0));
  EXPECT_FALSE(SciterLoadFile(forged, u"this://app/main.htm"));
  EXPECT_FALSE(SciterCall(nullptr, "f", 0, nullptr, nullptr));
  EXPECT_FALSE(SciterDataReady(window, u"this://app/main.htm", nullptr, 0));  // outside a request
  EXPECT_FALSE(platform::ui::InvokePageMethod(forged, "Probe", "record", "[]"));
  // Only the UI thread drives windows.
  std::thread([&] {
    EXPECT_EQ(SciterCreateWindow(0, nullptr, uitest::Host::Delegate, &host, nullptr), nullptr);
    EXPECT_FALSE(SciterCall(window, "f", 0, nullptr, nullptr));
    // Posting is the one operation here that another thread may do, so it succeeds where the two
    // calls above fail.
    EXPECT_TRUE(PostMessageW(window, kFirst, 0, 0));
  }).join();
  SciterExec(SCITER_APP_SHUTDOWN, 0, 0);
  // After shutdown even a window-less WM_QUIT is refused.
  EXPECT_FALSE(PostMessageW(nullptr, WM_QUIT, 0, 0));
  EXPECT_EQ(SciterCreateWindow(0, nullptr, uitest::Host::Delegate, &host, nullptr), nullptr);
}

TEST(HeadlessSwitch, EnvironmentSelectsHeadlessWithoutADisplay) {
  // Turns the programmatic switch off, so that the variable alone decides.
  platform::ui::UseHeadlessEngine(false);
  const char* display = std::getenv("DISPLAY");
  // Copied because the pointer from getenv may not survive the changes to the environment below.
  const std::string saved = display != nullptr ? display : "";
  unsetenv("DISPLAY");
  setenv("ORVIX_UI_HEADLESS", "1", 1);
  EXPECT_TRUE(platform::ui::IsHeadlessEngine());
  EXPECT_EQ(SciterExec(SCITER_APP_INIT, 0, 0), 0);
  EXPECT_EQ(SciterExec(SCITER_APP_SHUTDOWN, 0, 0), 0);
  unsetenv("ORVIX_UI_HEADLESS");
  // The variable is read again on each query, so removing it takes effect at once.
  EXPECT_FALSE(platform::ui::IsHeadlessEngine());
  // Restored for later tests in the same process; if it was unset before, it stays unset.
  if (display != nullptr) setenv("DISPLAY", saved.c_str(), 1);
}

TEST(HeadlessDialogs, WriteToStandardErrorAndAnswerAtOnce) {
  platform::ui::UseHeadlessEngine(true);
  // Must exist before the dialogs write; Finish then returns the text collected.
  uitest::StderrCapture capture;
  EXPECT_EQ(MessageBoxW(nullptr, u"Failed to load qv.dll.\nError (126): missing", u"Error",
                        MB_OK | MB_ICONERROR),
            IDOK);
  EXPECT_FALSE(RestartDialogEx(nullptr, u"Would you like to restart your computer now?",
                               EWX_REBOOT,
                               SHTDN_REASON_FLAG_PLANNED | SHTDN_REASON_MINOR_INSTALLATION));
  const std::string text = capture.Finish();
  // Caption and text are joined by a colon and a space, and the line break inside the text is
  // kept.
  EXPECT_THAT(text, HasSubstr("Error: Failed to load qv.dll.\nError (126): missing"));
  EXPECT_THAT(text, HasSubstr("Would you like to restart your computer now?"));
}

}  // namespace
