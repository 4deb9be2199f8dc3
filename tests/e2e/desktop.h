// A virtual desktop for driving the launcher's real window: an Xvfb server of its own, child
// processes run with or without its display, xdotool for finding windows and clicking, and
// screenshots (ImageMagick's import for files to look at, xwd for pixels read by the test).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern char** environ;

namespace e2e {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The full path of a program found on PATH; empty when there is none.
inline std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    const std::string candidate = list.substr(start, end - start) + "/" + name;
    if (end > start && access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return {};
}

// This process's environment without the variables in `removed` and with `overrides`
// ("NAME=value") in place of any of the same name.
inline std::vector<std::string> MakeEnvironment(const std::vector<std::string>& overrides,
                                                const std::vector<std::string>& removed = {}) {
  std::set<std::string> skip(removed.begin(), removed.end());
  for (const std::string& entry : overrides) skip.insert(entry.substr(0, entry.find('=')));
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (skip.count(text.substr(0, text.find('='))) == 0) result.push_back(text);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

struct SpawnOptions {
  std::vector<std::string> environment;       // empty: this process's
  int stdinFd = -1;                           // -1: /dev/null
  int stdoutFd = -1;                          // -1: /dev/null
  int stderrFd = -1;                          // -1: /dev/null
  std::vector<std::pair<int, int>> extraFds;  // (descriptor here, its number in the child)
};

// Starts a program (argv[0] is its path) with posix_spawn in a process group of its own and returns
// its pid, or -1. When util-linux's setpriv is installed the program is started through it with
// --pdeathsig, so that it ends with the test even when the test dies first.
inline pid_t Spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  std::vector<std::string> command = argv;
  static const std::string setpriv = FindProgram("setpriv");
  if (!setpriv.empty()) command.insert(command.begin(), {setpriv, "--pdeathsig", "KILL", "--"});
  const std::vector<std::string> environment =
      options.environment.empty() ? MakeEnvironment({}) : options.environment;
  std::vector<char*> rawArgv, rawEnv;
  for (const std::string& argument : command) {
    rawArgv.push_back(const_cast<char*>(argument.c_str()));
  }
  rawArgv.push_back(nullptr);
  for (const std::string& entry : environment) rawEnv.push_back(const_cast<char*>(entry.c_str()));
  rawEnv.push_back(nullptr);

  const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return -1;
  std::vector<std::pair<int, int>> mapping = {{options.stdinFd >= 0 ? options.stdinFd : null, 0},
                                              {options.stdoutFd >= 0 ? options.stdoutFd : null, 1},
                                              {options.stderrFd >= 0 ? options.stderrFd : null, 2}};
  mapping.insert(mapping.end(), options.extraFds.begin(), options.extraFds.end());
  // Every source is first copied out of the way, so that no target overwrites a later source.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int kSpare = 200;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, mapping[i].first, kSpare + static_cast<int>(i));
  }
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, kSpare + static_cast<int>(i), mapping[i].second);
    posix_spawn_file_actions_addclose(&actions, kSpare + static_cast<int>(i));
  }
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  if (posix_spawn(&pid, rawArgv[0], &actions, &attributes, rawArgv.data(), rawEnv.data()) != 0) {
    pid = -1;
  }
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  close(null);
  return pid;
}

// Waits for a child of this process until the deadline: its wait status, -1 when it is not a child
// (any more), nullopt when it still runs.
inline std::optional<int> WaitForChild(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno != EINTR) return -1;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

// SIGTERM, then SIGKILL after 5 s; the child is reaped.
inline void StopChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (!WaitForChild(pid, 5s)) {
    kill(pid, SIGKILL);
    WaitForChild(pid, 5s);
  }
}

struct CommandResult {
  int exitCode = -1;   // -1: did not start, did not end in time, or ended by a signal
  std::string output;  // what it wrote to standard output
};

