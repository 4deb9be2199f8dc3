// orvix-services: the local update, authentication and logging services and a receiver of crash
// reports in one process, for running the launcher on one machine. Prints the targets, the
// environment a launcher needs and the accounts to sign in with, then serves until SIGINT,
// SIGTERM or SIGHUP, printing each one-time password as it is sent and each crash report as it
// arrives.
#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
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
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "tests/services/crash_report_receiver.h"
#include "tests/services/local_services.h"

namespace {

constexpr int kUsageError = 2;

const char kUsage[] =
    "usage: orvix-services [--config FILE] [--certificates DIR]\n"
    "                      [--update-port N] [--auth-port N] [--logging-port N]\n"
    "  --config FILE        GetVersionResponse of the update service, protobuf text format\n"
    "  --certificates DIR   folder that receives ca.pem (default: a temporary folder)\n"
    "  --*-port N           port on 127.0.0.1 (default 0: a free port)\n";

struct Options {
  std::string config;
  std::string certificates;
  int updatePort = 0;
  int authPort = 0;
  int loggingPort = 0;
};

int UsageError(const std::string& message) {
  std::fprintf(stderr, "orvix-services: %s\n%s", message.c_str(), kUsage);
  return kUsageError;
}

bool ParsePort(std::string_view text, int* port) {
  int value = -1;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < 0 || value > 65535) {
    return false;
  }
  *port = value;
  return true;
}

// Fills `options`; returns 0, or the exit code when the program ends here.
int ParseOptions(int argc, char** argv, Options* options, bool* help) {
  for (int i = 1; i < argc; ++i) {
    std::string_view name = argv[i];
    if (name == "--help" || name == "-h") {
      *help = true;
      return 0;
    }
    std::string* text = nullptr;
    int* port = nullptr;
    if (name == "--config") {
      text = &options->config;
    } else if (name == "--certificates") {
      text = &options->certificates;
    } else if (name == "--update-port") {
      port = &options->updatePort;
    } else if (name == "--auth-port") {
      port = &options->authPort;
    } else if (name == "--logging-port") {
      port = &options->loggingPort;
    } else {
      return UsageError("unknown option " + std::string(name));
    }
    if (i + 1 >= argc) return UsageError(std::string(name) + " needs a value");
    std::string_view value = argv[++i];
    if (text != nullptr) {
      if (value.empty()) return UsageError(std::string(name) + " needs a value");
      *text = value;
    } else if (!ParsePort(value, port)) {
      return UsageError(std::string(name) + ": not a port number: " + std::string(value));
    }
  }
  return 0;
}

class ConfigErrors : public google::protobuf::io::ErrorCollector {
 public:
  explicit ConfigErrors(std::string file) : file_(std::move(file)) {}
  void AddError(int line, int column, const std::string& message) override {
    std::fprintf(stderr, "orvix-services: %s:%d:%d: %s\n", file_.c_str(), line + 1, column + 1,
                 message.c_str());
  }
  void AddWarning(int line, int column, const std::string& message) override {
    AddError(line, column, message);
  }

 private:
  std::string file_;
};

bool LoadConfig(const std::string& path, GetVersionResponse* response) {
  std::error_code error;
  std::ifstream file;
  if (std::filesystem::is_regular_file(path, error)) file.open(path, std::ios::binary);
  std::stringstream text;
  if (file.is_open()) text << file.rdbuf();
  if (!file.is_open() || file.bad()) {
    std::fprintf(stderr, "orvix-services: cannot read the config file %s\n", path.c_str());
    return false;
  }
  ConfigErrors errors(path);
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(text.str(), response)) return false;
  // The text format takes any bytes in a string, the wire format only UTF-8: a client could not
  // parse the answer. (The runtime logs the field's name while serialising.)
  GetVersionResponse check;
  if (!check.ParseFromString(response->SerializeAsString())) {
    std::fprintf(stderr, "orvix-services: %s: a string is not valid UTF-8\n", path.c_str());
    return false;
  }
  return true;
}

