#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

using test_support::TempDir;

// A shell script that writes its arguments, one per line, to `record`.
std::string WriteRecorder(const TempDir& dir, const std::string& name, const std::string& record) {
  std::string path = dir.Write(name, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                         record + ".tmp\"\nmv \"" + record + ".tmp\" \"" + record +
                                         "\"\n");
  chmod(path.c_str(), 0755);
  return path;
}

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

BOOL Start(std::u16string commandLine, PROCESS_INFORMATION* info) {
  STARTUPINFOW startup{};
  return CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, info);
}

TEST(CreateProcessW, StartsADosPathWithTheCommandLinesArguments) {
  TempDir dir("orvix-spawn");
  std::string record = dir.path() + "/args";
  std::string script = WriteRecorder(dir, "my tool.exe", record);
  std::u16string line = u"\"" + platform::PosixToDosPath(script) +
                        u"\" -uninstall \"two words\" back\\\\slash \"\"";
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(line, &info)) << GetLastError();
  EXPECT_NE(info.dwProcessId, 0u);
  EXPECT_NE(info.hProcess, nullptr);
  EXPECT_EQ(WaitForFile(record), "-uninstall\ntwo words\nback\\\\slash\n\n");
  CloseHandle(info.hProcess);
}

TEST(CreateProcessW, BareNamesAreSearchedOnPath) {
  TempDir dir("orvix-spawn");
  std::string record = dir.path() + "/args";
  WriteRecorder(dir, "recorder-on-path", record);
  test_support::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");
  PROCESS_INFORMATION info{};
  ASSERT_TRUE(Start(u"recorder-on-path a", &info)) << GetLastError();
  EXPECT_EQ(WaitForFile(record), "a\n");
  CloseHandle(info.hProcess);
}

TEST(CreateProcessW, Failures) {
  TempDir dir("orvix-spawn");
  std::string notExecutable = dir.Write("plain.exe", "no");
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
    SetLastError(0);
    EXPECT_FALSE(Start(c.line, &info));
    EXPECT_EQ(GetLastError(), c.error) << platform::Utf16ToUtf8Lossy(c.line);
  }
  // Anything but the defaults is refused.
  std::u16string line = u"x";
  PROCESS_INFORMATION info{};
  EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                              nullptr, &info));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

}  // namespace
