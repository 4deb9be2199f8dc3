// Figures of the real launcher under Xvfb, run by hand (not a test):
//   launcher_figures [--runs N] [--idle-seconds S] [--no-patch] [--crash] [--start-only]
// Every figure by default (--no-patch leaves out the long patch), the crash figure alone with
// --crash, or the start figures alone with --start-only. The launcher ends every other orvix.exe
// and crashpad_handler.exe on the machine.
// - time from the process start to its window and to the first painted page: the window's pixels
//   are read through the X server every few milliseconds until they are no longer one plain colour
//   (median of N starts);
// - CPU of the launcher's threads while it idles on a page (S seconds, from
//   /proc/PID/task/*/schedstat); the worker is the thread found waiting in its 20 ms poll;
// - time from pressing "Login" on the login form (user name and password typed) to the signed-in
//   screen painted: the window's pixels are read until the variants' "Update now" button shows
//   (median of N logins, each from a launcher started without a login file);
// - time from SIGSEGV sent to a launcher idle on its page (its crash handler running from the
//   installation's "bin" folder) to the crash report on disk: the report file's modification time
//   against CLOCK_REALTIME taken just before kill(2) (median of N crashes), and the reports' size,
//   threads and modules;
// - the launcher's patch of a 1 GiB game made with orvix-publish make-tree (or of the game tree
//   DIR) into an empty installation, --patch-runs times (or alone with --patch-only): its phases
//   from the update log, the CPU of its threads while downloading and its peak resident memory
//   (VmHWM).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/services/local_services.h"
#include "tests/support/game_tree.h"
// Last: Xlib defines macros (Status, None, Bool) that other headers use as names.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace {

namespace fs = std::filesystem;
using e2e::Clock;
using e2e::LauncherRun;
using namespace std::chrono_literals;

double Seconds(Clock::duration duration) { return std::chrono::duration<double>(duration).count(); }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "launcher_figures: %s\n", what.c_str());
  std::exit(1);
}

GetVersionResponse AnswerWithoutVariants(const test_support::Bytes& launcher) {
  GetVersionResponse response;
  response.set_launcher_hash(e2e::ContentHash(launcher));
  return response;
}

// Start to the window on the screen and to the first frame that is more than a plain colour inside
// it, in seconds.
struct PaintTimes {
  double window = 0;
  double page = 0;
};

