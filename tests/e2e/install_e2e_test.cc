// The installation around the game, in the real window: the links and the uninstall entry the
// installed launcher makes, uninstallation through the command that entry registers, and the C++
// runtime's installer run before an update.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/heap.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "tests/e2e/desktop.h"
#include "tests/e2e/launcher_run.h"
#include "tests/e2e/launcher_test.h"
#include "tests/support/game_tree.h"
#include "tests/support/pe_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using e2e::FileHolder;
using e2e::kFlowTimeout;
using e2e::LauncherRun;
using test_support::Bytes;

// The page laid out with its footer (the green of the logos): screens without buttons.
constexpr e2e::Look kLaidOut{0x1cd991, 48, 300, true};
// The same with a spinner turning.
constexpr e2e::Look kLaidOutTurning{0x1cd991, 48, 300, false};

constexpr char16_t kUninstallKey[] =
    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix: Kyvern";

// A 1 x 1 icon: the icon directory, one entry, and its 32-bit bitmap with the AND mask.
Bytes TinyIcon() {
  Bytes icon = {0, 0, 1, 0, 1, 0,                  // reserved, type 1 (icon), one image
                1, 1, 0, 0, 1, 0, 32, 0,            // 1 x 1, no palette, 1 plane, 32 bits
                48, 0, 0, 0, 22, 0, 0, 0};          // 48 bytes at offset 22
  const Bytes bitmap = {40, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,  // header size, 1 wide, 2 high
                        1,  0, 32, 0, 0, 0, 0, 0, 8, 0, 0, 0,  // 1 plane, 32 bits, 8 bytes
                        0,  0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                        0x30, 0x80, 0xC0, 0xFF,                // the pixel
                        0,  0, 0,  0};                         // the AND mask row
  icon.insert(icon.end(), bitmap.begin(), bitmap.end());
  return icon;
}

e2e::Game GameWithIcon(std::uint64_t seed) {
  e2e::Game game = e2e::MakeGame(seed);
  game.files["vantorix/game.ico"] = TinyIcon();
  return game;
}

class InstallE2eTest : public e2e::LauncherTest {
 protected:
  void SetUp() override {
    e2e::LauncherTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // This process reads the launcher's registry store as the system would.
    const char* previous = std::getenv("XDG_CONFIG_HOME");
    if (previous != nullptr) savedConfigHome_ = previous;
  }

  void TearDown() override {
    if (savedConfigHome_) {
      setenv("XDG_CONFIG_HOME", savedConfigHome_->c_str(), 1);
    } else {
      unsetenv("XDG_CONFIG_HOME");
    }
    e2e::LauncherTest::TearDown();
  }

  void StartWorldWithDesktop() {
    StartWorld();
    // A desktop folder that does not exist is not the player's desktop.
    fs::create_directories(Desktop());
    setenv("XDG_CONFIG_HOME", run_->ConfigHome().c_str(), 1);
  }

  std::string Programs() const { return run_->DataHome() + "/applications"; }
  std::string Desktop() const { return run_->Home() + "/Desktop"; }

  // The link files that exist, by their place below the Programs folder or the desktop.
  std::vector<std::string> Links() const {
    std::vector<std::string> links;
    for (const char* name : {"Orvix/Orvix.desktop", "Orvix/Vantorix.desktop"}) {
      if (fs::exists(Programs() + "/" + name)) links.push_back(std::string("programs/") + name);
    }
    if (fs::exists(Desktop() + "/Vantorix Kyvern.desktop")) {
      links.push_back("desktop/Vantorix Kyvern.desktop");
    }
    return links;
  }

  // A text value of the uninstall entry, read through the registry; empty when there is none.
  static std::optional<std::u16string> EntryText(const char16_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    DWORD type = 0;
    DWORD size = 0;
    std::optional<std::u16string> text;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_SZ && size % 2 == 0 && size >= 2) {
      std::u16string data(size / 2, u'\0');
      if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                           &size) == ERROR_SUCCESS) {
        data.resize(size / 2 - 1);
        text = data;
      }
    }
    RegCloseKey(key);
    return text;
  }

  static bool EntryExists() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
      return false;
    }
    RegCloseKey(key);
    return true;
  }

  // The registered uninstall command, split as the system splits it, the program as a POSIX path.
  std::vector<std::string> UninstallCommand() const {
    const std::optional<std::u16string> command = EntryText(u"UninstallString");
    if (!command) return {};
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(command->c_str(), &count);
    std::vector<std::string> argv;
    for (int i = 0; arguments != nullptr && i < count; ++i) {
      std::string argument;
      if (i == 0) {
        platform::DosPathToPosix(arguments[i], &argument);
      } else {
        platform::Utf16ToUtf8(arguments[i], &argument);
      }
      argv.push_back(argument);
    }
    if (arguments != nullptr) LocalFree(arguments);
    return argv;
  }

  // Waits until the launchers' own output (an uninstall run keeps no update log) says `line`.
  testing::AssertionResult OutputSays(const std::string& line) {
    return Eventually([&] { return run_->LauncherOutput().find(line) != std::string::npos; },
                      "the launcher never wrote: " + line);
  }

  // Installs the game with the launcher under test, which plays it at once (one variant).
  void InstallAndPlay(const e2e::PublishedGame& published, const std::string& exe) {
    run_->Services().Update().SetResponse(
        Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));
    Launch(exe);
    ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the launcher did not hand over";
  }

  std::optional<std::string> savedConfigHome_;
};

