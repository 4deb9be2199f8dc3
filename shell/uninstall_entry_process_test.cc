// The uninstall command of the entry, split and started as the system's list of programs does,
// runs the launcher with "-uninstall" also from folders with blanks. It starts a program named
// "orvix.exe", so it runs apart from the tests that end every "orvix.exe".
#include "shell/uninstall_entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/registry.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

using test_support::ScopedEnv;
using test_support::TempDir;

std::u16string ReadUninstallString() {
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER,
                    u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Vantorix: Kyvern", 0,
                    KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return u"(no key)";
  }
  std::u16string text(1024, u'\0');
  DWORD size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
  LSTATUS status = RegQueryValueExW(key, u"UninstallString", nullptr, nullptr,
                                    reinterpret_cast<BYTE*>(text.data()), &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS || size < sizeof(WCHAR)) return u"(no value)";
  text.resize(size / sizeof(WCHAR) - 1);  // without the terminating zero
  return text;
}

std::vector<std::u16string> Split(const std::u16string& commandLine) {
  int count = 0;
  LPWSTR* arguments = CommandLineToArgvW(commandLine.c_str(), &count);
  std::vector<std::u16string> list;
  if (arguments == nullptr) return list;
  for (int i = 0; i < count; ++i) list.emplace_back(arguments[i]);
  LocalFree(arguments);
  return list;
}

std::string ReadWhenThere(const std::string& path) {
  std::string content = "(no record)";
  test_support::Eventually([&] {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream text;
    text << in.rdbuf();
    content = text.str();
    return true;
  });
  return content;
}

TEST(UninstallEntryCommand, StartsTheLauncherWithUninstallFromFoldersWithBlanks) {
  const char* folders[] = {
      "Orvix Games/Vantorix Kyvern",
      "two  blanks/and (brackets)",
      "trailing blank /x",
  };
  for (const char* folder : folders) {
    SCOPED_TRACE(folder);
    TempDir dir("orvix-uninstall-command");
    ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/config");
    const std::string install = dir.path() + "/" + folder;
    std::filesystem::create_directories(install);
    // The launcher's stand-in writes its arguments, one a line, and then renames the record into
    // place, so the record is read only once complete.
    const std::string record = dir.path() + "/arguments";
    const std::string launcher = install + "/orvix.exe";
    std::ofstream(launcher) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                            << record << ".tmp\"\nmv \"" << record << ".tmp\" \"" << record
                            << "\"\n";
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);

    const std::u16string executable = platform::PosixToDosPath(launcher);
    ASSERT_TRUE(WriteUninstallEntry(executable.c_str(), platform::PosixToDosPath(install).c_str(),
                                    (executable + u",0").c_str(), 4096));
    std::u16string command = ReadUninstallString();
    EXPECT_EQ(Split(command), (std::vector<std::u16string>{executable, u"-uninstall"}));

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info))
        << GetLastError();
    EXPECT_EQ(ReadWhenThere(record), "-uninstall\n");
    CloseHandle(info.hProcess);
  }
}

}  // namespace