// Runs a program to its end (killed at the deadline) and collects its standard output.
inline CommandResult RunCommand(const std::vector<std::string>& argv,
                                const std::vector<std::string>& environment,
                                std::chrono::milliseconds timeout) {
  CommandResult result;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  SpawnOptions options;
  options.environment = environment;
  options.stdoutFd = fds[1];
  const pid_t pid = Spawn(argv, options);
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return result;
  }
  const auto deadline = Clock::now() + timeout;
  bool timedOut = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    pollfd poller{fds[0], POLLIN, 0};
    const int ready = poll(&poller, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    result.output.append(buffer, static_cast<std::size_t>(got));
  }
  close(fds[0]);
  if (timedOut) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

// Position and size of a window on the screen.
struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
};

// A screen capture: pixels as 0xRRGGBB, row by row.
struct Image {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t At(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
  // The number of pixels inside a rectangle whose channels each lie within `tolerance` of
  // `colour` (0xRRGGBB).
  std::size_t CountNear(const WindowGeometry& area, std::uint32_t colour, int tolerance) const {
    std::size_t count = 0;
    for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y) {
      for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
        const std::uint32_t pixel = At(x, y);
        bool near = true;
        for (int shift : {0, 8, 16}) {
          const int a = static_cast<int>((pixel >> shift) & 0xFF);
          const int b = static_cast<int>((colour >> shift) & 0xFF);
          near = near && a - b <= tolerance && b - a <= tolerance;
        }
        count += near;
      }
    }
    return count;
  }
  // The number of distinct colours inside a rectangle (clipped to the image), counted up to `cap`.
  std::size_t DistinctColours(const WindowGeometry& area, std::size_t cap = 64) const {
    std::set<std::uint32_t> seen;
    for (int y = std::max(0, area.y); y < std::min(height, area.y + area.height); ++y) {
      for (int x = std::max(0, area.x); x < std::min(width, area.x + area.width); ++x) {
        seen.insert(At(x, y));
        if (seen.size() >= cap) return cap;
      }
    }
    return seen.size();
  }
};

// Reads an XWD dump of a 24-bit screen (as `xwd -root -silent` writes it) with pixels of 24 or 32
// bits; false for any other format.
inline bool ParseXwd(const std::string& data, Image* image) {
  auto card32 = [&](std::size_t field) -> std::uint32_t {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data()) + field * 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           p[3];
  };
  if (data.size() < 100) return false;
  const std::uint32_t headerSize = card32(0), version = card32(1), width = card32(4),
                      height = card32(5), byteOrder = card32(7), bitsPerPixel = card32(11),
                      bytesPerLine = card32(12), colours = card32(19);
  if (version != 7 || width == 0 || height == 0 || (bitsPerPixel != 24 && bitsPerPixel != 32)) {
    return false;
  }
  const std::uint32_t bytesPerPixel = bitsPerPixel / 8;
  if (bytesPerLine < width * bytesPerPixel) return false;
  const std::size_t start = std::size_t{headerSize} + std::size_t{colours} * 12;
  if (data.size() < start + std::size_t{bytesPerLine} * height) return false;
  image->width = static_cast<int>(width);
  image->height = static_cast<int>(height);
  image->pixels.resize(std::size_t{width} * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    const auto* row =
        reinterpret_cast<const unsigned char*>(data.data()) + start + std::size_t{y} * bytesPerLine;
    for (std::uint32_t x = 0; x < width; ++x) {
      const unsigned char* p = row + std::size_t{x} * bytesPerPixel;
      std::uint32_t value = 0;
      for (std::uint32_t i = 0; i < bytesPerPixel; ++i) {
        value |= std::uint32_t{p[byteOrder == 0 ? i : bytesPerPixel - 1 - i]} << (8 * i);
      }
      image->pixels[std::size_t{y} * width + x] = value & 0xFFFFFFu;
    }
  }
  return true;
}

// The tools the desktop needs; the names of those missing, empty when all are installed.
inline std::string MissingDesktopTools() {
  std::string missing;
  for (const char* tool : {"Xvfb", "xdotool", "import", "xwd"}) {
    if (FindProgram(tool).empty()) missing += std::string(missing.empty() ? "" : ", ") + tool;
  }
  return missing;
}

