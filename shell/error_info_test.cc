/*
 * Checks the error record against the message tables of the running system, not against fixed
 * wording, since that wording belongs to the tables. Expected texts come from a direct
 * FormatMessageA call, from a second record or from strerror, and caption handling is also tried
 * with handmade messages passed through SetText. The last test refills records many times and
 * compares the heap's use before and after.
 */
#include "shell/error_info.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"

namespace {

// The raw text of the NTSTATUS message table, as FormatMessageA gives it.
std::string RawNtStatusText(NTSTATUS status) {
  char* text = nullptr;
  // Uses the same flags, module and language as SetNtStatus, so both see the same table entry. The
  // closing line break is left on, which lets the test check that the record removes it.
  DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                    FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE,
                                LoadLibraryW(u"NTDLL.DLL"), static_cast<DWORD>(status),
                                LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string result = length ? std::string(text, length) : std::string();
  if (text) LocalFree(text);
  return result;
}

TEST(ErrorInfo, NtStatusCaptionIsKeptInMessageAndSkippedByMessageText) {
  // Any status whose table text is "{Caption}\r\nBody\r\n".
  NTSTATUS captioned = 0;
  std::string raw;
  // Which of these statuses carries a caption depends on the table, so the first suitable one is
  // picked at run time. If none fits, `captioned` stays 0 and the assertion below stops the test.
  for (NTSTATUS status : {STATUS_SHARING_VIOLATION, STATUS_DISK_FULL, STATUS_ACCESS_DENIED,
                          STATUS_OBJECT_NAME_NOT_FOUND, STATUS_CANNOT_DELETE, STATUS_NO_MEMORY}) {
    raw = RawNtStatusText(status);
    if (!raw.empty() && raw[0] == '{' && raw.find("}\r\n") != std::string::npos) {
      captioned = status;
      break;
    }
  }
  ASSERT_NE(captioned, 0) << "the NTSTATUS table has no captioned text among the candidates";
  ASSERT_GE(raw.size(), 2u);
  ASSERT_EQ(raw.substr(raw.size() - 2), "\r\n");

  ErrorInfo error;
  error.SetNtStatus("NtCreateFile", captioned);
  EXPECT_STREQ(error.method, "NtCreateFile");
  EXPECT_EQ(error.code, captioned);
  ASSERT_NE(error.message, nullptr);
  std::string expectedMessage = raw.substr(0, raw.size() - 2);
  EXPECT_EQ(std::string(error.message), expectedMessage);
  // The 3 steps over "}\r\n", leaving what follows the caption line.
  std::string body = expectedMessage.substr(expectedMessage.find("}\r\n") + 3);
  EXPECT_FALSE(body.empty());
  EXPECT_EQ(std::string(error.MessageText()), body);
}

TEST(ErrorInfo, Win32TextIsTrimmedAndUnknownCodeHasNoText) {
  ErrorInfo error;
  error.SetWin32Error("CreateDirectoryW", ERROR_PATH_NOT_FOUND);
  EXPECT_STREQ(error.method, "CreateDirectoryW");
  EXPECT_EQ(error.code, 3);
  ASSERT_NE(error.message, nullptr);
  std::size_t length = std::strlen(error.message);
  ASSERT_GT(length, 0u);
  EXPECT_NE(error.message[length - 1], '\n');
  EXPECT_NE(error.message[length - 1], '\r');
  // Compares addresses, not contents: without a caption MessageText returns the message pointer
  // itself.
  EXPECT_EQ(error.MessageText(), error.message);

  // An HRESULT keeps its bits in the signed code.
  error.SetWin32Error("SHGetKnownFolderPath", static_cast<std::uint32_t>(E_FAIL));
  EXPECT_EQ(error.code, E_FAIL);

  // The record still holds an earlier message at this point, so a code without a text must also
  // clear what was there.
  error.SetWin32Error("Nothing", 0x0ABCDEF1u);
  EXPECT_STREQ(error.method, "Nothing");
  EXPECT_EQ(error.code, 0x0ABCDEF1);
  EXPECT_EQ(error.message, nullptr);
  EXPECT_EQ(error.MessageText(), nullptr);

  error.SetNtStatus("NtNothing", static_cast<NTSTATUS>(0xC0FFEE01u));
  EXPECT_EQ(error.message, nullptr);
}

TEST(ErrorInfo, FromLastErrorTakesTheThreadsLastError) {
  // The constructor reads this value, so nothing that could change the thread's last error may
  // come between the two lines.
  SetLastError(ERROR_SHARING_VIOLATION);
  ErrorInfo error("CreateFileW");
  EXPECT_STREQ(error.method, "CreateFileW");
  EXPECT_EQ(error.code, 32);

  ErrorInfo expected;
  expected.SetWin32Error("CreateFileW", ERROR_SHARING_VIOLATION);
  ASSERT_NE(expected.message, nullptr);
  ASSERT_NE(error.message, nullptr);
  EXPECT_STREQ(error.message, expected.message);
}

TEST(ErrorInfo, MessageTextSkipsOnlyALeadingCaption) {
  struct Case {
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"{Caption}\r\nBody", "Body"},
      {"{Caption}\nBody", "Body"},
      {"{Caption}Body", "Body"},
      {"{Caption}\r\r\nBody", "\r\nBody"},  // one "\r", then "\n" only if it follows
      {"{Caption}\n\nBody", "\nBody"},
      {"{Caption}", ""},
      {"{No closing brace\r\nBody", "{No closing brace\r\nBody"},
      {" {Caption}\r\nBody", " {Caption}\r\nBody"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ErrorInfo error;
    error.SetText("Step", 7, c.message);
    // Holds for the empty message too: SetText copies its terminator, so the result is an empty
    // text and not null.
    ASSERT_NE(error.message, nullptr);
    EXPECT_EQ(std::string(error.MessageText()), c.text) << "message: " << c.message;
  }
}

TEST(ErrorInfo, SetTextCopiesAndResetEmpties) {
  char text[] = "_malloca returned nullptr.";
  ErrorInfo error;
  error.SetText("_malloca", 0, text);
  // Changing the caller's buffer afterwards shows that the record kept a copy and not the pointer.
  text[0] = 'X';
  EXPECT_STREQ(error.method, "_malloca");
  EXPECT_EQ(error.code, 0);
  EXPECT_STREQ(error.message, "_malloca returned nullptr.");

  // The record's own text may be passed back in.
  error.SetText("Again", 2, error.message + 9);
  EXPECT_STREQ(error.method, "Again");
  EXPECT_STREQ(error.message, "returned nullptr.");

  error.Reset();
  EXPECT_EQ(error.method, nullptr);
  EXPECT_EQ(error.code, 0);
  EXPECT_EQ(error.message, nullptr);
  error.Reset();  // an empty record resets again
  EXPECT_EQ(error.message, nullptr);
}

TEST(ErrorInfo, MallocFailureText) {
  ErrorInfo error;
  // Gives the record a message that SetMallocFailure has to replace.
  error.SetWin32Error("Previous", ERROR_ACCESS_DENIED);
  error.SetMallocFailure(123456, ENOMEM);
  EXPECT_STREQ(error.method, "malloc");
  EXPECT_EQ(error.code, ENOMEM);
  ASSERT_NE(error.message, nullptr);
  EXPECT_EQ(std::string(error.message),
            std::string("malloc() failed to allocated 123456 bytes and returned ") +
                std::strerror(ENOMEM));
}

TEST(ErrorInfo, FillersInSequenceLeakNothing) {
  // Runs six fillers on one record, so that each message but the last is replaced by the following
  // filler.
  auto fillAll = [](ErrorInfo& error) {
    error.SetWin32Error("A", ERROR_FILE_NOT_FOUND);
    error.SetNtStatus("B", STATUS_SHARING_VIOLATION);
    error.SetText("C", 1, "some text that is long enough to be noticed when it leaks");
    error.SetMallocFailure(64, ENOMEM);
    // Set directly before FromLastError, as the fillers above make calls that may change the last
    // error.
    SetLastError(ERROR_ACCESS_DENIED);
    error.FromLastError("D");
    error.SetWin32Error("E", ERROR_DISK_FULL);
  };
  {
    ErrorInfo warmUp;  // loads the NTSTATUS module and fills the allocator's caches
    for (int i = 0; i < 10; ++i) fillAll(warmUp);
  }
  std::size_t before = mallinfo2().uordblks;
  // Each round covers the ways a message is let go: replaced by another filler, dropped by Reset,
  // and freed by the destructor after the last fill. That makes 18 fills a round and 36000 in all,
  // against an allowance of 8192 bytes for unrelated heap movement.
  for (int i = 0; i < 2000; ++i) {
    ErrorInfo error;
    fillAll(error);
    fillAll(error);
    error.Reset();
    fillAll(error);
  }
  std::size_t after = mallinfo2().uordblks;
  // A leaked message per filler would be well over 100 kB here.
  EXPECT_LT(after, before + 8192) << "before " << before << ", after " << after;
}

}  // namespace