// Reads windows and pixels through the X server itself, a few milliseconds a read, so that the
// start figures resolve to that (an xdotool search or a whole-screen xwd dump takes tens of
// milliseconds to about 0.1 s).
class StartProbe {
 public:
  // Windows of launchers that are going away vanish between two requests: the errors that
  // gives are not fatal here.
  explicit StartProbe(const std::string& display)
      : display_(XOpenDisplay(display.c_str())),
        previousHandler_(XSetErrorHandler([](Display*, XErrorEvent*) { return 0; })) {}
  ~StartProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
    XSetErrorHandler(previousHandler_);
  }
  StartProbe(const StartProbe&) = delete;
  StartProbe& operator=(const StartProbe&) = delete;

  bool Connected() const { return display_ != nullptr; }

  // The area on the screen of a viewable top-level window of process `pid` (by its _NET_WM_PID).
  std::optional<e2e::WindowGeometry> WindowOf(pid_t pid) const {
    const Window root = DefaultRootWindow(display_);
    const Atom pidAtom = XInternAtom(display_, "_NET_WM_PID", True);
    if (pidAtom == 0) return std::nullopt;  // no client has set one yet
    Window rootReturn = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root, &rootReturn, &parent, &children, &count) == 0) {
      return std::nullopt;
    }
    std::optional<e2e::WindowGeometry> found;
    for (unsigned int i = count; i-- > 0 && !found;) {  // top of the stack first
      XWindowAttributes attributes;
      if (XGetWindowAttributes(display_, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable || WindowPid(children[i], pidAtom) != pid) {
        continue;
      }
      found = e2e::WindowGeometry{attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  // The distinct colours in `area` (the part of it on the screen), up to `cap`.
  std::size_t DistinctColours(const e2e::WindowGeometry& area, std::size_t cap = 64) const {
    const int screenWidth = DisplayWidth(display_, DefaultScreen(display_));
    const int screenHeight = DisplayHeight(display_, DefaultScreen(display_));
    const int x = std::max(0, area.x), y = std::max(0, area.y);
    const int width = std::min(screenWidth, area.x + area.width) - x;
    const int height = std::min(screenHeight, area.y + area.height) - y;
    if (width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(display_, DefaultRootWindow(display_), x, y,
                              static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int row = 0; row < height && seen.size() < cap; ++row) {
      for (int column = 0; column < width && seen.size() < cap; ++column) {
        seen.insert(XGetPixel(image, column, row) & 0xffffff);
      }
    }
    XDestroyImage(image);
    return seen.size();
  }

 private:
  pid_t WindowPid(Window window, Atom pidAtom) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    pid_t pid = 0;
    if (XGetWindowProperty(display_, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr && format == 32 && items == 1) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return pid;
  }

  Display* display_;
  XErrorHandler previousHandler_;
};

PaintTimes TimeToFirstPaint(e2e::VirtualDisplay& display, LauncherRun& run) {
  const StartProbe probe(display.Name());
  if (!probe.Connected()) Fail("the X server cannot be reached");
  const auto start = Clock::now();
  const pid_t pid = run.StartLauncher(run.InstalledLauncher(), display.Name());
  if (pid <= 0) Fail("the launcher did not start");
  PaintTimes times;
  std::optional<e2e::WindowGeometry> area;
  const auto deadline = start + 60s;
  while (Clock::now() < deadline) {
    if (!area) {
      area = probe.WindowOf(pid);
      if (area) times.window = Seconds(Clock::now() - start);
    } else if (probe.DistinctColours(*area) >= 8) {
      times.page = Seconds(Clock::now() - start);
      run.KillLaunchers();
      run.WaitForNoLauncher(10s);
      return times;
    }
    std::this_thread::sleep_for(1ms);
  }
  Fail("no page was painted within 60 s");
}

struct ThreadCpu {
  std::string name;
  std::uint64_t nanoseconds = 0;
};

std::map<pid_t, ThreadCpu> ThreadTimes(pid_t pid) {
  std::map<pid_t, ThreadCpu> threads;
  std::error_code error;
  for (const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry.path().filename().c_str()));
    ThreadCpu cpu;
    cpu.name = e2e::ReadText(entry.path() / "comm");
    if (!cpu.name.empty() && cpu.name.back() == '\n') cpu.name.pop_back();
    cpu.nanoseconds = std::strtoull(e2e::ReadText(entry.path() / "schedstat").c_str(), nullptr, 10);
    threads[tid] = cpu;
  }
  return threads;
}

void IdleCpu(e2e::VirtualDisplay& display, LauncherRun& run, int idleSeconds) {
  const std::vector<e2e::StatusChange> changes = run.StatusChanges();
  const std::size_t seen = static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(),
                    [](const e2e::StatusChange& change) { return change.to == 5; }));
  const pid_t pid = run.StartLauncher(run.InstalledLauncher(), display.Name());
  if (!run.WaitForStatus(5, 60s, seen + 1)) Fail("the launcher did not reach its idle page");
  std::this_thread::sleep_for(2s);  // the page settles
  // The worker waits in poll(2) on one descriptor for at most 20 ms between its passes: the thread
  // seen there most often while sampling is the worker.
  std::map<pid_t, int> polling;
  const std::map<pid_t, ThreadCpu> before = ThreadTimes(pid);
  const auto start = Clock::now();
  while (Clock::now() - start < std::chrono::seconds(idleSeconds)) {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      const std::string call = e2e::ReadText(entry.path() / "syscall");
      if (call.starts_with("7 ") && call.find(" 0x1 0x14 ") != std::string::npos) {
        ++polling[static_cast<pid_t>(std::atoi(entry.path().filename().c_str()))];
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  const std::map<pid_t, ThreadCpu> after = ThreadTimes(pid);
  const double wall = Seconds(Clock::now() - start);
  pid_t workerTid = 0;
  for (const auto& [tid, hits] : polling) {
    if (workerTid == 0 || hits > polling[workerTid]) workerTid = tid;
  }

  std::printf(
      "CPU while idle on the sign-in page (%.1f s), per thread above 0.01 %%, %% of one core:\n",
      wall);
  double worker = 0;
  for (const auto& [tid, cpu] : after) {
    const auto old = before.find(tid);
    const std::uint64_t used =
        cpu.nanoseconds - (old != before.end() ? old->second.nanoseconds : 0);
    const double percent = static_cast<double>(used) / 1e9 / wall * 100.0;
    if (tid == workerTid) worker = percent;
    if (percent < 0.01 && tid != workerTid) continue;
    std::printf("  %-7d %-16s %7.3f %%%s\n", tid, cpu.name.c_str(), percent,
                tid == pid         ? "  (main, UI)"
                : tid == workerTid ? "  (worker)"
                                   : "");
  }
  if (workerTid == 0) Fail("no thread was seen waiting like the worker");
  std::printf("worker: %.3f %% of one core (goal < 1 %%)\n", worker);
  run.KillLaunchers();
  run.WaitForNoLauncher(10s);
}

// The login form's controls and the signed-in screen's "Update now" button, as the end-to-end
// tests find them: x from the window's centre line, y from its top.
constexpr int kUserNameField[] = {0, 339};
constexpr int kPasswordField[] = {0, 379};
constexpr int kLoginButton[] = {0, 424};
constexpr int kUpdateNowButton[] = {95, 397};
constexpr std::uint32_t kButtonGreen = 0x1cd991;

// Whether the button at `spot` is drawn: a row of 41 pixels across it is partly the buttons'
// green (the rest is its dark text).
bool ButtonShown(const e2e::Image& image, const e2e::WindowGeometry& area, const int spot[2]) {
  const e2e::WindowGeometry row{area.x + area.width / 2 + spot[0] - 20, area.y + spot[1], 41, 1};
  return image.CountNear(row, kButtonGreen, 40) >= 12;
}

// The pixel reads while waiting for a screen: their time bounds the figure's resolution.
struct PixelReads {
  double seconds = 0;
  int count = 0;
};

// Talks to the X server itself, for timing: clicks through the XTest extension (xdotool's own
// click reaches the window tens of milliseconds before the program returns), and reads single
// rows of the screen a few milliseconds apart, where a whole-screen dump takes about 0.1 s.
class ScreenProbe {
 public:
  explicit ScreenProbe(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~ScreenProbe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  ScreenProbe(const ScreenProbe&) = delete;
  ScreenProbe& operator=(const ScreenProbe&) = delete;

  // Moves the pointer onto `spot` of the window and presses the left button; returns when the
  // server has the events.
  bool Click(const e2e::WindowGeometry& area, const int spot[2]) const {
    if (display_ == nullptr) return false;
    XTestFakeMotionEvent(display_, -1, area.x + area.width / 2 + spot[0], area.y + spot[1], 0);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, 1, True, 0);
    XTestFakeButtonEvent(display_, 1, False, 0);
    XSync(display_, False);
    return true;
  }

  // As ButtonShown, from the 41 pixels of the button's row only.
  bool ButtonShown(const e2e::WindowGeometry& area, const int spot[2]) const {
    if (display_ == nullptr) return false;
    XImage* row = XGetImage(display_, DefaultRootWindow(display_),
                            area.x + area.width / 2 + spot[0] - 20, area.y + spot[1], 41, 1,
                            AllPlanes, ZPixmap);
    if (row == nullptr) return false;
    e2e::Image image;
    image.width = 41;
    image.height = 1;
    for (int x = 0; x < 41; ++x) {
      image.pixels.push_back(static_cast<std::uint32_t>(XGetPixel(row, x, 0) & 0xffffff));
    }
    XDestroyImage(row);
    return image.CountNear({0, 0, 41, 1}, kButtonGreen, 40) >= 12;
  }

 private:
  Display* display_;
};

// Without a login file the launcher starts signed out.
void RemoveLoginFile(const LauncherRun& run) {
  const std::string folder = run.Home() + "/Documents/Orvix/Vantorix";
  std::error_code ignored;
  fs::remove(folder + "/login.cfg", ignored);
  fs::remove(folder + "/login.key", ignored);
}

// From the click on "Login" to the first frame of the signed-in screen, in seconds.
double TimeToSignedIn(e2e::VirtualDisplay& display, LauncherRun& run, PixelReads* reads) {
  RemoveLoginFile(run);
  const std::vector<e2e::StatusChange> changes = run.StatusChanges();
  const std::size_t seen = static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(),
                    [](const e2e::StatusChange& change) { return change.to == 5; }));
  const pid_t pid = run.StartLauncher(run.InstalledLauncher(), display.Name());
  if (pid <= 0) Fail("the launcher did not start");
  if (!run.WaitForStatus(5, 60s, seen + 1)) Fail("the launcher did not show its login form");
  const std::string window = display.FindWindow(e2e::kWindowName, pid, 30s);
  if (window.empty()) Fail("the launcher's window was not found");
  // The window takes its final size after it is first shown.
  std::optional<e2e::WindowGeometry> area;
  const bool formShown = e2e::WaitUntil(
      [&] {
        area = display.Geometry(window);
        const std::optional<e2e::Image> image = display.Capture();
        return area && image && ButtonShown(*image, *area, kLoginButton);
      },
      30s);
  if (!formShown) Fail("the login form was not painted");

  const services::TestAccount& player = services::kBuiltInAccounts[0];
  const auto typeInto = [&](const int spot[2], std::string_view text) {
    if (!display.Click(window, area->width / 2 + spot[0], spot[1]) ||
        display.Run({"xdotool", "type", "--delay", "40", "--", std::string(text)}).exitCode != 0) {
      Fail("xdotool failed");
    }
  };
  typeInto(kUserNameField, player.username);
  typeInto(kPasswordField, player.password);
  std::this_thread::sleep_for(500ms);  // the typing is drawn

  const ScreenProbe probe(display.Name());
  const auto start = Clock::now();
  if (!probe.Click(*area, kLoginButton)) Fail("the X server cannot be reached");
  while (Clock::now() - start < 60s) {
    ++reads->count;
    if (probe.ButtonShown(*area, kUpdateNowButton)) {
      const double seconds = Seconds(Clock::now() - start);
      reads->seconds += seconds;
      run.KillLaunchers();
      run.WaitForNoLauncher(10s);
      return seconds;
    }
    std::this_thread::sleep_for(2ms);
  }
  Fail("the signed-in screen was not painted within 60 s");
}