// The first start installs the game: the launcher's own link is made before the game is there
// (no game icon yet, so no game links and no uninstall entry). The next start of the installed
// launcher adds the game's links and the entry. The command the entry registers then uninstalls
// everything from a copy in the temporary folder, and the page says so.
TEST_F(InstallE2eTest, RegisteredUninstallCommandRemovesTheInstallationEntryAndLinks) {
  StartWorldWithDesktop();
  const e2e::Game game = GameWithIcon(21);
  const e2e::PublishedGame published = Publish(game, "live");

  InstallAndPlay(published, ORVIX_LAUNCHER_EXE);
  ExpectInstalled(published, game);
  EXPECT_EQ(Links(), std::vector<std::string>{"programs/Orvix/Orvix.desktop"});
  EXPECT_FALSE(EntryExists());

  InstallAndPlay(published, run_->InstalledLauncher());
  EXPECT_EQ(Links(), (std::vector<std::string>{"programs/Orvix/Orvix.desktop",
                                               "programs/Orvix/Vantorix.desktop",
                                               "desktop/Vantorix Kyvern.desktop"}));
  for (const std::string& link :
       {Programs() + "/Orvix/Orvix.desktop", Programs() + "/Orvix/Vantorix.desktop",
        Desktop() + "/Vantorix Kyvern.desktop"}) {
    const std::string text = e2e::ReadText(link);
    EXPECT_NE(text.find("\nExec=" + run_->InstalledLauncher() + "\n"), std::string::npos)
        << link << ":\n" << text;
    EXPECT_NE(text.find("\nPath=" + run_->Root() + "\n"), std::string::npos) << link;
  }
  EXPECT_EQ(EntryText(u"DisplayName"), u"Vantorix: Kyvern");
  EXPECT_EQ(EntryText(u"InstallLocation"), platform::PosixToDosPath(run_->Root()));

  const std::vector<std::string> command = UninstallCommand();
  ASSERT_EQ(command.size(), 2u);
  EXPECT_EQ(command[0], run_->InstalledLauncher());
  EXPECT_EQ(command[1], "-uninstall");
  Launch(command[0], {command[1]});

  ASSERT_TRUE(OutputSays("Changing Status from 17 to 18."));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "uninstall-complete", kLaidOut);
  // The installed launcher handed over to its copy and ended.
  const std::vector<pid_t> pids = run_->LauncherPids();
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_EQ(LauncherRun::CommandLine(pids[0]).at(0), run_->Tmp() + "/orvix_setup.exe");
  EXPECT_NE(run_->LauncherOutput().find("Changing Status from 17 to 4."), std::string::npos);

  EXPECT_FALSE(fs::exists(run_->Root()));
  EXPECT_FALSE(EntryExists());
  EXPECT_EQ(Links(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(Programs() + "/Orvix"));
  EXPECT_TRUE(run_->UpdateLogs().empty());

  ASSERT_TRUE(Click(window, e2e::kCloseButton));
  EXPECT_TRUE(run_->WaitForNoLauncher(15s));
}

