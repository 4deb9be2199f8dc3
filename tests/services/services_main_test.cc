// The orvix-services executable: started as a local run would start it, asked by a client that
// takes its targets from the printed environment and signs in with a printed one-time password,
// sent a crash report, stopped with SIGTERM.
#include <curl/curl.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "shell/channels.h"
#include "tests/services/local_services.h"
#include "tests/services/test_support.h"

extern char** environ;

namespace {

using services::testing::AsyncGetVersion;
using services::testing::ScopedEnv;
using services::testing::TempDir;

// The executable with its standard output and error on pipes. With `closedOutput` nobody reads
// its standard output: the pipe's reading end is closed before the start.
class ServicesProcess {
 public:
  explicit ServicesProcess(const std::vector<std::string>& arguments, bool closedOutput = false) {
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    if (pipe2(err, O_CLOEXEC) != 0) return;
    if (closedOutput) {
      close(out[0]);
      out[0] = -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<std::string> all = {ORVIX_SERVICES_EXE};
    all.insert(all.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& argument : all) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~ServicesProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  bool started() const { return pid_ > 0; }

  // Standard output up to the line that starts with `prefix` (that line included); empty when
  // the output ends or 30 s pass first.
  std::vector<std::string> ReadLinesUntil(const std::string& prefix) {
    std::vector<std::string> lines;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t end;
      while ((end = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
        if (lines.back().starts_with(prefix)) return lines;
      }
      pollfd poller{out_, POLLIN, 0};
      if (poll(&poller, 1, 100) <= 0) continue;
      char buffer[1024];
      ssize_t n = read(out_, buffer, sizeof buffer);
      if (n <= 0) break;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
    return {};
  }

  // Waits for the end (up to 30 s); the raw wait status, or -1.
  int Wait() {
    for (int i = 0; i < 3000 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return status;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void Signal(int signal) { kill(pid_, signal); }

  // What has been written to standard error; all of it once the process has ended. Never waits
  // for more, so it also serves the messages of a failure while the process runs.
  std::string Errors() { return Drain(err_); }
  std::string Output() { return pending_ + Drain(out_); }

 private:
  static std::string Drain(int fd) {
    std::string text;
    char buffer[4096];
    pollfd poller{fd, POLLIN, 0};
    while (fd >= 0 && poll(&poller, 1, 0) > 0) {
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string pending_;
};

GetVersionResponse ExampleConfig() {
  std::ifstream file(ORVIX_EXAMPLE_UPDATE_CONFIG);
  std::stringstream text;
  text << file.rdbuf();
  GetVersionResponse response;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text.str(), &response));
  return response;
}

// A report upload as the crash handler sends it; the HTTP status, 0 without an answer.
long PostCrashReport(const std::string& url, const std::string& caFile, const std::string& id,
                     const std::string& report) {
  CURL* easy = curl_easy_init();
  curl_mime* mime = curl_mime_init(easy);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, "report_id");
  curl_mime_data(part, id.data(), id.size());
  part = curl_mime_addpart(mime);
  curl_mime_name(part, "report");
  curl_mime_filename(part, (id + ".json").c_str());
  curl_mime_type(part, "application/json");
  curl_mime_data(part, report.data(), report.size());
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(easy, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT, 60L);  // a hang guard only
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION,
                   +[](char*, std::size_t, std::size_t size, void*) { return size; });
  long status = 0;
  if (curl_easy_perform(easy) == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_mime_free(mime);
  curl_easy_cleanup(easy);
  return status;
}

TEST(ServicesExecutableTest, ServesTheConfigUntilSigterm) {
  TempDir dir;
  std::string certificates = dir.path() + "/certificates";  // made by the executable
  ServicesProcess process(
      {"--config", ORVIX_EXAMPLE_UPDATE_CONFIG, "--certificates", certificates});
  ASSERT_TRUE(process.started());
  std::vector<std::string> lines = process.ReadLinesUntil("export ORVIX_ROOT_CERTIFICATE=");
  ASSERT_EQ(lines.size(), 9u) << process.Output() << process.Errors();

  // "# NAME service: TARGET" lines, then "export VARIABLE=VALUE" lines.
  std::map<std::string, std::string> targets;
  std::map<std::string, std::string> exports;
  for (const std::string& line : lines) {
    if (line.starts_with("# ")) {
      std::size_t colon = line.find(" service: ");
      ASSERT_NE(colon, std::string::npos) << line;
      targets[line.substr(2, colon - 2)] = line.substr(colon + 10);
    } else {
      ASSERT_TRUE(line.starts_with("export ")) << line;
      std::size_t equals = line.find('=');
      exports[line.substr(7, equals - 7)] = line.substr(equals + 1);
    }
  }
  ASSERT_EQ(targets.size(), 4u);
  EXPECT_EQ(exports["ORVIX_UPDATE_HOST"], targets["update"]);
  EXPECT_EQ(exports["ORVIX_AUTH_HOST"], targets["auth"]);
  EXPECT_EQ(exports["ORVIX_LOGGING_HOST"], targets["logging"]);
  EXPECT_EQ(exports["ORVIX_CRASH_REPORT_HOST"], targets["crash report"]);
  for (const auto& [service, target] : targets) EXPECT_TRUE(target.starts_with("127.0.0.1:"));
  std::string caFile = certificates + "/ca.pem";
  EXPECT_EQ(exports["ORVIX_ROOT_CERTIFICATE"], "'" + caFile + "'");
  ASSERT_TRUE(std::filesystem::is_regular_file(caFile));

  // Then the accounts to sign in with, as comments.
  const std::string lastAccount(std::end(services::kBuiltInAccounts)[-1].username);
  std::vector<std::string> accounts = process.ReadLinesUntil("# account: " + lastAccount + " ");
  ASSERT_EQ(accounts.size(), std::size(services::kBuiltInAccounts)) << process.Output();
  for (std::size_t i = 0; i < accounts.size(); ++i) {
    const services::TestAccount& account = services::kBuiltInAccounts[i];
    EXPECT_EQ(accounts[i], "# account: " + std::string(account.username) + " / " +
                               std::string(account.password) + " (e-mail " +
                               std::string(account.email) + ", phone " +
                               std::string(account.phone) + ")");
  }

  // A crash report sent where the environment points is printed as it arrives.
  const std::string reportId = "0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string report = "{\"signal\":11}\n";
  long reportStatus = PostCrashReport(
      "https://" + exports["ORVIX_CRASH_REPORT_HOST"] + "/crashreports", caFile, reportId, report);
  EXPECT_EQ(reportStatus, 200);
  std::vector<std::string> received = process.ReadLinesUntil("# crash report received: ");
  ASSERT_EQ(received.size(), 1u) << process.Output();
  EXPECT_EQ(received[0], "# crash report received: " + reportId + " (" +
                             std::to_string(report.size()) + " bytes)");

  // The launcher's own way in: settings from the environment, its channel arguments and
  // credentials.
  ScopedEnv update("ORVIX_UPDATE_HOST", exports["ORVIX_UPDATE_HOST"]);
  ScopedEnv auth("ORVIX_AUTH_HOST", exports["ORVIX_AUTH_HOST"]);
  ScopedEnv root("ORVIX_ROOT_CERTIFICATE", caFile);
  {
    // Signed out, the update service answers without the build variants.
    UpdateService::Stub stub(grpc::CreateCustomChannel(
        platform::UpdateServiceHost(), MakeChannelCredentials(), MakeChannelArguments()));
    GetVersionResponse response;
    grpc::Status status = AsyncGetVersion(stub, std::nullopt, &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    GetVersionResponse anonymous = ExampleConfig();
    anonymous.clear_build_variants();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(response, anonymous))
        << response.DebugString();

    // A one-time password, read where a person running the services reads it, signs in.
    const std::string email(services::kBuiltInAccounts[0].email);
    proto::auth::AuthService::Stub authStub(grpc::CreateCustomChannel(
        platform::AuthServiceHost(), MakeChannelCredentials(), MakeChannelArguments()));
    proto::auth::SendEmailOTPRequest send;
    send.set_email(email);
    google::protobuf::Empty sent;
    status = services::testing::AsyncUnary(
        authStub, &proto::auth::AuthService::Stub::AsyncSendEmailOTP, send, &sent);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    const std::string prefix = "# one-time password for " + email + ": ";
    std::vector<std::string> printed = process.ReadLinesUntil(prefix);
    ASSERT_EQ(printed.size(), 1u) << process.Output();
    const std::string code = printed[0].substr(prefix.size());
    EXPECT_EQ(code.size(), 6u) << printed[0];

    proto::auth::LoginWithEmailOTPRequest login;
    login.set_email(email);
    login.set_otp(code);
    proto::auth::AuthResponse reply;
    status = services::testing::AsyncUnary(
        authStub, &proto::auth::AuthService::Stub::AsyncLoginWithEmailOTP, login, &reply);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_EQ(reply.account().username(), services::kBuiltInAccounts[0].username);

    // Signed in, it answers the whole config.
    status = AsyncGetVersion(stub, "Bearer " + reply.authtoken(), &response);
    ASSERT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(response, ExampleConfig()))
        << response.DebugString();
    EXPECT_EQ(response.build_variants_size(), 2);
  }

  process.Signal(SIGTERM);
  int status = process.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ServicesExecutableTest, BadOptionsAndConfigsEndWithCode2AndAMessage) {
  TempDir dir;
  std::string typo =
      dir.Write("typo.txtpb", "launcher_url: \"x\"\nbuild_variants { nmae: \"x\" }\n");
  std::string syntax = dir.Write("syntax.txtpb", "build_variants {\n  stable: true\n");
  // Latin-1 text: the text format takes it, a client could not parse the answer.
  std::string latin1 =
      dir.Write("latin1.txtpb", "build_variants { name: \"Vantorix \xe9t\xe9\" }\n");
  struct Case {
    std::vector<std::string> arguments;
    std::vector<std::string> fragments;  // of the message
  };
  const std::vector<Case> cases = {
      {{"--config", dir.path() + "/missing.txtpb"}, {"cannot read the config file"}},
      {{"--config", dir.path()}, {"cannot read the config file"}},
      {{"--config", typo},
       {typo + ":2:", "Message type \"BuildVariant\" has no field named \"nmae\""}},
      {{"--config", syntax}, {syntax + ":3:"}},
      {{"--config", latin1}, {latin1 + ": a string is not valid UTF-8"}},
      {{"--update-port", "http"}, {"--update-port: not a port number: http"}},
      {{"--logging-port", "65536"}, {"--logging-port: not a port number: 65536"}},
      {{"--auth-port"}, {"--auth-port needs a value"}},
      {{"--verbose"}, {"unknown option --verbose"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + " " + (c.arguments.size() > 1 ? c.arguments[1] : ""));
    ServicesProcess process(c.arguments);
    ASSERT_TRUE(process.started());
    int status = process.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 2);
    std::string errors = process.Errors();
    // The program's own message comes first, after any line the protobuf runtime logs.
    std::string own = errors;
    while (own.starts_with("[libprotobuf ") && own.find('\n') != std::string::npos) {
      own.erase(0, own.find('\n') + 1);
    }
    EXPECT_TRUE(own.starts_with("orvix-services: ")) << errors;
    for (const std::string& fragment : c.fragments) {
      EXPECT_NE(errors.find(fragment), std::string::npos) << fragment << "\n" << errors;
    }
    EXPECT_EQ(process.Output(), "");
  }
}

// Failures after the temporary folder is made end with code 1 and remove the folder. A reader of
// the targets that goes away must not kill the program (SIGPIPE) before it cleans up.
TEST(ServicesExecutableTest, StartUpFailuresEndWithCode1AndLeaveNothingBehind) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  services::testing::ReservedPort taken;  // bound: listening on it fails
  ASSERT_NE(taken.port(), 0);
  services::testing::ReservedPort free;
  ASSERT_NE(free.port(), 0);
  free.Release();
  const std::string takenPort = std::to_string(taken.port());
  const std::string freePort = std::to_string(free.port());

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    bool closedOutput;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"port in use", {"--auth-port", takenPort}, false, "cannot listen on the ports"},
      {"one port for two services",
       {"--update-port", freePort, "--logging-port", freePort},
       false,
       "cannot listen on the ports"},
      {"nobody reads the targets", {}, true, "cannot write the targets to standard output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServicesProcess process(c.arguments, c.closedOutput);
    ASSERT_TRUE(process.started());
    int status = process.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 1);
    std::string errors = process.Errors();
    EXPECT_NE(errors.find(c.message), std::string::npos) << errors;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
  }
}

// A stop signal ends the program wherever in its start-up it arrives: before the signals are
// taken over by default, after that through the clean-up. It never hangs and never leaves the
// temporary folder behind.
TEST(ServicesExecutableTest, StopSignalDuringStartUpLeavesNothingBehind) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    for (int delayMs : {0, 2, 5, 10, 20, 40}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + " after " + std::to_string(delayMs) + " ms");
      ServicesProcess process({});
      ASSERT_TRUE(process.started());
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
      process.Signal(signal);
      int status = process.Wait();
      ASSERT_NE(status, -1) << "still running";
      EXPECT_TRUE((WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
                  (WIFEXITED(status) && WEXITSTATUS(status) == 0))
          << status;
      EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
    }
  }
}

}  // namespace