// The sign-in figure: the update service gives its two variants only to a signed-in player.
void SignInTimes(e2e::VirtualDisplay& display, LauncherRun& run, int runs) {
  test_support::WriteWholeFile(fs::path(run.Dir()) / "games/small/bin/qv.dll",
                               test_support::ReadWholeFile(ORVIX_ENGINE_LIBRARY));
  test_support::WriteWholeFile(fs::path(run.Dir()) / "games/small/vantorix/readme.txt",
                               test_support::Bytes(100, 'x'));
  publish::PublishOptions options;
  options.gameRoot = run.Dir() + "/games/small";
  options.outputDir = run.Published() + "/small";
  options.baseUrl = run.Files().BaseUrl() + "/small";
  fs::create_directories(options.outputDir);
  publish::Publication publication;
  std::string error;
  if (!publish::Publish(options, &publication, &error)) Fail("publish: " + error);
  const e2e::PublishedGame game{options.gameRoot, options.baseUrl + "/" + options.manifestName,
                                publication};
  const test_support::Bytes launcher = test_support::ReadWholeFile(ORVIX_LAUNCHER_EXE);
  GetVersionResponse answer = AnswerWithoutVariants(launcher);
  *answer.add_build_variants() = LauncherRun::Variant("Kyvern", "1.0.0", game, true);
  *answer.add_build_variants() = LauncherRun::Variant("Kyvern Preview", "2.0.0", game);
  run.Services().Update().SetResponse(answer);
  run.Services().Update().SetSignInRequired(true);

  std::vector<double> times;
  PixelReads reads;
  for (int i = 0; i < runs; ++i) times.push_back(TimeToSignedIn(display, run, &reads));
  std::sort(times.begin(), times.end());
  std::printf(
      "\"Login\" pressed to signed-in screen painted: median %.3f s, min %.3f s, max %.3f s "
      "(%d logins over loopback; pixels read every %.0f ms)\n",
      times[times.size() / 2], times.front(), times.back(), runs,
      reads.seconds / reads.count * 1000);

  run.Services().Update().SetSignInRequired(false);
  run.Services().Update().SetResponse(AnswerWithoutVariants(launcher));
  RemoveLoginFile(run);
}