// A game file another process holds open without sharing cannot be deleted: the page shows the
// failure's text, the status is "uninstall failed", and the files deleted before stay deleted.
TEST_F(InstallE2eTest, FileThatCannotBeDeletedFailsTheUninstallation) {
  StartWorldWithDesktop();
  const e2e::Game game = GameWithIcon(22);
  const e2e::PublishedGame published = Publish(game, "live");
  InstallAndPlay(published, ORVIX_LAUNCHER_EXE);
  ExpectInstalled(published, game);

  const std::string held = run_->Root() + "/vantorix/readme.txt";
  FileHolder holder(held);
  ASSERT_EQ(holder.status(), "00000000");
  // Started from outside the installation, the launcher uninstalls without a copy.
  Launch(ORVIX_LAUNCHER_EXE, {"-uninstall"});

  ASSERT_TRUE(OutputSays("Changing Status from 17 to 19."));
  const std::string window = Window();
  ASSERT_FALSE(window.empty());
  Screenshot(window, "uninstall-failed", kLaidOut);
  EXPECT_NE(run_->LauncherOutput().find("invoking setUninstallError with parameter NtOpenFile "
                                        "returned error: "),
            std::string::npos)
      << run_->LauncherOutput();
  EXPECT_TRUE(fs::exists(held));
  EXPECT_EQ(run_->LauncherOutput().find("orvix_setup.exe"), std::string::npos);

  ASSERT_TRUE(Click(window, e2e::kCloseButton));
  EXPECT_TRUE(run_->WaitForNoLauncher(15s));
  EXPECT_TRUE(holder.Release());
}

// The C++ runtime the engine library needs is older than required (build 34432): before the
// update, the launcher downloads the installer from the file server, checks its signature, runs
// it through the runner for Windows programs and, by its exit code, goes on or fails. The runner
// here plays the installer: it records its arguments, puts a newer runtime (34433) in place when
// it "succeeds", and exits with the code the case asks for.
struct InstallerCase {
  const char* name;
  int exitCode;
  const char* signer;  // the signing certificate's name
};

void PrintTo(const InstallerCase& installerCase, std::ostream* out) { *out << installerCase.name; }

