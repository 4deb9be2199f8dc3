// orvix.exe as a whole, under the headless UI engine, with a home of its own, against the local
// services: a run that hands over to its installed copy ends gracefully, and a run of an
// installed, current game hands over to the engine library.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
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
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "shell/content_hash.h"
#include "tests/services/local_services.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"
#include "update.pb.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

constexpr auto kPatience = 60s;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::uint64_t ContentHashOf(const fs::path& path) {
  const std::string bytes = ReadFile(path);
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

bool WaitFor(const auto& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

class LauncherRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    services::TestCertificates certificates;
    ASSERT_TRUE(services::MakeTestCertificates("Orvix launcher run CA", &certificates));
    services_.emplace(certificates);
    services_->Update().SetSignInRequired(false);
    ASSERT_TRUE(services_->Start());
    WriteFile(Home() / "ca.pem", certificates.caCertificatePem);
    fs::create_directories(Home() / "tmp");
  }

  void TearDown() override {
    if (services_) services_->Shutdown();
  }

  fs::path Home() const { return home_.path(); }
  fs::path InstallRoot() const { return Home() / "data" / "Orvix"; }
  fs::path EngineRecord() const { return Home() / "engine-record.txt"; }

  // The one update log of the run.
  std::string UpdateLog() const {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(InstallRoot() / "logs", ec))
      return ReadFile(entry.path());
    return {};
  }

  // Runs `program` with a fresh home and the local services; returns its wait status, or
  // nothing when it had to be killed.
  std::optional<int> Run(const fs::path& program, bool headless = true) {
    std::map<std::string, std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::size_t equals = text.find('=');
      if (equals != std::string::npos) env[text.substr(0, equals)] = text.substr(equals + 1);
    }
    env.erase("DISPLAY");
    env.erase("WAYLAND_DISPLAY");
    env.erase("XDG_DOCUMENTS_DIR");
    env["HOME"] = Home();
    env["XDG_DATA_HOME"] = Home() / "data";
    env["XDG_CONFIG_HOME"] = Home() / "config";
    env["TMPDIR"] = Home() / "tmp";
    if (headless) {
      env["ORVIX_UI_HEADLESS"] = "1";
    } else {
      env.erase("ORVIX_UI_HEADLESS");
    }
    env["ORVIX_UPDATE_HOST"] = services_->UpdateServer().Target();
    env["ORVIX_AUTH_HOST"] = services_->AuthServer().Target();
    env["ORVIX_LOGGING_HOST"] = services_->LoggingServer().Target();
    env["ORVIX_ROOT_CERTIFICATE"] = Home() / "ca.pem";
    env["ORVIX_TEST_ENGINE_RECORD"] = EngineRecord();
    env["ORVIX_TEST_RESTART_RECORD"] = Home() / "restart-record.txt";
    std::vector<std::string> texts;
    for (const auto& [name, value] : env) texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& text : texts) envp.push_back(text.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string out = Home() / "stdout.txt";
    const std::string err = Home() / "stderr.txt";
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string path = program.string();
    char* argv[] = {path.data(), nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(spawned);
      return std::nullopt;
    }

    int status = 0;
    const bool ended = WaitFor([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      ADD_FAILURE() << path << " did not end; its output:\n" << Output();
      return std::nullopt;
    }
    return status;
  }

  std::string Output() const {
    return "stdout:\n" + ReadFile(Home() / "stdout.txt") + "stderr:\n" +
           ReadFile(Home() / "stderr.txt");
  }

  test_support::TempDir home_{"orvix-launcher-run"};
  std::optional<services::LocalServices> services_;
};