// The crash figure: a launcher idle on its page, its handler running from the installation's
// "bin" folder, is sent SIGSEGV from here; the report that the handler writes is timed by its
// file's modification time (the last write before its fsync and rename into pending/, which the
// move to completed/ keeps).
struct CrashReportFigures {
  double seconds = 0;  // from just before kill(2) to the report's modification time
  std::uint64_t bytes = 0;
  std::size_t threads = 0;
  std::size_t modules = 0;
  bool ptrace = false;    // captured by the handler through ptrace, not from the client's frames
  bool uploaded = false;  // under completed/ once the handler ended
};

constexpr char kHandlerStarted[] = "Crashpad handler started successfully.";

std::size_t Occurrences(const std::string& text, const std::string& what) {
  std::size_t count = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

// The report files of the database by name, with their path now. pending/ is listed before
// completed/, so that a report moved between the two is seen in one of them.
std::map<std::string, std::string> ReportFiles(const LauncherRun& run) {
  std::map<std::string, std::string> files;
  for (const char* folder : {"pending", "completed"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(run.CrashDatabase() + "/" + folder, error)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".json")) files[name] = entry.path().string();
    }
  }
  return files;
}

std::int64_t Nanoseconds(std::int64_t seconds, std::int64_t nanoseconds) {
  return seconds * 1000000000 + nanoseconds;
}