// An Xvfb server of its own (1024 x 768, 24-bit) with the tools that act on it. DISPLAY is set only
// in the environments this class hands out, never in the test's own.
class VirtualDisplay {
 public:
  VirtualDisplay() = default;
  ~VirtualDisplay() { StopChild(pid_); }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  // Starts the server and waits until it names its display. False with `error` set when it fails.
  bool Start(std::string* error) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
      *error = "pipe failed";
      return false;
    }
    SpawnOptions options;
    options.extraFds = {{fds[1], 3}};
    // Like a player's display, it stays up when its last client leaves (by default Xvfb resets
    // then, and a launcher handing over to another one could connect during the reset).
    pid_ = Spawn({FindProgram("Xvfb"), "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten",
                  "tcp", "-noreset"},
                 options);
    close(fds[1]);
    std::string number;
    const auto deadline = Clock::now() + 10s;
    while (pid_ > 0 && number.find('\n') == std::string::npos && Clock::now() < deadline) {
      pollfd poller{fds[0], POLLIN, 0};
      if (poll(&poller, 1, 100) <= 0) continue;
      char buffer[32];
      const ssize_t got = read(fds[0], buffer, sizeof buffer);
      if (got <= 0) break;
      number.append(buffer, static_cast<std::size_t>(got));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
      *error = "Xvfb did not report its display";
      return false;
    }
    name_ = ":" + number.substr(0, number.find('\n'));
    return true;
  }

  const std::string& Name() const { return name_; }
  // This process's environment with DISPLAY set to this server.
  std::vector<std::string> Environment() const {
    return MakeEnvironment({"DISPLAY=" + name_}, {"WAYLAND_DISPLAY", "XAUTHORITY"});
  }

  CommandResult Run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 10s) const {
    argv[0] = FindProgram(argv[0]);
    return RunCommand(argv, Environment(), timeout);
  }

  // The first visible window whose name matches `name` (and, with pid > 0, that belongs to that
  // process), waited for until the deadline; empty when none appears.
  std::string FindWindow(const std::string& name, pid_t pid,
                         std::chrono::milliseconds timeout) const {
    std::vector<std::string> argv = {"xdotool", "search", "--sync", "--onlyvisible"};
    if (pid > 0) argv.insert(argv.end(), {"--pid", std::to_string(pid)});
    argv.insert(argv.end(), {"--name", name});
    const CommandResult result = Run(argv, timeout);
    if (result.exitCode != 0) return {};
    return result.output.substr(0, result.output.find('\n'));
  }

  std::optional<WindowGeometry> Geometry(const std::string& window) const {
    const CommandResult result = Run({"xdotool", "getwindowgeometry", "--shell", window});
    if (result.exitCode != 0) return std::nullopt;
    WindowGeometry geometry;
    auto value = [&](const std::string& key) {
      const std::size_t at = result.output.find(key + "=");
      return at == std::string::npos ? -1 : std::atoi(result.output.c_str() + at + key.size() + 1);
    };
    geometry.x = value("X");
    geometry.y = value("Y");
    geometry.width = value("WIDTH");
    geometry.height = value("HEIGHT");
    if (geometry.width <= 0 || geometry.height <= 0) return std::nullopt;
    return geometry;
  }

  // A left click at (x, y) relative to the window's top-left corner.
  bool Click(const std::string& window, int x, int y) const {
    return Run({"xdotool", "mousemove", "--window", window, std::to_string(x), std::to_string(y),
                "click", "1"})
               .exitCode == 0;
  }
  // A PNG of the screen, cut to `area` when given.
  bool Screenshot(const std::string& path, const std::optional<WindowGeometry>& area) const {
    std::vector<std::string> argv = {"import", "-window", "root"};
    if (area) {
      argv.insert(argv.end(), {"-crop",
                               std::to_string(area->width) + "x" + std::to_string(area->height) +
                                   "+" + std::to_string(area->x) + "+" + std::to_string(area->y),
                               "+repage"});
    }
    argv.push_back(path);
    return Run(argv, 20s).exitCode == 0;
  }

  // The screen's pixels, read from an xwd dump. A window of another depth (the 32-bit list that a
  // drop-down opens) reads as black here, while import shows it.
  std::optional<Image> Capture() const {
    const CommandResult result = Run({"xwd", "-root", "-silent"});
    Image image;
    if (result.exitCode != 0 || !ParseXwd(result.output, &image)) return std::nullopt;
    return image;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

}  // namespace e2e
