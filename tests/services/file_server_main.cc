// orvix-file-server: nginx serving one folder over HTTPS on 127.0.0.1 with a fresh test CA, for
// running the launcher's downloads on one machine. Prints the base url and the environment a
// launcher needs, then serves until SIGINT, SIGTERM or SIGHUP.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/services/http_file_servers.h"
#include "tests/services/local_services.h"

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: orvix-file-server --root DIR --certificates DIR [--port N]\n"
    "  --root DIR           the folder served\n"
    "  --certificates DIR   folder that receives ca.pem, the authority to trust\n"
    "  --port N             port on 127.0.0.1 (default 0: a free port)\n";

struct Options {
  std::string root;
  std::string certificates;
  int port = 0;
};

// Returns the exit code instead of exiting, so a caller can write `return UsageError(...)`.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvix-file-server: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

// Fills `options`; returns 0, or the exit code when the program ends here.
int ParseOptions(int argc, char** argv, Options* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      *help = true;
      return 0;
    }
    if (name != "--root" && name != "--certificates" && name != "--port") {
      return UsageError("unknown option " + std::string(name));
    }
    // An empty value counts as missing, so `--root ""` is refused here and not looked up as a
    // path.
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
      return UsageError(std::string(name) + " needs a value");
    }
    std::string_view value = argv[++i];
    if (name == "--root") {
      options->root = value;
    } else if (name == "--certificates") {
      options->certificates = value;
    } else {
      int port = -1;
      // from_chars stops at the first character that is no digit, so the end check refuses "80x".
      // "70000" parses but fails the range check, and 0 passes as the request for a free port.
      auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return UsageError("--port: not a port number: " + std::string(value));
      }
      options->port = port;
    }
  }
  // Checked after the loop because the options may come in any order; a repeated option keeps its
  // last value.
  if (!*help && options->root.empty()) return UsageError("--root is required");
  if (!*help && options->certificates.empty()) return UsageError("--certificates is required");
  return 0;
}

// "'text'" with every ' written as '\'' for a POSIX shell.
std::string ShellQuoted(const std::string& text) {
  // Example: it's becomes 'it'\''s', which closes the quotes, adds an escaped quote and opens them
  // again.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A file that cannot be opened reads as empty text.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  // With SIGPIPE ignored, a reader of standard output that has gone away shows up as a failed
  // fflush below instead of killing the program.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  bool help = false;
  if (int code = ParseOptions(argc, argv, &options, &help); code != 0) return code;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  std::error_code error;
  if (!std::filesystem::is_directory(options.root, error)) {
    return UsageError("--root: not a folder: " + options.root);
  }
  std::string root = std::filesystem::absolute(options.root, error).string();

  // Taken by sigwait below; SIGCHLD tells that nginx has ended on its own.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGCHLD);
  // Blocked before the server starts, so a signal that arrives during the start stays pending for
  // sigwait instead of ending the process before its cleanup.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Only the last folder of the path is made; its parent must exist.
  if (mkdir(options.certificates.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "orvix-file-server: cannot make the folder %s: %s\n",
                 options.certificates.c_str(), std::strerror(errno));
    return 1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string workDir =
      std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/orvix-file-server-XXXXXX";
  // mkdtemp replaces the X's in place, so workDir holds the real name from here on.
  if (mkdtemp(workDir.data()) == nullptr) {
    std::fprintf(stderr, "orvix-file-server: cannot make a temporary folder: %s\n",
                 std::strerror(errno));
    return 1;
  }
  // Declared before `server`, so it is destroyed after it: nginx is stopped before its folder
  // goes, whichever return is taken.
  struct RemoveWorkDir {
    std::string path;
    ~RemoveWorkDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } removeWorkDir{workDir};

  services::TestCertificates certificates;
  if (!services::MakeTestCertificates("Orvix local file server CA", &certificates)) {
    std::fprintf(stderr, "orvix-file-server: cannot make the certificates\n");
    return 1;
  }
  // Absolute, so the exported path also works for a launcher run from another folder.
  std::string caFile = std::filesystem::absolute(options.certificates + "/ca.pem", error).string();
  {
    std::ofstream file(caFile, std::ios::binary | std::ios::trunc);
    file << certificates.caCertificatePem;
    // Closed before the check, because buffered bytes may only fail to be written at the close.
    file.close();
    if (file.fail()) {
      std::fprintf(stderr, "orvix-file-server: cannot write %s\n", caFile.c_str());
      return 1;
    }
  }

  services::NginxFileServer server;
  services::NginxOptions nginxOptions;
  nginxOptions.port = options.port;
  std::string failure;
  if (!server.Start(root, certificates, workDir, nginxOptions, &failure)) {
    std::fprintf(stderr, "orvix-file-server: nginx did not start: %s\n", failure.c_str());
    return 1;
  }

  // The leading # makes this line a comment for a shell that evaluates the output.
  std::printf("# file server: %s serving %s\n", server.BaseUrl().c_str(), root.c_str());
  std::printf("export ORVIX_ROOT_CERTIFICATE=%s\n", ShellQuoted(caFile).c_str());
  // Output to a pipe is buffered and the program keeps running, so without the flush a waiting
  // reader would see nothing.
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "orvix-file-server: cannot write to standard output: %s\n",
                 std::strerror(errno));
    return 1;
  }

  // The loop ends on one of the three stop signals, or on SIGCHLD once Running() has reaped nginx.
  int signal = 0;
  // A SIGCHLD may also come from a start attempt that lost its port.
  while (sigwait(&signals, &signal) != 0 || (signal == SIGCHLD && server.Running())) {
  }
  if (signal == SIGCHLD) {
    // The log is read before the return, which removes the work folder.
    std::fprintf(stderr, "orvix-file-server: nginx has ended on its own:\n%s",
                 ReadFile(workDir + "/error.log").c_str());
    server.Stop();
    return 1;
  }
  server.Stop();
  std::fprintf(stderr, "orvix-file-server: stopped (%s)\n", strsignal(signal));
  return 0;
}