CrashReportFigures CrashToReport(e2e::VirtualDisplay& display, LauncherRun& run) {
  // Each start ends every handler: the last crash's one must have uploaded and ended first.
  if (!e2e::WaitUntil([&] { return run.CrashHandlerPids().empty(); }, 30s)) {
    Fail("a crash handler of the run still runs");
  }
  const std::map<std::string, std::string> known = ReportFiles(run);
  const std::vector<e2e::StatusChange> changes = run.StatusChanges();
  const std::size_t seen = static_cast<std::size_t>(
      std::count_if(changes.begin(), changes.end(),
                    [](const e2e::StatusChange& change) { return change.to == 5; }));
  const std::size_t handlersStarted = Occurrences(run.LauncherOutput(), kHandlerStarted);
  if (run.StartLauncher(run.InstalledLauncher(), display.Name()) <= 0) {
    Fail("the launcher did not start");
  }
  if (!run.WaitForStatus(5, 60s, seen + 1)) Fail("the launcher did not reach its idle page");
  const pid_t pid = run.WaitForOneLauncher(30s);
  if (pid <= 0) Fail("not one launcher runs");
  // The launcher says so once its signal handlers are in place.
  const bool handlerUp = e2e::WaitUntil(
      [&] {
        return Occurrences(run.LauncherOutput(), kHandlerStarted) > handlersStarted &&
               run.CrashHandlerPids().size() == 1;
      },
      15s);
  if (!handlerUp) Fail("the launcher's crash handler did not start\n" + run.LauncherOutput());
  std::this_thread::sleep_for(1s);  // the page settles

  timespec sent{};
  clock_gettime(CLOCK_REALTIME, &sent);
  if (kill(pid, SIGSEGV) != 0) Fail("kill: " + std::string(std::strerror(errno)));
  std::string name;
  std::int64_t modified = 0;
  const bool written = e2e::WaitUntil(
      [&] {
        for (const auto& [file, path] : ReportFiles(run)) {
          if (known.count(file) != 0) continue;
          struct statx status{};
          // Moved to completed/ since the listing: the next pass finds it there.
          if (statx(AT_FDCWD, path.c_str(), 0, STATX_MTIME, &status) != 0) return false;
          name = file;
          modified = Nanoseconds(status.stx_mtime.tv_sec, status.stx_mtime.tv_nsec);
          return true;
        }
        return false;
      },
      60s);
  if (!written) Fail("no crash report was written within 60 s\n" + run.LauncherOutput());
  if (!run.WaitForNoLauncher(30s)) Fail("the crashed launcher did not end");
  if (!e2e::WaitUntil([&] { return run.CrashHandlerPids().empty(); }, 60s)) {
    Fail("the crash handler did not end after the crash");
  }

  CrashReportFigures figures;
  figures.seconds = static_cast<double>(modified - Nanoseconds(sent.tv_sec, sent.tv_nsec)) / 1e9;
  const std::string path = ReportFiles(run)[name];
  figures.uploaded = fs::path(path).parent_path().filename() == "completed";
  const std::string text = e2e::ReadText(path);
  figures.bytes = text.size();
  const nlohmann::json report = nlohmann::json::parse(text, nullptr, false);
  if (!report.is_object()) Fail("the crash report " + path + " is not JSON");
  figures.threads = report.value("threads", nlohmann::json::array()).size();
  figures.modules = report.value("modules", nlohmann::json::array()).size();
  figures.ptrace = report.value("capture", "") == "ptrace";
  return figures;
}

void CrashReports(e2e::VirtualDisplay& display, LauncherRun& run, int runs) {
  const std::string handler = run.Root() + "/bin/crashpad_handler.exe";
  std::error_code error;
  fs::copy_file(ORVIX_CRASH_HANDLER, handler, fs::copy_options::overwrite_existing, error);
  if (error) Fail("cannot install the crash handler: " + error.message());

  std::vector<double> seconds;
  std::vector<std::uint64_t> bytes;
  std::vector<std::size_t> threads, modules;
  int ptrace = 0, uploaded = 0;
  for (int i = 0; i < runs; ++i) {
    const CrashReportFigures figures = CrashToReport(display, run);
    seconds.push_back(figures.seconds);
    bytes.push_back(figures.bytes);
    threads.push_back(figures.threads);
    modules.push_back(figures.modules);
    ptrace += figures.ptrace ? 1 : 0;
    uploaded += figures.uploaded ? 1 : 0;
  }
  std::sort(seconds.begin(), seconds.end());
  std::sort(bytes.begin(), bytes.end());
  std::sort(threads.begin(), threads.end());
  std::sort(modules.begin(), modules.end());
  std::printf(
      "SIGSEGV sent to crash report on disk: median %.3f s, min %.3f s, max %.3f s (%d crashes "
      "of the launcher idle on its page; the report file's modification time)\n",
      seconds[seconds.size() / 2], seconds.front(), seconds.back(), runs);
  std::printf("crash report: median %llu bytes, min %llu, max %llu; threads median %zu, min %zu, "
              "max %zu; modules median %zu, min %zu, max %zu\n",
              static_cast<unsigned long long>(bytes[bytes.size() / 2]),
              static_cast<unsigned long long>(bytes.front()),
              static_cast<unsigned long long>(bytes.back()), threads[threads.size() / 2],
              threads.front(), threads.back(), modules[modules.size() / 2], modules.front(),
              modules.back());
  std::printf("%d of %d reports captured through ptrace, %d uploaded\n", ptrace, runs, uploaded);

  // The other figures are of a launcher without a handler.
  fs::remove(handler, error);
}

