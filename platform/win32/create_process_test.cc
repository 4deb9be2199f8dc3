/*
 * Starts real processes through CreateProcessW and checks what they received, how they ended, and
 * which error is left when none starts. Apart from one sleep process, the children are shell
 * scripts that record their arguments or environment in a file inside a temporary folder. The
 * plain tests poll for that file, while the RunnerTest fixture waits on the process handle first
 * and then reads it. The fixture's runner script is steered by environment variables, which must
 * be set before the start so that the child inherits them. The Windows images hold little more
 * than their signatures, as the runner script records their path and never executes them.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

using test_support::ScopedEnv;
using test_support::TempDir;

// A shell script that writes its arguments, one per line, to `record`.
std::string WriteRecorder(const TempDir& dir, const std::string& name, const std::string& record) {
  // The record is written under a temporary name and then renamed, because WaitForFile takes the
  // file's existence as the sign that it is complete. Without the mv it could read a half-written
  // record.
  std::string path = dir.Write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                         record + ".tmp\"\nmv \"" + record + ".tmp\" \"" + record +
                                         "\"\n");
  // Without execute permission the start would fail with ERROR_ACCESS_DENIED, as the Failures test
  // shows.
  chmod(path.c_str(), 0755);
  return path;
}

// Polls 500 times at 10 ms, so about five seconds at the least before giving up. The fallback text
// matches no expected record, and a timeout therefore shows up as a failed comparison.
std::string WaitForFile(const std::string& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      return text.str();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(no record)";
}

// The line is taken by value because CreateProcessW wants a writable buffer; data() gives one that
// is terminated and lives through the call.
BOOL Start(std::u16string commandLine, PROCESS_INFORMATION* info) {
  STARTUPINFOW startup{};
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, info);
}

TEST(CreateProcessW, StartsADosPathWithTheCommandLinesArguments) {
  TempDir dir("orvix-spawn");
  std::string record = dir.path() + "/args";
  // The blank in the name requires the quotes around the path. The content is a script despite the
  // ending .exe, so it must start directly and not through a runner.
  std::string script = WriteRecorder(dir, "my tool.exe", record);
  std::u16string line = u"\"" + platform::PosixToDosPath(script) +
                        u"\" -uninstall \"two words\" back\\\\slash \"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(line, &info)) << GetLastError();
  EXPECT_NE(info.dwProcessId, 0u);
  EXPECT_NE(info.hProcess, nullptr);
  // The two backslashes arrive unchanged since no quote follows them, and the empty last argument
  // shows as the blank line at the end.
  EXPECT_EQ(WaitForFile(record), "-uninstall\ntwo words\nback\\\\slash\n\n");
  CloseHandle(info.hProcess);
}

// A variable the process set for itself only is left out of its children's environment until it
// is changed; one the environment already had is kept and passed on.
TEST(CreateProcessW, AVariableSetForThisProcessOnlyIsNotInherited) {
  TempDir dir("orvix-spawn");
  const std::string record = dir.path() + "/seen";
  // The form ${NAME-unset} prints "unset" only when the variable is absent, so an empty value
  // would be told apart.
  const std::string script = dir.Write(
      "probe.exe", "#!/bin/sh\nprintf '%s' \"${ORVIX_TEST_OWN-unset}|${ORVIX_TEST_USERS-unset}\" > \"" +
                       record + ".tmp\"\nmv \"" + record + ".tmp\" \"" + record + "\"\n");
  chmod(script.c_str(), 0755);
  auto seenByAChild = [&] {
    // The previous child's record has to go, or WaitForFile would return it at once.
    std::remove(record.c_str());
    PROCESS_INFORMATION info{};
    EXPECT_TRUE(Start(u"\"" + platform::PosixToDosPath(script) + u"\"", &info)) << GetLastError();
    CloseHandle(info.hProcess);
    return WaitForFile(record);
  };
  auto inChildEnvironment = [](const std::string& entry) {
    const std::vector<std::string> environment = platform::ChildEnvironment();
    return std::find(environment.begin(), environment.end(), entry) != environment.end();
  };

  // One variable starts absent and the other present, the two situations that
  // SetProcessOnlyVariable must distinguish.
  ScopedEnv own("ORVIX_TEST_OWN", std::nullopt);
  ScopedEnv users("ORVIX_TEST_USERS", "0");
  // The result is true only for the call that sets the variable. The second call meets a value
  // from the environment and the third the value of the first call; both leave it alone, as the
  // getenv checks confirm.
  EXPECT_TRUE(platform::SetProcessOnlyVariable("ORVIX_TEST_OWN", "1"));
  EXPECT_FALSE(platform::SetProcessOnlyVariable("ORVIX_TEST_USERS", "1"));
  EXPECT_FALSE(platform::SetProcessOnlyVariable("ORVIX_TEST_OWN", "2"));
  EXPECT_STREQ(std::getenv("ORVIX_TEST_OWN"), "1");
  EXPECT_STREQ(std::getenv("ORVIX_TEST_USERS"), "0");
  EXPECT_EQ(platform::ProcessOnlyVariables(), std::vector<std::string>{"ORVIX_TEST_OWN"});
  EXPECT_FALSE(inChildEnvironment("ORVIX_TEST_OWN=1"));
  EXPECT_TRUE(inChildEnvironment("ORVIX_TEST_USERS=0"));
  EXPECT_EQ(seenByAChild(), "unset|0");

  // A plain setenv with a new value is enough to end the process-only state; no platform function
  // is told about it.
  setenv("ORVIX_TEST_OWN", "3", 1);
  EXPECT_TRUE(platform::ProcessOnlyVariables().empty());
  EXPECT_TRUE(inChildEnvironment("ORVIX_TEST_OWN=3"));
  EXPECT_EQ(seenByAChild(), "3|0");
}

// A child starts with no signal blocked, though the thread that starts it blocks SIGPIPE.
TEST(CreateProcessW, ChildrenStartWithNoSignalBlocked) {
  PROCESS_INFORMATION info{};
  // Signal masks belong to a thread and are inherited through fork and exec. A separate thread
  // blocks SIGPIPE, so the test's own thread keeps its mask, and the join makes info ready to
  // read.
  std::thread starter([&] {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    EXPECT_TRUE(Start(u"\"" + platform::PosixToDosPath("/bin/sleep") + u"\" 30", &info))
        << GetLastError();
  });
  starter.join();
  ASSERT_NE(info.dwProcessId, 0u);
  std::string blocked = "(not found)";
  // The child has run exec once its name is sleep's.
  for (int i = 0; i < 500; ++i) {
    // The file is opened afresh on each round, as its content is a snapshot. Until exec has
    // happened, the name and the mask may still be those from before the program was loaded.
    std::ifstream status("/proc/" + std::to_string(info.dwProcessId) + "/status");
    std::string line;
    std::string name;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line;
      if (line.rfind("SigBlk:", 0) == 0) blocked = line;
    }
    if (name == "Name:\tsleep") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The mask is hexadecimal with one bit for each signal. An inherited SIGPIPE, number 13, would
  // show as 0000000000001000.
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  // The child would otherwise sleep on for up to 30 seconds after the test.
  TerminateProcess(info.hProcess, 1);
  CloseHandle(info.hProcess);
}

TEST(CreateProcessW, BareNamesAreSearchedOnPath) {
  TempDir dir("orvix-spawn");
  std::string record = dir.path() + "/args";
  WriteRecorder(dir, "recorder-on-path", record);
  // The usual folders stay on PATH because the recorder script itself needs mv.
  test_support::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(u"recorder-on-path a", &info)) << GetLastError();
  EXPECT_EQ(WaitForFile(record), "a\n");
  CloseHandle(info.hProcess);
}

TEST(CreateProcessW, Failures) {
  TempDir dir("orvix-spawn");
  std::string notExecutable = dir.Write("plain.exe", "no");
  // The cases fail at different stages: the missing path when it is spawned, the bare name in the
  // search, the plain file for want of execute permission, and the C: path already in the
  // conversion to a POSIX path.
  struct Case {
    std::u16string line;
    DWORD error;
  } cases[] = {
      {u"\"Z:\\no\\such\\program.exe\" x", ERROR_FILE_NOT_FOUND},
      {u"no-such-program-anywhere", ERROR_FILE_NOT_FOUND},
      {u"\"" + platform::PosixToDosPath(notExecutable) + u"\"", ERROR_ACCESS_DENIED},
      {u"\"C:\\Windows\\notepad.exe\"", ERROR_PATH_NOT_FOUND},
  };
  for (const Case& c : cases) {
    PROCESS_INFORMATION info{};
    // Clears the code of the previous case, so that a failure which sets none is noticed.
    SetLastError(0);
    EXPECT_FALSE(Start(c.line, &info));
    EXPECT_EQ(GetLastError(), c.error) << platform::Utf16ToUtf8Lossy(c.line);
  }
  // Anything but the defaults is refused.
  std::u16string line = u"x";
  PROCESS_INFORMATION info{};
  // TRUE for inheritHandles is the only refused value here; the null startup information would be
  // accepted.
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Windows programs

// The least a Windows program needs to be recognised: "MZ", the header's pointer at 0x3C to
// "PE\0\0". Written without execute permission, as Windows needs none.
std::string WriteWindowsImage(const std::string& path) {
  std::string image(0x80, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  // 0x40 is the first offset after the 64-byte header. Only the low byte is set, as the other
  // three of the pointer are already zero.
  image[0x3C] = 0x40;
  // The length is given because a string built from the bare literal would end at its first zero
  // and lose half of the signature.
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  std::ofstream(path, std::ios::binary) << image;
  return path;
}

// Does not wait, so callers must first have waited for the process. "(missing)" keeps an absent
// record apart from an empty one.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "(missing)";
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Counts the direct entries only. The tests use it to see that no exit code file is left in the
// temporary folder.
std::size_t CountFiles(const std::string& folder) {
  return static_cast<std::size_t>(
      std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// A runner for Windows programs that records its arguments, writes PROBE_CODE_TEXT (when set) to
// the file the layer names for the full exit code and exits with PROBE_STATUS.
class RunnerTest : public ::testing::Test {
 protected:
  // The folders must exist before the image is written and before a start uses TMPDIR. The blank
  // in the folder's name makes each test also check that the paths of runner and image survive in
  // one piece. The runner is not yet chosen here; each test sets it.
  void SetUp() override {
    folder_ = dir_.path() + "/with blank";
    fs::create_directory(folder_);
    fs::create_directory(temp_);
    runner_ = WriteRunner("with blank/runner");
    image_ = WriteWindowsImage(folder_ + "/vcredist.exe");
  }

  std::string WriteRunner(const std::string& name) {
    // ${PROBE_CODE_TEXT+set} is non-empty even for a variable set to nothing. An empty text thus
    // produces an empty exit code file, while an unset variable writes none.
    std::string path = dir_.Write(
        name,
        "#!/bin/sh\n"
        "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$PROBE_RECORD\"\n"
        "if [ -n \"${PROBE_CODE_TEXT+set}\" ]; then\n"
        "  printf '%s' \"$PROBE_CODE_TEXT\" > \"$ORVIX_EXIT_CODE_FILE\"\n"
        "fi\n"
        "exit \"${PROBE_STATUS:-0}\"\n");
    chmod(path.c_str(), 0755);
    return path;
  }

  // Starts `commandLine`, waits for it and returns its exit code (nullopt when it did not start).
  std::optional<DWORD> Run(std::u16string commandLine) {
    PROCESS_INFORMATION info{};
    if (!Start(std::move(commandLine), &info)) return std::nullopt;
    EXPECT_EQ(WaitForSingleObject(info.hProcess, INFINITE), WAIT_OBJECT_0);
    // A value that no test expects, so a call that succeeds without filling in the code is
    // noticed.
    DWORD code = 0xDEADBEEF;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code)) << GetLastError();
    EXPECT_TRUE(CloseHandle(info.hProcess));
    return code;
  }

  // Plain quotes are enough, because the program name at the start of a line knows no backslash
  // escapes.
  std::u16string Quoted(const std::string& path) {
    return u"\"" + platform::PosixToDosPath(path) + u"\"";
  }

  // The order of these members matters: they are initialised from top to bottom, and temp_,
  // record_ and the environment settings below are built from the ones above. Destruction runs in
  // reverse, so the settings go before the folder does.
  TempDir dir_{"orvix-runner"};
  std::string temp_ = dir_.path() + "/temp";
  std::string record_ = dir_.path() + "/record";
  std::string folder_, runner_, image_;
  // Keeps a runner configured on the machine from influencing the tests.
  ScopedEnv runnerSetting_{"ORVIX_WINDOWS_RUNNER", std::nullopt};
  ScopedEnv tmpdir_{"TMPDIR", temp_};
  ScopedEnv recordPath_{"PROBE_RECORD", record_};
};

// The installer's outcomes reach the caller in full, although Linux passes only 8 bits of an
// exit status; the runner is handed the image's path and the arguments as they were.
TEST_F(RunnerTest, ExitCodesOfWindowsProgramsArriveInFull) {
  ScopedEnv runner("ORVIX_WINDOWS_RUNNER", runner_);
  struct Case {
    DWORD code;
    std::u16string arguments;
    std::string recorded;  // after the image's path
  } cases[] = {
      {0, u" /install /norestart", "/install\n/norestart\n"},
      {ERROR_SUCCESS_REBOOT_REQUIRED, u" /install /norestart", "/install\n/norestart\n"},
      {ERROR_PRODUCT_VERSION, u" /install /norestart", "/install\n/norestart\n"},
      {0xC0000005, u"", ""},
      {7, u" \"two words\" \"\" a\\\"b", "two words\n\na\"b\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    ScopedEnv text("PROBE_CODE_TEXT", std::to_string(c.code));
    // The status holds just the low 8 bits, as Linux would pass them: 3010 becomes 194 and
    // 0xC0000005 becomes 5. A caller that got the status instead of the file's number would fail
    // the comparison.
    ScopedEnv status("PROBE_STATUS", std::to_string(c.code & 0xFF));
    std::remove(record_.c_str());
    EXPECT_EQ(Run(Quoted(image_) + c.arguments), c.code) << GetLastError();
    // The first line is the image's POSIX path, although the command line named it as a DOS path.
    EXPECT_EQ(ReadFile(record_), image_ + "\n" + c.recorded);
    EXPECT_EQ(CountFiles(temp_), 0u) << "the exit code's file is removed";
  }
}

// What the runner leaves in the exit code's file decides over its own status only when it is a
// 32-bit number.
TEST_F(RunnerTest, TheRunnersOwnStatusCountsWithoutAFullCode) {
  ScopedEnv runner("ORVIX_WINDOWS_RUNNER", runner_);
  // Blanks and line ends around the number are accepted. Signed and unsigned spellings both count:
  // -1073741819 is 0xC0000005. 4294967296 and -2147483649 lie just outside 32 bits and fall back
  // to the status, here 9.
  struct Case {
    std::optional<std::string> text;
    int status;
    DWORD code;
  } cases[] = {
      {std::nullopt, 194, 194},
      {"", 3, 3},
      {"3010\n", 194, 3010},
      {"  1638 \r\n", 102, 1638},
      {"-1073741819", 5, 0xC0000005},
      {"4294967295", 255, 0xFFFFFFFF},
      {"4294967296", 9, 9},
      {"-2147483649", 9, 9},
      {"12abc", 9, 9},
      {"0x10", 9, 9},
      {"-", 9, 9},
      {"1 2", 9, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(not written)"));
    ScopedEnv text("PROBE_CODE_TEXT", c.text);
    ScopedEnv status("PROBE_STATUS", std::to_string(c.status));
    EXPECT_EQ(Run(Quoted(image_)), c.code) << GetLastError();
    EXPECT_EQ(CountFiles(temp_), 0u);
  }
}

TEST_F(RunnerTest, WithoutASettingWineOnThePathIsTheRunner) {
  fs::create_directory(dir_.path() + "/bin");
  WriteRunner("bin/wine");
  // The folder with the script named wine comes first, so it wins over one installed in the usual
  // folders.
  ScopedEnv path("PATH", dir_.path() + "/bin:/usr/bin:/bin");
  // PROBE_STATUS is not set, so the script exits with 0 and 3010 can only come from the file.
  ScopedEnv text("PROBE_CODE_TEXT", "3010");
  EXPECT_EQ(Run(Quoted(image_) + u" /install"), 3010u) << GetLastError();
  EXPECT_EQ(ReadFile(record_), image_ + "\n/install\n");
}

TEST_F(RunnerTest, WindowsProgramsWithoutAUsableRunnerAreBadFormat) {
  std::string notExecutable = dir_.Write("plain-runner", "#!/bin/sh\nexit 0\n");
  // An absent runner and one that fails to start must look the same to the caller.
  struct Case {
    const char* what;
    std::optional<std::string> runner;
  } cases[] = {
      {"no runner set, none on PATH", std::nullopt},
      {"runner missing", dir_.path() + "/no-such-runner"},
      {"runner not executable", notExecutable},
  };
  ScopedEnv path("PATH", dir_.path() + "/with blank");  // no wine here
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedEnv runner("ORVIX_WINDOWS_RUNNER", c.runner);
    PROCESS_INFORMATION info{};
    SetLastError(0);
    EXPECT_FALSE(Start(Quoted(image_) + u" /install", &info));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    EXPECT_EQ(info.hProcess, nullptr);
    // A start that fails must not leave an exit code file behind either.
    EXPECT_EQ(CountFiles(temp_), 0u);
  }
}

// Files that start like a Windows program but are not one never reach the runner; Linux cannot
// run them either.
TEST_F(RunnerTest, OnlyImagesWithAPeSignatureGoToTheRunner) {
  ScopedEnv runner("ORVIX_WINDOWS_RUNNER", runner_);
  // The signature always goes to 0x40, whatever the pointer says. A pointer of 0xF0 therefore
  // leads beyond the 0x80 bytes of the file.
  auto withPointer = [](std::uint8_t pointer, const std::string& at) {
    std::string bytes(0x80, '\0');
    bytes[0] = 'M';
    bytes[1] = 'Z';
    bytes[0x3C] = static_cast<char>(pointer);
    bytes.replace(0x40, at.size(), at);
    return bytes;
  };
  // Each case breaks one condition of IsWindowsImage. The cut header, for example, has 0x3E or 62
  // bytes, two short of the 64 that are read.
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"only MZ", "MZ"},
      {"header cut short", withPointer(0x40, "").substr(0, 0x3E)},
      {"another signature", withPointer(0x40, std::string("NE\0\0", 4))},
      {"signature without its zeros", withPointer(0x40, "PEPE")},
      {"pointer past the end", withPointer(0xF0, std::string("PE\0\0", 4))},
      {"pe without MZ", "ZM" + withPointer(0x40, std::string("PE\0\0", 4)).substr(2)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string file = dir_.Write("not-an-image.exe", c.content);
    // With execute permission granted, the start fails because of the content and not with
    // ERROR_ACCESS_DENIED.
    chmod(file.c_str(), 0755);
    std::remove(record_.c_str());
    PROCESS_INFORMATION info{};
    SetLastError(0);
    EXPECT_FALSE(Start(Quoted(file), &info));
    EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
    // The error code alone proves little, since an unusable runner gives the same one. The absent
    // record shows that the runner was not involved.
    EXPECT_EQ(ReadFile(record_), "(missing)") << "the runner was started";
  }
}

// Linux programs never get the runner's exit code file.
TEST_F(RunnerTest, OtherProgramsStartAsTheyAre) {
  // A working runner is configured on purpose, to show that a script is not handed to it in spite
  // of its .exe name.
  ScopedEnv runner("ORVIX_WINDOWS_RUNNER", runner_);
  std::string program = dir_.Write(
      "tool.exe",
      "#!/bin/sh\nprintf '%s|%s' \"$1\" \"${ORVIX_EXIT_CODE_FILE-unset}\" > \"$PROBE_RECORD\"\n"
      "exit 4\n");
  chmod(program.c_str(), 0755);
  // The 4 is the script's own exit status, passed on with no exit code file involved.
  EXPECT_EQ(Run(Quoted(program) + u" -uninstall"), 4u);
  EXPECT_EQ(ReadFile(record_), "-uninstall|unset");
}

}  // namespace