// Started from the build folder while the installed launcher is current: the run restarts into
// the installed copy, and its own loop ends without play.
TEST_F(LauncherRunTest, RunThatRestartsIntoTheInstalledCopyClosesGracefully) {
  // The installed "launcher" only records that it was started.
  const fs::path installed = InstallRoot() / "bin" / "orvix.exe";
  WriteFile(installed,
            "#!/bin/sh\necho \"restarted with $# arguments\" >> \"$ORVIX_TEST_RESTART_RECORD\"\n");
  fs::permissions(installed, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  GetVersionResponse answer;  // no variants
  answer.set_launcher_hash(ContentHashOf(installed));
  services_->Update().SetResponse(answer);

  const std::optional<int> status = Run(ORVIX_LAUNCHER_EXE);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();

  const fs::path restartRecord = Home() / "restart-record.txt";
  EXPECT_TRUE(WaitFor([&] { return fs::exists(restartRecord); }));
  EXPECT_EQ(ReadFile(restartRecord), "restarted with 0 arguments\n");

  const std::string log = UpdateLog();
  EXPECT_TRUE(log.ends_with("DEBUG: Closing the updater gracefully.\n")) << log;
  EXPECT_FALSE(fs::exists(EngineRecord()));

  // The start-up event, sent before the run ended (the sender was waited for).
  std::optional<proto::logging::LogEvent> launching;
  for (const auto& request : services_->Logging().Requests()) {
    for (const auto& event : request.events()) {
      if (event.has_log_event() && event.log_event().body() == "Launching orvix")
        launching = event.log_event();
    }
  }
  ASSERT_TRUE(launching.has_value()) << Output();
  EXPECT_EQ(launching->level(), 5);
  EXPECT_EQ(launching->projectid(), 4);
  std::map<std::string, std::string> attributes;
  for (const auto& attribute : launching->attributes())
    attributes[attribute.key()] = attribute.string_value();
  EXPECT_EQ(attributes["sentry.message.template"], "Launching orvix");
  EXPECT_THAT(attributes["session"], MatchesRegex("[0-9a-z]{32}"));
}

// Without a display the UI engine cannot start: the run logs it and ends as a closed window does,
// instead of leaving the worker running without a window.
TEST_F(LauncherRunTest, RunWithoutADisplayEndsGracefully) {
  services_->Update().SetResponse(GetVersionResponse());

  const std::optional<int> status = Run(ORVIX_LAUNCHER_EXE, /*headless=*/false);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();
  EXPECT_TRUE(UpdateLog().ends_with(
      "ERROR: Failed to start the UI engine.\nDEBUG: Closing the updater gracefully.\n"))
      << UpdateLog();
}

// Run from the installation whose one variant is installed: the game starts without a click, in
// the launcher's process, through the engine library beside it.
TEST_F(LauncherRunTest, InstalledCurrentGameHandsOverToTheEngineLibrary) {
  const fs::path launcher = InstallRoot() / "bin" / "orvix.exe";
  fs::create_directories(launcher.parent_path());
  fs::copy_file(ORVIX_LAUNCHER_EXE, launcher);
  fs::copy_file(ORVIX_DEMO_ENGINE, InstallRoot() / "bin" / "qv.dll");
  WriteFile(InstallRoot() / "vantorix" / "Data0" / "readme.txt", "Vantorix demo data\n");
  std::string error;
  const std::uint64_t installationHash =
      publish::InstallationHashOfTree(InstallRoot().string(), &error);
  ASSERT_TRUE(error.empty()) << error;

  GetVersionResponse answer;
  BuildVariant* variant = answer.add_build_variants();
  variant->set_name("Vantorix");
  variant->set_version("1.0.0");
  variant->set_manifest_url("https://127.0.0.1:1/manifests/unused.zst");
  variant->set_installation_hash(installationHash);
  variant->set_stable(true);
  answer.set_launcher_hash(ContentHashOf(launcher));
  services_->Update().SetResponse(answer);

  const std::optional<int> status = Run(launcher);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << Output();

  EXPECT_THAT(ReadFile(EngineRecord()), HasSubstr("EntryPoint ran: Vantorix \xE2\x9C\x93\n"))
      << Output();
  const std::string log = UpdateLog();
  EXPECT_TRUE(log.ends_with("DEBUG: Delegating to the entry point.\n")) << log;
}

}  // namespace