std::uint64_t VmHwmKiB(pid_t pid) {
  const std::string status = e2e::ReadText("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("VmHWM:");
  return at == std::string::npos ? 0 : std::strtoull(status.c_str() + at + 6, nullptr, 10);
}

// The 1 GiB game of the patch figure, made with orvix-publish make-tree; the engine library goes
// into its "bin" so that the launcher can play it.
std::string MakePatchGame(const LauncherRun& run) {
  const std::string tree = run.Dir() + "/games/big";
  std::printf("making a 1 GiB game...\n");
  std::fflush(stdout);
  const e2e::CommandResult made =
      e2e::RunCommand({ORVIX_PUBLISH_EXE, "make-tree", tree, "--files", "700", "--archives", "4",
                       "--entries", "120", "--seed", "7", "--size", std::to_string(2 << 20)},
                      e2e::MakeEnvironment({}), 600s);
  if (made.exitCode != 0) Fail("orvix-publish make-tree failed");
  return tree;
}

// Points on the update log of one patch, in seconds from the launcher's start: the first poll that
// finds each line.
struct PatchTimes {
  double manifest = -1;    // "to 11": the manifest is asked for
  double preparing = -1;   // "to 12": local files, file creation, archives
  double downloading = -1; // "to 13": the transfers run
  double downloaded = -1;  // the last transfer written
  double playing = -1;     // "to 16": archives closed, installation hashed, game started
  double ended = -1;       // the launcher process is gone
  std::uint64_t peakKiB = 0;
  std::uint64_t atDownloadKiB = 0;
  // CPU of each thread when the transfers start and when the last one is written.
  std::map<pid_t, ThreadCpu> cpuAtDownload;
  std::map<pid_t, ThreadCpu> cpuAtDownloaded;
  bool played = false;
  pid_t pid = 0;
};

constexpr char kDownloadEndLine[] = "DEBUG: The patch download has ended";

// Whether the log, from `from` on, changes the status to `status`.
bool StatusReached(const std::string& text, std::size_t from, int status) {
  static constexpr char kChange[] = "Changing Status from ";
  const std::string to = " to " + std::to_string(status) + ".\n";
  for (std::size_t at = text.find(kChange, from); at != std::string::npos;
       at = text.find(kChange, at + 1)) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) return false;
    if (text.compare(end + 1 - to.size(), to.size(), to) == 0) return true;
  }
  return false;
}

// Everything but the installed launcher and the logs goes: the next patch starts from empty, its
// manifest not cached.
void EmptyInstallation(const LauncherRun& run) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(run.Root(), error)) {
    const std::string name = entry.path().filename().string();
    if (name == "logs") continue;
    if (name != "bin") {
      fs::remove_all(entry.path(), error);
      continue;
    }
    for (const auto& file : fs::directory_iterator(entry.path(), error)) {
      if (file.path() != fs::path(run.InstalledLauncher())) fs::remove_all(file.path(), error);
    }
  }
}