class VcRedistE2eTest : public InstallE2eTest,
                        public testing::WithParamInterface<InstallerCase> {
 protected:
  // The world, the old runtime, the installer signed by `signer` under a trusted test authority,
  // and the runner; false (with a skip) when osslsigncode is missing.
  bool PrepareInstaller(const InstallerCase& installerCase) {
    if (!test_support::HaveOsslsigncode()) return false;
    const std::string dir = run_->Dir() + "/vcredist";
    const std::string system = run_->Dir() + "/system";
    fs::create_directories(dir);
    fs::create_directories(system);
    test_support::PeImageOptions runtime;
    runtime.fileVersion = {{14, 40, 34432, 0}};
    test_support::WriteWholeFile(system + "/msvcp140_1.dll",
                                 TextBytes(test_support::MakePeImage(runtime)));
    runtime.fileVersion = {{14, 40, 34433, 0}};
    test_support::WriteWholeFile(dir + "/msvcp140_1.dll",
                                 TextBytes(test_support::MakePeImage(runtime)));

    const test_support::TestCertificate ca =
        test_support::MakeTestCertificateAuthority(dir, "ca", "Orvix Test Code Signing Root");
    const test_support::TestCertificate signer =
        test_support::MakeCodeSigningCertificate(dir, "signer", ca, installerCase.signer);
    test_support::PeImageOptions installer;
    installer.dll = false;
    installer.fileVersion = {{14, 44, 35211, 0}};
    installer.payload = "the installer's own work";
    test_support::WriteWholeFile(dir + "/unsigned.exe",
                                 TextBytes(test_support::MakePeImage(installer)));
    EXPECT_TRUE(signer.ok());
    EXPECT_TRUE(test_support::SignPeFile(dir + "/unsigned.exe", dir + "/vc_redist.x64.exe",
                                         signer.chain, signer.key));
    installerBytes_ = test_support::ReadWholeFile(dir + "/vc_redist.x64.exe");
    const std::string url = run_->Serve("vs/17/release/vc_redist.x64.exe", installerBytes_);

    record_ = dir + "/runner-record.txt";
    const std::string runner = dir + "/runner.sh";
    std::ofstream(runner) << "#!/bin/sh\n"
                          << "printf '%s\\n' \"$@\" > '" << record_ << "'\n"
                          << "sleep 3\n"
                          << (installerCase.exitCode == 0 || installerCase.exitCode == 3010
                                  ? "cp '" + dir + "/msvcp140_1.dll' '" + system + "/'\n"
                                  : std::string())
                          // The full code: an exit status keeps only its low 8 bits.
                          << "echo " << installerCase.exitCode << " > \"$ORVIX_EXIT_CODE_FILE\"\n"
                          << "exit " << installerCase.exitCode % 256 << "\n";
    chmod(runner.c_str(), 0755);

    run_->AddEnvironment("ORVIX_VCREDIST_URL=" + url);
    run_->AddEnvironment("ORVIX_SYSTEM_LIBRARY_FOLDER=" + system);
    run_->AddEnvironment("ORVIX_WINDOWS_RUNNER=" + runner);
    run_->AddEnvironment("ORVIX_CODE_SIGNING_ROOTS=" + ca.certificate);
    return !HasFailure();
  }

  static Bytes TextBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

  std::vector<std::string> RunnerRecord() const {
    std::vector<std::string> lines;
    std::ifstream in(record_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  Bytes installerBytes_;
  std::string record_;
};

TEST_P(VcRedistE2eTest, InstallerRunsBeforeTheUpdate) {
  const InstallerCase& installerCase = GetParam();
  StartWorldWithDesktop();
  if (!PrepareInstaller(installerCase)) {
    if (HasFailure()) return;
    GTEST_SKIP() << "osslsigncode is not installed";
  }
  const e2e::Game game = GameWithIcon(23);
  const e2e::PublishedGame published = Publish(game, "live");
  run_->Services().Update().SetResponse(
      Answer({LauncherRun::Variant("Kyvern", "1.0.0", published)}));
  Launch(ORVIX_LAUNCHER_EXE);

  ASSERT_TRUE(LogSays("installed vcredist build number: 34432"));
  const std::string saved = run_->Tmp() + "/vcredist.exe";
  const bool signedByMicrosoft = std::string(installerCase.signer) == "Microsoft Corporation";
  if (!signedByMicrosoft) {
    // Saved, checked and refused: the runner never sees it.
    ASSERT_TRUE(StatusReached(7));
    const std::string window = Window();
    ASSERT_FALSE(window.empty());
    Screenshot(window, "installer-refused", kLaidOut);
    EXPECT_TRUE(run_->LogHas(
        "Update failed, attemptedAction: 6, cannotProceedReason: 10, failedMethod: "
        "WinVerifyTrust, errorCode: 2148204815"));
    EXPECT_FALSE(fs::exists(record_));
    EXPECT_TRUE(test_support::ReadWholeFile(saved) == installerBytes_);
    return;
  }

  ASSERT_TRUE(StatusReached(15));
  {
    const std::string window = Window();
    ASSERT_FALSE(window.empty());
    Screenshot(window, "installing-runtime", kLaidOutTurning);
  }
  EXPECT_TRUE(test_support::ReadWholeFile(saved) == installerBytes_);
  EXPECT_TRUE(e2e::WaitUntil([&] { return RunnerRecord().size() == 3; }, 15s));
  EXPECT_EQ(RunnerRecord(), (std::vector<std::string>{saved, "/install", "/norestart"}));

  if (installerCase.exitCode != 0 && installerCase.exitCode != 3010) {
    ASSERT_TRUE(StatusReached(7));
    const std::string window = Window();
    ASSERT_FALSE(window.empty());
    Screenshot(window, "installer-failed", kLaidOut);
    EXPECT_TRUE(run_->LogHas("exited with a non-successful error code " +
                             std::to_string(installerCase.exitCode) + "."));
    EXPECT_TRUE(run_->LogHas(
        "Update failed, attemptedAction: 6, cannotProceedReason: 13, failedMethod: "
        "_onVcRedistDownloadComplete, errorCode: " + std::to_string(installerCase.exitCode)));
    EXPECT_FALSE(fs::exists(run_->Root() + "/vantorix/readme.txt"));
    return;
  }

  // The runtime is in place now: the update goes on and the game starts.
  ASSERT_TRUE(run_->WaitForNoLauncher(kFlowTimeout)) << "the launcher did not hand over";
  EXPECT_TRUE(run_->LogHas(installerCase.exitCode == 0
                               ? "VcRedist installation was successful.\n"
                               : "VcRedist installation was successful but restart is "
                                 "recommended."));
  EXPECT_TRUE(run_->LogHas("installed vcredist build number: 34433"));
  const std::vector<e2e::StatusChange> changes = run_->StatusChanges();
  EXPECT_NE(std::find(changes.begin(), changes.end(), e2e::StatusChange{14, 15}), changes.end());
  ExpectInstalled(published, game);
  ExpectPlayed();
}

INSTANTIATE_TEST_SUITE_P(
    ExitCodesAndSigners, VcRedistE2eTest,
    testing::Values(InstallerCase{"Succeeds", 0, "Microsoft Corporation"},
                    InstallerCase{"SucceedsAskingForARestart", 3010, "Microsoft Corporation"},
                    InstallerCase{"AnotherVersionInstalled", 1638, "Microsoft Corporation"},
                    InstallerCase{"SignedBySomeoneElse", 0, "Another Signer"}),
    [](const testing::TestParamInfo<InstallerCase>& param) { return param.param.name; });

}  // namespace