// "'text'" with every ' written as '\'' for a POSIX shell.
std::string ShellQuoted(const std::string& text) {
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

bool WriteFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << content;
  file.close();
  return !file.fail();
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output must end the program through its own clean-up, not by SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);

  Options options;
  bool help = false;
  if (int code = ParseOptions(argc, argv, &options, &help); code != 0) return code;
  if (help) {
    std::fputs(kUsage, stdout);
    return 0;
  }

  GetVersionResponse version;
  if (!options.config.empty() && !LoadConfig(options.config, &version)) return kUsageError;

  // The signals are taken by sigwait below; block them before gRPC starts its threads, which
  // inherit the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string certificateDir = options.certificates;
  bool temporaryDir = certificateDir.empty();
  if (temporaryDir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") +
                          "/orvix-services-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      std::fprintf(stderr, "orvix-services: cannot make a temporary folder: %s\n",
                   std::strerror(errno));
      return 1;
    }
    certificateDir = pattern;
  } else if (mkdir(certificateDir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "orvix-services: cannot make the folder %s: %s\n", certificateDir.c_str(),
                 std::strerror(errno));
    return 1;
  }
  struct RemoveTemporary {
    bool active;
    std::string path;
    ~RemoveTemporary() {
      std::error_code ignored;
      if (active) std::filesystem::remove_all(path, ignored);
    }
  } removeTemporary{temporaryDir, certificateDir};

  services::TestCertificates certificates;
  if (!services::MakeTestCertificates("Orvix local services CA", &certificates)) {
    std::fprintf(stderr, "orvix-services: cannot make the certificates\n");
    return 1;
  }
  std::string caFile = std::filesystem::absolute(certificateDir + "/ca.pem").string();
  if (!WriteFile(caFile, certificates.caCertificatePem)) {
    std::fprintf(stderr, "orvix-services: cannot write %s\n", caFile.c_str());
    return 1;
  }

  services::LocalServices services(certificates);
  services.Update().SetResponse(version);
  // The codes are printed as they are sent; the service holds its lock meanwhile, so the lines
  // never interleave.
  services.Auth().SetOtpListener([](const services::OtpDelivery& delivery) {
    std::printf("# one-time password for %s: %s\n", delivery.address.c_str(),
                delivery.code.c_str());
    std::fflush(stdout);
  });
  if (!services.Start(options.updatePort, options.authPort, options.loggingPort)) {
    std::fprintf(stderr, "orvix-services: cannot listen on the ports asked for (in use?)\n");
    return 1;
  }
  services::CrashReportReceiver crashReports;
  // Printed with the receiver's lock held: the lines never interleave.
  crashReports.SetReportListener([](const services::ReceivedCrashReport& report) {
    std::printf("# crash report received: %s (%zu bytes)\n", report.reportId.c_str(),
                report.report.size());
    std::fflush(stdout);
  });
  std::string receiverError;
  if (!crashReports.Start(certificates, &receiverError)) {
    std::fprintf(stderr, "orvix-services: crash report receiver: %s\n", receiverError.c_str());
    return 1;
  }

  // Every line is also valid shell: the targets as comments, then the environment.
  std::printf("# update service: %s\n", services.UpdateServer().Target().c_str());
  std::printf("# auth service: %s\n", services.AuthServer().Target().c_str());
  std::printf("# logging service: %s\n", services.LoggingServer().Target().c_str());
  std::printf("# crash report service: %s\n", crashReports.Host().c_str());
  std::printf("export ORVIX_UPDATE_HOST=%s\n", services.UpdateServer().Target().c_str());
  std::printf("export ORVIX_AUTH_HOST=%s\n", services.AuthServer().Target().c_str());
  std::printf("export ORVIX_LOGGING_HOST=%s\n", services.LoggingServer().Target().c_str());
  std::printf("export ORVIX_CRASH_REPORT_HOST=%s\n", crashReports.Host().c_str());
  std::printf("export ORVIX_ROOT_CERTIFICATE=%s\n", ShellQuoted(caFile).c_str());
  for (const services::TestAccount& account : services::kBuiltInAccounts) {
    std::string line = "# account: " + std::string(account.username) + " / " +
                       std::string(account.password) + " (e-mail " + std::string(account.email) +
                       ", phone " + std::string(account.phone) + ")";
    std::printf("%s\n", line.c_str());
  }
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "orvix-services: cannot write the targets to standard output: %s\n",
                 std::strerror(errno));
    return 1;
  }

  int signal = 0;
  while (sigwait(&stopSignals, &signal) != 0) {
  }
  crashReports.Stop();
  services.Shutdown();
  std::fprintf(stderr, "orvix-services: stopped (%s)\n", strsignal(signal));
  return 0;
}
