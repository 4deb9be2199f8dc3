// One run of the real launcher for the end-to-end tests and the figures tool: a fresh home with its
// XDG folders, the local update, authentication and logging services, the receiver of crash
// reports, nginx serving published games, the launcher process started with that environment and
// followed through its restarts, its update log read back, and numbered screenshots kept in the
// test's output folder.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/content_hash.h"
#include "tests/e2e/desktop.h"
#include "tests/services/crash_report_receiver.h"
#include "tests/services/http_file_servers.h"
#include "tests/services/local_services.h"
#include "tests/support/game_tree.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"
#include "update.pb.h"

namespace e2e {

namespace fs = std::filesystem;
using test_support::Bytes;

inline constexpr char kWindowName[] = "Orvix Platform";

// Polls `condition` every 50 ms until it holds or the deadline passes.
inline bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (condition()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

inline std::uint64_t ContentHash(const Bytes& bytes) {
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

inline std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A game as the publisher takes it: plain files and packed archives by their path.
struct Game {
  std::map<std::string, Bytes> files;
  std::map<std::string, std::vector<publish::PackedEntry>> archives;

  bool WriteTo(const std::string& root) const {
    for (const auto& [name, content] : files) {
      if (!test_support::WriteWholeFile(fs::path(root) / name, content)) return false;
    }
    for (const auto& [name, entries] : archives) {
      if (!test_support::WriteWholeFile(fs::path(root) / name, publish::BuildArchive(entries))) {
        return false;
      }
    }
    return true;
  }
};

// What a screen must show before its screenshot is taken: at least `pixels` pixels near `colour`
// (none asked for when it is 0), and, when `settled`, the same picture twice 150 ms apart.
struct Look {
  std::uint32_t colour = 0;
  int tolerance = 40;
  std::size_t pixels = 0;
  bool settled = true;
};

// A launcher status change as the update log records it.
struct StatusChange {
  int from = 0;
  int to = 0;
  bool operator==(const StatusChange&) const = default;
};

// A published game: where its source tree is and what the publisher made of it.
struct PublishedGame {
  std::string sourceRoot;
  std::string manifestUrl;
  publish::Publication publication;
};

// The local world one launcher run lives in. Every test makes one; the destructor ends whatever
// launcher or crash handler of the run is left (by pid) and keeps the logs in the output folder.
class LauncherRun {
 public:
  // `outputDir` receives the screenshots, the launcher's output and its update logs; it is emptied.
  explicit LauncherRun(std::string outputDir) : outputDir_(std::move(outputDir)) {
    // A restarted launcher is the child of the one that started it: when that one ends, it becomes
    // ours, so that it can be reaped and told apart from unrelated processes.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::error_code ignored;
    fs::remove_all(outputDir_, ignored);
    fs::create_directories(outputDir_, ignored);
    marker_ = "--e2e-run=" + fs::path(dir_.path()).filename().string();
  }

  ~LauncherRun() {
    KillLaunchers();
    KillCrashHandlers();
    std::error_code ignored;
    for (const std::string& log : UpdateLogs()) {
      fs::copy_file(log, fs::path(outputDir_) / fs::path(log).filename(),
                    fs::copy_options::overwrite_existing, ignored);
    }
    nginx_.Stop();
    crashReports_.Stop();
    if (services_) services_->Shutdown();
    ReapZombies();
  }

  LauncherRun(const LauncherRun&) = delete;
  LauncherRun& operator=(const LauncherRun&) = delete;

  // Folders, certificates, the three services, the crash report receiver and nginx. False with
  // `error` set when one fails.
  bool Start(const services::NginxOptions& nginxOptions, std::string* error) {
    if (dir_.path().empty()) {
      *error = "no temporary folder";
      return false;
    }
    for (const std::string& folder :
         {Home(), DataHome(), ConfigHome(), CacheHome(), Home() + "/Documents", Tmp(), Runtime(),
          Published(), Dir() + "/nginx", Dir() + "/games"}) {
      fs::create_directories(folder);
    }
    chmod(Runtime().c_str(), 0700);
    services::TestCertificates servicesCa;
    if (!services::MakeTestCertificates("Orvix E2E Services CA", &servicesCa) ||
        !services::MakeTestCertificates("Orvix E2E Files CA", &filesCa_)) {
      *error = "cannot make the test certificates";
      return false;
    }
    dir_.Write("roots.pem", servicesCa.caCertificatePem + filesCa_.caCertificatePem);
    services_ = std::make_unique<services::LocalServices>(servicesCa);
    // Sign-in tests turn the gate back on.
    services_->Update().SetSignInRequired(false);
    if (!services_->Start()) {
      *error = "the local services did not start";
      return false;
    }
    if (!crashReports_.Start(servicesCa, error)) return false;
    if (!services::NginxFileServer::Available()) {
      *error = "nginx is not installed";
      return false;
    }
    return nginx_.Start(Published(), filesCa_, Dir() + "/nginx", nginxOptions, error);
  }

  // Starts nginx again on the same port with other options (such as no rate limit), so that the
  // published addresses stay valid.
  bool RestartFiles(services::NginxOptions options, std::string* error) {
    options.port = nginx_.Port();
    nginx_.Stop();
    return nginx_.Start(Published(), filesCa_, Dir() + "/nginx", options, error);
  }

  const std::string& Dir() const { return dir_.path(); }
  std::string Home() const { return Dir() + "/home"; }
  std::string DataHome() const { return Home() + "/.local/share"; }
  std::string ConfigHome() const { return Home() + "/.config"; }
  std::string CacheHome() const { return Home() + "/.cache"; }
  std::string Tmp() const { return Dir() + "/tmp"; }
  std::string Runtime() const { return Dir() + "/runtime"; }
  std::string Published() const { return Dir() + "/www"; }
  // The installation root, below local application data.
  std::string Root() const { return DataHome() + "/Orvix"; }
  std::string InstalledLauncher() const { return Root() + "/bin/orvix.exe"; }
  std::string EngineRecordFile() const { return Dir() + "/engine-record.txt"; }
  // The launcher's crash report database.
  std::string CrashDatabase() const { return Home() + "/Documents/Orvix/Vantorix/crash"; }
  const std::string& Marker() const { return marker_; }
  const std::string& OutputDir() const { return outputDir_; }

  services::LocalServices& Services() { return *services_; }
  services::NginxFileServer& Files() { return nginx_; }
  // Where the launcher's crash handler uploads its reports.
  services::CrashReportReceiver& CrashReports() { return crashReports_; }

  // Adds "NAME=value" to the launcher's environment (after the run's own, so it wins).
  void AddEnvironment(std::string entry) { extraEnvironment_.push_back(std::move(entry)); }

  // Writes `game` to a source folder and publishes it below the file server's "/<name>".
  std::optional<PublishedGame> Publish(const Game& game, const std::string& name,
                                       std::uint64_t chunkSize, std::string* error) {
    PublishedGame published;
    published.sourceRoot = Dir() + "/games/" + name;
    if (!game.WriteTo(published.sourceRoot)) {
      *error = "cannot write the game " + name;
      return std::nullopt;
    }
    publish::PublishOptions options;
    options.gameRoot = published.sourceRoot;
    options.outputDir = Published() + "/" + name;
    options.baseUrl = FilesUrl() + "/" + name;
    options.chunkSize = chunkSize;
    fs::create_directories(options.outputDir);
    if (!publish::Publish(options, &published.publication, error)) return std::nullopt;
    published.manifestUrl = options.baseUrl + "/" + options.manifestName;
    return published;
  }

  // Published and served URLs name the file server as `host` (a name below "orvix.test", which
  // its certificate covers) instead of 127.0.0.1.
  void NameFilesHost(const std::string& host) { filesHost_ = host; }
  std::string FilesUrl() const {
    return filesHost_.empty() ? nginx_.BaseUrl()
                              : "https://" + filesHost_ + ":" + std::to_string(nginx_.Port());
  }

  // A file below the file server's root, returned as its URL.
  std::string Serve(const std::string& name, const Bytes& content) {
    test_support::WriteWholeFile(fs::path(Published()) / name, content);
    return FilesUrl() + "/" + name;
  }

  static BuildVariant Variant(const std::string& name, const std::string& version,
                              const PublishedGame& game, bool stable = false) {
    BuildVariant variant;
    variant.set_name(name);
    variant.set_version(version);
    variant.set_manifest_url(game.manifestUrl);
    variant.set_manifest_hash(game.publication.manifestHash);
    variant.set_installation_hash(game.publication.installationHash);
    variant.set_stable(stable);
    return variant;
  }

  // The launcher's environment: the fresh home and its folders, the display, the services, the
  // trusted test authorities, the engine library's record file and what AddEnvironment added.
  // Nothing of this process's own XDG, display or launcher settings is passed on, nor a shader
  // cache folder of Mesa's (which would win over XDG_CACHE_HOME): every cache stays in the home.
  std::vector<std::string> Environment(const std::string& display) const {
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      if (name.starts_with("XDG_") || name.starts_with("ORVIX_") || name == "HOME" ||
          name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "XAUTHORITY" ||
          name == "DBUS_SESSION_BUS_ADDRESS" || name == "TMPDIR" ||
          name == "MESA_SHADER_CACHE_DIR" || name == "MESA_GLSL_CACHE_DIR") {
        continue;
      }
      environment.push_back(text);
    }
    const std::vector<std::string> ours = {
        "HOME=" + Home(),
        "XDG_DATA_HOME=" + DataHome(),
        "XDG_CONFIG_HOME=" + ConfigHome(),
        "XDG_CACHE_HOME=" + CacheHome(),
        "XDG_RUNTIME_DIR=" + Runtime(),
        "TMPDIR=" + Tmp(),
        "DISPLAY=" + display,
        "GDK_BACKEND=x11",
        "NO_AT_BRIDGE=1",
        "ORVIX_UPDATE_HOST=" + services_->UpdateServer().Target(),
        "ORVIX_AUTH_HOST=" + services_->AuthServer().Target(),
        "ORVIX_LOGGING_HOST=" + services_->LoggingServer().Target(),
        "ORVIX_CRASH_REPORT_HOST=" + crashReports_.Host(),
        "ORVIX_ROOT_CERTIFICATE=" + Dir() + "/roots.pem",
        "ORVIX_TEST_ENGINE_RECORD=" + EngineRecordFile(),
    };
    environment.insert(environment.end(), ours.begin(), ours.end());
    environment.insert(environment.end(), extraEnvironment_.begin(), extraEnvironment_.end());
    return environment;
  }

  // Starts the launcher at `exe` with the run's marker as its argument (and `arguments` after it);
  // its output is appended to launcher-output.txt in the output folder. The pid, or -1.
  pid_t StartLauncher(const std::string& exe, const std::string& display,
                      const std::vector<std::string>& arguments = {}) {
    std::vector<std::string> argv = {exe, marker_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const std::string outputFile = outputDir_ + "/launcher-output.txt";
    const int output = open(outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    SpawnOptions options;
    options.environment = Environment(display);
    options.stdoutFd = output;
    options.stderrFd = output;
    const pid_t pid = Spawn(argv, options);
    close(output);
    if (pid > 0) {
      seen_.insert(pid);
      started_.insert(pid);
    }
    return pid;
  }

  // Copies an executable to the installed launcher's place, as an earlier run would have left it.
  bool InstallLauncher(const std::string& from) {
    std::error_code error;
    fs::create_directories(Root() + "/bin", error);
    fs::copy_file(from, InstalledLauncher(), fs::copy_options::overwrite_existing, error);
    return !error;
  }

  // The live launcher processes of this run, found by the marker in their command line (which a
  // restart keeps). Those that ended and are ours (a restarted one becomes ours when the launcher
  // that started it ends) are reaped on the way and their wait status kept.
  std::vector<pid_t> LauncherPids() const {
    // A child a launcher forks carries the launcher's command line until it runs its own program
    // (the sanitizers' symbolizer does so at the end of a sanitizer build's launcher): a process
    // seen that now runs another program, or ended as one, was never a launcher.
    for (auto it = seen_.begin(); it != seen_.end();) {
      const pid_t pid = *it;
      const bool launcher = IsLauncherProgram(ProgramName(pid));
      siginfo_t ended{};
      if (exits_.count(pid) == 0 &&
          waitid(P_PID, static_cast<id_t>(pid), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
          ended.si_pid == pid) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid && (launcher || started_.contains(pid))) {
          exits_[pid] = status;
        }
      }
      if (exits_.count(pid) == 0 && !launcher && !started_.contains(pid)) {
        it = seen_.erase(it);
      } else {
        ++it;
      }
    }
    // One started here counts from the start, before its command line is the launcher's.
    std::set<pid_t> pids;
    for (const pid_t pid : seen_) {
      const char state = ProcessState(pid);
      if (exits_.count(pid) == 0 && state != '?' && state != 'Z') pids.insert(pid);
    }
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return {pids.begin(), pids.end()};
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0 || exits_.count(pid) != 0) continue;
      const std::vector<std::string> argv = CommandLine(pid);
      // The uninstall copy in the temporary folder is a launcher of the run too.
      const fs::path name = argv.empty() ? fs::path() : fs::path(argv[0]).filename();
      if ((name != "orvix.exe" && name != "orvix_setup.exe") ||
          std::find(argv.begin(), argv.end(), marker_) == argv.end() || ProcessState(pid) == 'Z') {
        continue;
      }
      seen_.insert(pid);
      pids.insert(pid);
    }
    closedir(proc);
    return {pids.begin(), pids.end()};
  }

  // The wait status of each launcher of the run that was reaped, by pid.
  std::map<pid_t, int> ExitStatuses() const {
    LauncherPids();
    return exits_;
  }

  // How the launchers of the run that were reaped ended, one line each.
  std::string Exits() const {
    LauncherPids();
    std::string text;
    for (const auto& [pid, status] : exits_) {
      text += "launcher " + std::to_string(pid) +
              (WIFEXITED(status)     ? " exited with " + std::to_string(WEXITSTATUS(status))
               : WIFSIGNALED(status) ? " was ended by signal " + std::to_string(WTERMSIG(status))
                                     : " ended") +
              "\n";
    }
    return text;
  }

  // The one live launcher, waited for; -1 when there is none (or more than one) at the deadline.
  pid_t WaitForOneLauncher(std::chrono::milliseconds timeout) const {
    pid_t found = -1;
    WaitUntil(
        [&] {
          const std::vector<pid_t> pids = LauncherPids();
          found = pids.size() == 1 ? pids[0] : -1;
          return found > 0;
        },
        timeout);
    return found;
  }

  bool WaitForNoLauncher(std::chrono::milliseconds timeout) const {
    return WaitUntil([&] { return LauncherPids().empty(); }, timeout);
  }

  void KillLaunchers() {
    for (int round = 0; round < 20; ++round) {
      const std::vector<pid_t> pids = LauncherPids();
      if (pids.empty()) return;
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
  }

  // The live crash handlers of the run: processes named "crashpad_handler.exe" whose environment
  // holds the run's home (which the launcher passes on to its handler).
  std::vector<pid_t> CrashHandlerPids() const {
    std::vector<pid_t> pids;
    const std::string home = "HOME=" + Home();
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return pids;
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::vector<std::string> argv = CommandLine(pid);
      if (argv.empty() || fs::path(argv[0]).filename() != "crashpad_handler.exe" ||
          ProcessState(pid) == 'Z') {
        continue;
      }
      const std::string environment = ReadText("/proc/" + std::to_string(pid) + "/environ");
      for (std::size_t start = 0; start < environment.size();) {
        std::size_t end = environment.find('\0', start);
        if (end == std::string::npos) end = environment.size();
        if (environment.compare(start, end - start, home) == 0) {
          pids.push_back(pid);
          break;
        }
        start = end + 1;
      }
    }
    closedir(proc);
    return pids;
  }

  void KillCrashHandlers() {
    for (int round = 0; round < 20; ++round) {
      const std::vector<pid_t> pids = CrashHandlerPids();
      if (pids.empty()) return;
      for (const pid_t pid : pids) kill(pid, SIGKILL);
      std::this_thread::sleep_for(50ms);
    }
  }

  // What the launchers of the run wrote to their standard output and error.
  std::string LauncherOutput() const { return ReadText(outputDir_ + "/launcher-output.txt"); }

  // The update logs of every launcher of the run, oldest first.
  std::vector<std::string> UpdateLogs() const {
    std::vector<std::string> logs;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(Root() + "/logs", error)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("update_") && name.ends_with(".log")) logs.push_back(entry.path());
    }
    std::sort(logs.begin(), logs.end());
    return logs;
  }

  std::string LogText() const {
    std::string text;
    for (const std::string& log : UpdateLogs()) text += ReadText(log);
    return text;
  }

  bool LogHas(const std::string& line) const { return LogText().find(line) != std::string::npos; }

  std::vector<StatusChange> StatusChanges() const {
    static constexpr char kChange[] = "Changing Status from ";
    std::vector<StatusChange> changes;
    const std::string text = LogText();
    for (std::size_t at = text.find(kChange); at != std::string::npos;
         at = text.find(kChange, at + 1)) {
      int from = 0;
      int to = 0;
      if (std::sscanf(text.c_str() + at + sizeof(kChange) - 1, "%d to %d.", &from, &to) == 2) {
        changes.push_back({from, to});
      }
    }
    return changes;
  }

  // Waits until the log holds at least `count` changes to `status`.
  bool WaitForStatus(int status, std::chrono::milliseconds timeout, std::size_t count = 1) const {
    return WaitUntil(
        [&] {
          const std::vector<StatusChange> changes = StatusChanges();
          return static_cast<std::size_t>(std::count_if(
                     changes.begin(), changes.end(),
                     [&](const StatusChange& change) { return change.to == status; })) >= count;
        },
        timeout);
  }

  // The lines the engine library's entry point wrote.
  std::vector<std::string> EngineRecord() const {
    std::vector<std::string> lines;
    std::istringstream text(ReadText(EngineRecordFile()));
    for (std::string line; std::getline(text, line);) {
      if (!line.empty()) lines.push_back(line);
    }
    return lines;
  }

  // "NN-<screen>.png" in the output folder, cut to the window, taken once the page shows what
  // `look` describes (or after 10 s, so that the picture shows what it showed instead).
  std::string Screenshot(const VirtualDisplay& display, const std::string& window,
                         const std::string& screen, const Look& look = {}) {
    std::optional<WindowGeometry> area;
    std::optional<Image> last;
    WaitUntil(
        [&] {
          const std::optional<WindowGeometry> before = area;
          area = display.Geometry(window);
          if (!area) return true;  // the window is gone: nothing to wait for
          std::optional<Image> now = display.Capture();
          if (!now || now->DistinctColours(*area) < 8) return false;
          if (look.colour != 0 &&
              now->CountNear(*area, look.colour, look.tolerance) < look.pixels) {
            return false;
          }
          if (!look.settled) return true;
          const bool same = last && before && before->x == area->x && before->y == area->y &&
                            before->width == area->width && before->height == area->height &&
                            Crop(*last, *area) == Crop(*now, *area);
          last = std::move(now);
          if (!same) std::this_thread::sleep_for(150ms);
          return same;
        },
        10s);
    char name[16];
    std::snprintf(name, sizeof name, "%02d-", ++screenshots_);
    const std::string path = outputDir_ + "/" + name + screen + ".png";
    display.Screenshot(path, area);
    return path;
  }

  static std::vector<std::string> CommandLine(pid_t pid) {
    const std::string text = ReadText("/proc/" + std::to_string(pid) + "/cmdline");
    std::vector<std::string> argv;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\0', start);
      if (end == std::string::npos) end = text.size();
      argv.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return argv;
  }

  // The name of the program a process runs (or ran, while it is a zombie), as the kernel keeps
  // it: the file name, cut to 15 bytes.
  static std::string ProgramName(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t open = stat.find('(');
    const std::size_t close = stat.rfind(')');
    return open == std::string::npos || close == std::string::npos || close < open
               ? std::string()
               : stat.substr(open + 1, close - open - 1);
  }

  static bool IsLauncherProgram(const std::string& name) {
    return name == "orvix.exe" || name == "orvix_setup.exe";
  }

  static char ProcessState(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
  }

 private:
  static std::vector<std::uint32_t> Crop(const Image& image, const WindowGeometry& area) {
    std::vector<std::uint32_t> pixels;
    for (int y = std::max(0, area.y); y < std::min(image.height, area.y + area.height); ++y) {
      for (int x = std::max(0, area.x); x < std::min(image.width, area.x + area.width); ++x) {
        pixels.push_back(image.At(x, y));
      }
    }
    return pixels;
  }

  // The helper processes of a killed launcher end on their own and become ours; reap them.
  static void ReapZombies() {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return;
    const std::string self = std::to_string(getpid());
    while (dirent* entry = readdir(proc)) {
      const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
      if (pid <= 0) continue;
      const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos || stat.find("(nginx)") != std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state, parent;
      fields >> state >> parent;
      if (state == "Z" && parent == self) {
        int status;
        waitpid(pid, &status, WNOHANG);
      }
    }
    closedir(proc);
  }

  test_support::TempDir dir_{"orvix-e2e"};
  std::string outputDir_;
  std::string marker_;
  std::unique_ptr<services::LocalServices> services_;
  services::TestCertificates filesCa_;
  std::string filesHost_;
  services::NginxFileServer nginx_;
  services::CrashReportReceiver crashReports_;
  std::vector<std::string> extraEnvironment_;
  int screenshots_ = 0;
  mutable std::set<pid_t> seen_;
  std::set<pid_t> started_;  // by StartLauncher
  mutable std::map<pid_t, int> exits_;
};

}  // namespace e2e
