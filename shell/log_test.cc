/*
 * Tests the log against real files in a temporary folder. LogTest replaces the debugger sink with
 * RecordDebugOutput, which collects into g_debugOutput, and StdoutCapture diverts descriptor 1
 * into a file, so a test can compare the three destinations of a line. The log is process-wide
 * state: TearDown closes it, and a test that starts on standard output relies on that.
 */
#include "shell/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/win32/debug.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "shell/error_info.h"
#include "shell/nt_path.h"

namespace {

std::vector<std::pair<bool, std::string>> g_debugOutput;

// Keeps `wide` beside the text, so that tests can tell the UTF-16 prefix call from the narrow text
// call.
void RecordDebugOutput(bool wide, std::string_view text) {
  g_debugOutput.emplace_back(wide, std::string(text));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sends file descriptor 1 into a temporary file until Stop().
class StdoutCapture {
 public:
  explicit StdoutCapture(const std::string& path) : path_(path) {
    // Text buffered before the capture must leave through the old descriptor, or it would show up
    // in the captured file.
    std::fflush(stdout);
    saved_ = dup(1);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutCapture() { Stop(); }

  // Restores descriptor 1 once and returns what was captured. saved_ becomes -1 afterwards, so the
  // destructor's call after an explicit Stop only reads the file again.
  std::string Stop() {
    if (saved_ >= 0) {
      // Flushed while descriptor 1 still points to the file; after the dup2 the rest would go to
      // the real standard output.
      std::fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvix-log-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    g_debugOutput.clear();
    previousSink_ = platform::SetDebugOutputSink(&RecordDebugOutput);
  }

  void TearDown() override {
    // Closes the log before its folder is removed, and also covers a test that an ASSERT ended
    // early with the log still open.
    CloseUpdateLog();
    platform::SetDebugOutputSink(previousSink_);
    std::filesystem::remove_all(dir_);
  }

  // The NT path of a POSIX path below the test's folder.
  NtPath NtPathOf(const std::string& posix) {
    NtPath path;
    ErrorInfo error;
    std::u16string dos = platform::PosixToDosPath(posix);
    EXPECT_TRUE(path.AssignDosPath(dos.c_str(), &error)) << error.method;
    return path;
  }

  // The file names OpenUpdateLog may pick from `from` to `to` (seconds of local time).
  static std::set<std::string> FileNamesBetween(std::time_t from, std::time_t to) {
    std::set<std::string> names;
    // Both ends are included, so a clock that ticks between the two readings still yields the
    // right name: readings of 9 and 10 seconds give two candidates.
    for (std::time_t t = from; t <= to; ++t) {
      std::tm local{};
      localtime_r(&t, &local);
      char name[100];
      UpdateLogFileName(local, name);
      names.insert(name);
    }
    return names;
  }

  std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    return names;
  }

  std::string dir_;
  platform::DebugOutputSink previousSink_ = nullptr;
};

TEST_F(LogTest, FileNameFromLocalTime) {
  std::tm local{};
  local.tm_year = 2025 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 1;
  local.tm_hour = 14;
  local.tm_min = 5;
  local.tm_sec = 9;
  char name[100];
  // 7 characters for "update_", 10 for the date, 1 space, 8 for the time and 4 for ".log" make 30;
  // the terminator is not counted.
  EXPECT_EQ(UpdateLogFileName(local, name), 30u);
  EXPECT_STREQ(name, "update_2025-03-01 14-05-09.log");
}

TEST_F(LogTest, WithoutFileLinesGoToStdoutOnlyAndNothingToTheDebugger) {
  ASSERT_EQ(g_logFile, stdout);
  StdoutCapture capture(dir_ + "/stdout");
  LogError("%s returned error code %d / %s", "NtCreateFile", -1073741790,
           static_cast<const char*>(nullptr));
  // The precision of 3 stops the second argument after "xyz"; the rest of it must not appear.
  LogDebug("Saving to %ls (%.*ls).", u"Z:\\a\\b", 3, u"xyz-not-this");
  LogDebug("plain");
  EXPECT_EQ(capture.Stop(),
            "ERROR: NtCreateFile returned error code -1073741790 / (null)\n"
            "DEBUG: Saving to Z:\\a\\b (xyz).\n"
            "DEBUG: plain\n");
  EXPECT_TRUE(g_debugOutput.empty());
}

TEST_F(LogTest, OpenLogCreatesFoldersAndWritesEveryLineToFileStdoutAndDebugger) {
  std::string logs = dir_ + "/root/deeper/logs";
  NtPath logsPath = NtPathOf(logs);

  // The file is named after the clock inside OpenUpdateLog, so the test brackets the call and
  // accepts the name of either second.
  std::time_t before = std::time(nullptr);
  OpenUpdateLog(logsPath);
  std::time_t after = std::time(nullptr);
  ASSERT_NE(g_logFile, stdout);

  std::vector<std::string> files = FilesIn(logs);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(FileNamesBetween(before, after).count(files[0])) << files[0];

  // Longer than the 512-byte debugger buffer, with a repeating alphabet so that a cut at the wrong
  // place or a shifted copy changes the text.
  std::string longText(600, 'x');
  for (int i = 0; i < 600; ++i) longText[i] = static_cast<char>('a' + i % 26);
  std::string output;
  {
    StdoutCapture capture(dir_ + "/stdout");
    LogError("%s", longText.c_str());
    LogDebug("step %d", 2);
    output = capture.Stop();
  }
  std::string expected = "ERROR: " + longText + "\nDEBUG: step 2\n";
  // Read while the log is still open, so text left in the stream's buffer would be missing here.
  EXPECT_EQ(ReadFile(logs + "/" + files[0]), expected);  // flushed line by line
  EXPECT_EQ(output, expected);

  using Record = std::pair<bool, std::string>;
  // Two records per line, prefix then text. The debugger gets the first 511 of the 600 characters
  // and no newline after the text; the next prefix brings its own in front.
  std::vector<Record> debugExpected = {Record(true, "ERROR: "),
                                       Record(false, longText.substr(0, 511)),
                                       Record(true, "\nDEBUG: "), Record(false, "step 2")};
  EXPECT_EQ(g_debugOutput, debugExpected);

  CloseUpdateLog();
  EXPECT_EQ(g_logFile, stdout);
  EXPECT_EQ(ReadFile(logs + "/" + files[0]), expected);
}

TEST_F(LogTest, ReopeningWithinTheSameSecondAppendsToTheSameFile) {
  std::string logs = dir_ + "/logs";
  std::filesystem::create_directories(logs);
  // Whichever second the opens fall into, their file already exists.
  std::time_t now = std::time(nullptr);
  // Six candidate names, now to now + 5, leave room for the clock to move on before and between
  // the two opens.
  std::set<std::string> names = FileNamesBetween(now, now + 5);
  for (const std::string& name : names) std::ofstream(logs + "/" + name) << "old line\n";

  NtPath logsPath = NtPathOf(logs);
  {
    StdoutCapture capture(dir_ + "/stdout");
    OpenUpdateLog(logsPath);
    EXPECT_NE(g_logFile, stdout);
    LogError("first");
    // The second open closes the first file (held without sharing) before it opens again.
    OpenUpdateLog(logsPath);
    EXPECT_NE(g_logFile, stdout);
    LogError("second");
    CloseUpdateLog();
  }

  std::string written;
  for (const std::string& name : names) {
    std::string content = ReadFile(logs + "/" + name);
    ASSERT_EQ(content.rfind("old line\n", 0), 0u) << name;
    // "old line\n" is 9 characters, so this takes only what the log appended. The set's order
    // follows the time stamps, so the lines join in the order written even if the two opens fell
    // into different seconds.
    written += content.substr(9);
  }
  EXPECT_EQ(written, "ERROR: first\nERROR: second\n");
  // No file was added, so both opens used names that already existed.
  EXPECT_EQ(FilesIn(logs).size(), names.size());
}

TEST_F(LogTest, OpenLogIsHeldWithoutSharingUntilClosed) {
  std::string logs = dir_ + "/logs";
  NtPath logsPath = NtPathOf(logs);
  OpenUpdateLog(logsPath);
  ASSERT_NE(g_logFile, stdout);
  std::vector<std::string> files = FilesIn(logs);
  ASSERT_EQ(files.size(), 1u);
  NtPath filePath = NtPathOf(logs + "/" + files[0]);

  // Opens through NtOpenFile and grants all sharing itself, so a sharing violation can only come
  // from how the log holds the file.
  auto openForReading = [&](HANDLE* handle) {
    UNICODE_STRING name = filePath;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK ioStatus{};
    return NtOpenFile(handle, FILE_READ_DATA | SYNCHRONIZE, &attributes, &ioStatus,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE);
  };
  HANDLE handle = INVALID_HANDLE_VALUE;
  EXPECT_EQ(openForReading(&handle), STATUS_SHARING_VIOLATION);

  CloseUpdateLog();
  EXPECT_EQ(g_logFile, stdout);
  // The same open succeeds after the close, which shows that neither the original handle nor its
  // duplicate is left behind.
  ASSERT_EQ(openForReading(&handle), STATUS_SUCCESS);
  NtClose(handle);
}

TEST_F(LogTest, FailedOpenLeavesTheLogOnStdout) {
  // A regular file in the middle of the path makes it impossible to create the logs folder, so the
  // open has to fail.
  std::ofstream(dir_ + "/file") << "a file where a folder should be";
  NtPath logsPath = NtPathOf(dir_ + "/file/logs");
  StdoutCapture capture(dir_ + "/stdout");
  OpenUpdateLog(logsPath);
  EXPECT_EQ(g_logFile, stdout);
  LogError("still here");
  EXPECT_EQ(capture.Stop(), "ERROR: still here\n");
  EXPECT_TRUE(g_debugOutput.empty());
}

}  // namespace