PatchTimes TimePatch(e2e::VirtualDisplay& display, LauncherRun& run) {
  EmptyInstallation(run);
  sync();  // no dirty pages of the last run write back beside this one
  const std::size_t played = run.EngineRecord().size();
  const std::size_t logStart = run.LogText().size();
  PatchTimes times;
  const auto start = Clock::now();
  const pid_t pid = run.StartLauncher(run.InstalledLauncher(), display.Name());
  if (pid <= 0) Fail("the launcher did not start");
  times.pid = pid;
  const auto seen = [&](bool found, double& at) {
    if (at < 0 && found) {
      at = Seconds(Clock::now() - start);
      return true;
    }
    return false;
  };
  while (kill(pid, 0) == 0 && LauncherRun::ProcessState(pid) != 'Z') {
    const std::uint64_t now = VmHwmKiB(pid);
    times.peakKiB = std::max(times.peakKiB, now);
    const std::string text = run.LogText();
    seen(StatusReached(text, logStart, 11), times.manifest);
    seen(StatusReached(text, logStart, 12), times.preparing);
    if (seen(StatusReached(text, logStart, 13), times.downloading)) {
      times.atDownloadKiB = now;
      times.cpuAtDownload = ThreadTimes(pid);
    }
    if (seen(text.find(kDownloadEndLine, logStart) != std::string::npos, times.downloaded)) {
      times.cpuAtDownloaded = ThreadTimes(pid);
    }
    seen(StatusReached(text, logStart, 16), times.playing);
    if (Clock::now() - start > 900s) Fail("the patch did not end within 15 minutes");
    std::this_thread::sleep_for(5ms);
  }
  times.ended = Seconds(Clock::now() - start);
  times.played = run.EngineRecord().size() > played;
  return times;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The patch figure: the launcher patches `tree` (made here when empty) into an empty installation
// `runs` times; the phases come from its update log, the CPU per thread from /proc.
void PatchFigures(e2e::VirtualDisplay& display, LauncherRun& run, std::string tree, int runs) {
  if (tree.empty()) {
    tree = MakePatchGame(run);
  } else {
    // A copy, which the engine library is added to.
    const std::string copy = run.Dir() + "/games/big";
    std::error_code copied;
    fs::copy(tree, copy, fs::copy_options::recursive, copied);
    if (copied) Fail("cannot copy " + tree + ": " + copied.message());
    tree = copy;
  }
  if (!fs::exists(fs::path(tree) / "bin/qv.dll")) {
    test_support::WriteWholeFile(fs::path(tree) / "bin/qv.dll",
                                 test_support::ReadWholeFile(ORVIX_ENGINE_LIBRARY));
  }
  std::uint64_t treeBytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tree)) {
    if (entry.is_regular_file()) treeBytes += entry.file_size();
  }
  std::printf("publishing %.2f GiB from %s...\n", static_cast<double>(treeBytes) / (1 << 30),
              tree.c_str());
  std::fflush(stdout);
  publish::PublishOptions options;
  options.gameRoot = tree;
  options.outputDir = run.Published() + "/big";
  options.baseUrl = run.Files().BaseUrl() + "/big";
  fs::remove_all(options.outputDir);
  fs::create_directories(options.outputDir);
  publish::Publication publication;
  std::string error;
  if (!publish::Publish(options, &publication, &error)) Fail("publish: " + error);
  std::uint64_t chunkBytes = 0;
  for (const auto& entry : fs::directory_iterator(options.outputDir)) {
    if (entry.path().filename().string().starts_with("chunk-")) chunkBytes += entry.file_size();
  }
  e2e::PublishedGame game{tree, options.baseUrl + "/" + options.manifestName, publication};
  GetVersionResponse answer =
      AnswerWithoutVariants(test_support::ReadWholeFile(ORVIX_LAUNCHER_EXE));
  *answer.add_build_variants() = LauncherRun::Variant("Kyvern", "1.0.0", game);
  run.Services().Update().SetResponse(answer);

  std::vector<double> manifest, prepare, download, completion, total, rates, atDownload, peak;
  std::printf("%-4s %9s %9s %9s %9s %9s %8s %9s %9s\n", "run", "to man. s", "manif. s",
              "prepare s", "download", "complete", "MiB/s", "total s", "peak MiB");
  for (int i = 1; i <= runs; ++i) {
    const PatchTimes times = TimePatch(display, run);
    if (!times.played || times.downloading < 0 || times.downloaded < 0 || times.playing < 0) {
      Fail("the patch did not play the game\n" + run.LauncherOutput());
    }
    const double manifestStart = times.manifest >= 0 ? times.manifest : times.preparing;
    manifest.push_back(times.preparing - manifestStart);
    prepare.push_back(times.downloading - times.preparing);
    download.push_back(times.downloaded - times.downloading);
    completion.push_back(times.playing - times.downloaded);
    total.push_back(times.ended);
    rates.push_back(static_cast<double>(chunkBytes) / (1 << 20) / download.back());
    std::printf("%-4d %9.2f %9.2f %9.2f %9.2f %9.2f %8.0f %9.2f %9.1f\n", i, manifestStart,
                manifest.back(), prepare.back(), download.back(), completion.back(),
                rates.back(), total.back(), static_cast<double>(times.peakKiB) / 1024);
    atDownload.push_back(static_cast<double>(times.atDownloadKiB) / 1024);
    peak.push_back(static_cast<double>(times.peakKiB) / 1024);
    // The threads that worked while the transfers ran.
    std::vector<std::pair<double, std::string>> busy;
    for (const auto& [tid, cpu] : times.cpuAtDownloaded) {
      const auto old = times.cpuAtDownload.find(tid);
      const std::uint64_t used =
          cpu.nanoseconds - (old != times.cpuAtDownload.end() ? old->second.nanoseconds : 0);
      busy.emplace_back(static_cast<double>(used) / 1e9,
                        cpu.name + (tid == times.pid ? " (main)" : ""));
    }
    std::sort(busy.rbegin(), busy.rend());
    std::printf("     CPU s while downloading:");
    for (std::size_t t = 0; t < busy.size() && t < 5; ++t) {
      std::printf(" %s %.2f%s", busy[t].second.c_str(), busy[t].first,
                  t + 1 < std::min<std::size_t>(busy.size(), 5) ? "," : "\n");
    }
    std::fflush(stdout);
  }
  std::printf(
      "patch of %.2f GiB (%.0f MiB of chunks), median of %d: manifest %.2f s, preparing %.2f s, "
      "downloading %.2f s (%.0f MiB/s), completing %.2f s; start to end %.2f s\n",
      static_cast<double>(treeBytes) / (1 << 30), static_cast<double>(chunkBytes) / (1 << 20),
      runs, Median(manifest), Median(prepare), Median(download), Median(rates),
      Median(completion), Median(total));
  std::printf("launcher VmHWM: %.1f MiB when the download started, %.1f MiB peak (medians)\n",
              Median(atDownload), Median(peak));
  // The publisher installs names in lower case, so the trees are compared by their hash.
  const std::uint64_t installed = publish::InstallationHashOfTree(run.Root(), &error);
  std::printf("installed tree %s the published one\n",
              installed == publication.installationHash ? "hashes as" : "DIFFERS FROM");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int idleSeconds = 10;
  bool patch = true;
  bool crashOnly = false;
  bool startOnly = false;
  bool patchOnly = false;
  int patchRuns = 1;
  std::string patchGame;  // empty: made with make-tree
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--idle-seconds" && i + 1 < argc) {
      idleSeconds = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--no-patch") {
      patch = false;
    } else if (arg == "--crash") {
      crashOnly = true;
    } else if (arg == "--start-only") {
      startOnly = true;
    } else if (arg == "--patch-only") {
      patchOnly = true;
    } else if (arg == "--patch-runs" && i + 1 < argc) {
      patchRuns = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--patch-game" && i + 1 < argc) {
      patchGame = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: launcher_figures [--runs N] [--idle-seconds S] [--no-patch] "
                   "[--crash] [--start-only] [--patch-only] [--patch-runs N] "
                   "[--patch-game DIR]\n");
      return 2;
    }
  }
  const std::string missing = e2e::MissingDesktopTools();
  if (!missing.empty()) Fail("the virtual desktop needs " + missing);
  e2e::VirtualDisplay display;
  std::string error;
  if (!display.Start(&error)) Fail(error);
  LauncherRun run(std::string(ORVIX_E2E_OUTPUT_DIR) + "/figures");
  if (!run.Start({}, &error)) Fail(error);
  run.Services().Update().SetResponse(
      AnswerWithoutVariants(test_support::ReadWholeFile(ORVIX_LAUNCHER_EXE)));
  if (!run.InstallLauncher(ORVIX_LAUNCHER_EXE)) Fail("cannot install the launcher");
  if (crashOnly) {
    CrashReports(display, run, runs);
    return 0;
  }
  if (patchOnly) {
    PatchFigures(display, run, patchGame, patchRuns);
    return 0;
  }

  std::vector<double> windows, paints;
  for (int i = 0; i < runs; ++i) {
    const PaintTimes times = TimeToFirstPaint(display, run);
    windows.push_back(times.window);
    paints.push_back(times.page);
  }
  std::sort(windows.begin(), windows.end());
  std::sort(paints.begin(), paints.end());
  std::printf("start to window shown: median %.3f s, min %.3f s, max %.3f s (%d starts)\n",
              windows[windows.size() / 2], windows.front(), windows.back(), runs);
  std::printf("start to first painted page: median %.3f s, min %.3f s, max %.3f s (%d starts)\n",
              paints[paints.size() / 2], paints.front(), paints.back(), runs);
  std::fflush(stdout);
  if (startOnly) return 0;

  IdleCpu(display, run, idleSeconds);
  std::fflush(stdout);
  SignInTimes(display, run, runs);
  std::fflush(stdout);
  CrashReports(display, run, runs);
  std::fflush(stdout);
  if (patch) PatchFigures(display, run, patchGame, patchRuns);
  return 0;
}
