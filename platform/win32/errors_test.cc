/*
 * Checks the per-thread last error and the text lookup behind FormatMessageA and FormatMessageW.
 * Most narrow calls go through FormatA, which copies the allocated text, its length and the last
 * error into a Result and frees the allocation. kSystemFlags searches the system table alone,
 * while kModuleFlags with the handle from Ntdll tries the NTSTATUS table first. SCOPED_TRACE adds
 * the name of the current table row to a failure message.
 */
#include "platform/win32/errors.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/win32/heap.h"
#include "platform/win32/library.h"

namespace {

constexpr DWORD kSystemFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
// Keeps the system flag, so a code that the module's table lacks is looked up in the system table
// next.
constexpr DWORD kModuleFlags = kSystemFlags | FORMAT_MESSAGE_FROM_HMODULE;

// What one call left behind. `allocated` is separate from `text` because an empty string alone
// could not tell a missing text from an empty one.
struct Result {
  DWORD length;
  DWORD lastError;
  bool allocated;
  std::string text;
};

// FormatMessageA with an allocated buffer, as the error record calls it.
Result FormatA(DWORD flags, LPCVOID source, DWORD code) {
  // Clears what an earlier call left, so the lastError read below comes from this call.
  SetLastError(0);
  char* text = reinterpret_cast<char*>(0x1);  // must be cleared on failure
  DWORD n = FormatMessageA(flags, source, code, LANG_USER_DEFAULT, reinterpret_cast<LPSTR>(&text),
                           0, nullptr);
  // Braced initializers run from left to right, so the last error is read before the string copy
  // and LocalFree have a chance to change it.
  Result r{n, GetLastError(), text != nullptr, text != nullptr ? std::string(text) : std::string()};
  if (text != nullptr) LocalFree(text);
  return r;
}

HMODULE Ntdll() {
  // Loaded on first use and kept for the whole run, so each test passes the same handle; the
  // lookup compares it with the layer's own module handle.
  static HMODULE module = LoadLibraryW(u"NTDLL.DLL");
  return module;
}

TEST(LastError, IsKeptPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  // Any value other than ERROR_SUCCESS will do: it shows that the thread really stored its
  // reading.
  DWORD seenByOther = 1234;
  std::thread other([&] {
    seenByOther = GetLastError();
    SetLastError(ERROR_DISK_FULL);
  });
  other.join();
  // A new thread starts with ERROR_SUCCESS, not with the value of the thread that created it.
  EXPECT_EQ(seenByOther, ERROR_SUCCESS);
  // The ERROR_DISK_FULL set by the other thread must not show up here.
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(FormatMessage, FindsTextsInTheTableTheFlagsSelect) {
  ASSERT_NE(Ntdll(), nullptr);
  struct Case {
    const char* name;
    DWORD flags;
    LPCVOID source;
    DWORD code;
    bool caption;  // starts with "{...}\r\n"
  };
  // The last row asks with the module's handle for a Win32 code. The NTSTATUS table has no text
  // for it, so the answer comes from the system table and has no caption.
  const Case cases[] = {
      {"Win32 error", kSystemFlags, nullptr, ERROR_ACCESS_DENIED, false},
      {"missing library", kSystemFlags, nullptr, ERROR_MOD_NOT_FOUND, false},
      {"installer exit code", kSystemFlags, nullptr, ERROR_PRODUCT_VERSION, false},
      {"restart required", kSystemFlags, nullptr, ERROR_SUCCESS_REBOOT_REQUIRED, false},
      {"HRESULT of a Win32 code", kSystemFlags, nullptr,
       static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)), false},
      {"generic HRESULT", kSystemFlags, nullptr, static_cast<DWORD>(E_FAIL), false},
      {"NTSTATUS with caption", kModuleFlags, Ntdll(), static_cast<DWORD>(STATUS_SHARING_VIOLATION),
       true},
      {"NTSTATUS without caption", kModuleFlags, Ntdll(),
       static_cast<DWORD>(STATUS_OBJECT_PATH_NOT_FOUND), false},
      {"NTSTATUS end of file", kModuleFlags, Ntdll(), static_cast<DWORD>(STATUS_END_OF_FILE), true},
      {"NTSTATUS disk full", kModuleFlags, Ntdll(), static_cast<DWORD>(STATUS_DISK_FULL), true},
      {"module first, then the system", kModuleFlags, Ntdll(), ERROR_FILE_NOT_FOUND, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = FormatA(c.flags, c.source, c.code);
    ASSERT_TRUE(r.allocated);
    // The returned length leaves out the terminating null.
    EXPECT_EQ(r.length, r.text.size());
    // More than the two characters of the line end, so there is some wording before it.
    EXPECT_GT(r.text.size(), 2u);
    EXPECT_TRUE(r.text.ends_with("\r\n")) << r.text;
    EXPECT_EQ(r.text.find('%'), std::string::npos);  // no inserts
    if (c.caption) {
      ASSERT_EQ(r.text[0], '{');
      std::size_t close = r.text.find("}\r\n");
      ASSERT_NE(close, std::string::npos) << r.text;
      // The caption line ends at close + 3, and a bare line end after it would reach close + 5.
      // With the brace at 10, a length of 15 would be an empty body, so at least 16 is needed.
      EXPECT_GT(r.text.size(), close + 5) << "a body follows the caption";
    } else {
      EXPECT_NE(r.text[0], '{');
    }
  }
}

TEST(FormatMessage, Win32HresultHasTheTextOfItsLowWord) {
  Result plain = FormatA(kSystemFlags, nullptr, ERROR_PATH_NOT_FOUND);
  // ERROR_PATH_NOT_FOUND is 3 and its HRESULT is 0x80070003; the low word leads back to the same
  // text.
  Result hresult =
      FormatA(kSystemFlags, nullptr, static_cast<DWORD>(HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)));
  EXPECT_EQ(plain.text, hresult.text);
  // These two lie outside the Win32 facility, so each needs a text of its own and must not share a
  // generic one.
  EXPECT_NE(FormatA(kSystemFlags, nullptr, static_cast<DWORD>(E_NOTIMPL)).text,
            FormatA(kSystemFlags, nullptr, static_cast<DWORD>(E_FAIL)).text);
}

TEST(FormatMessage, UnknownCodesGiveNoText) {
  struct Case {
    const char* name;
    DWORD flags;
    LPCVOID source;
    DWORD code;
  };
  // Each row misses for a different reason: 0x80073FFF is reduced to the unknown 0x3FFF, a status
  // is looked for in the wrong table, and the last row leaves out the system flag, so a text that
  // exists there is not found.
  const Case cases[] = {
      {"unknown Win32 code", kSystemFlags, nullptr, 0x3FFF},
      {"HRESULT of an unknown Win32 code", kSystemFlags, nullptr, 0x80073FFF},
      {"unknown HRESULT", kSystemFlags, nullptr, 0x8123ABCD},
      {"NTSTATUS asked from the system table", kSystemFlags, nullptr,
       static_cast<DWORD>(STATUS_SHARING_VIOLATION)},
      {"unknown NTSTATUS", kModuleFlags, Ntdll(), 0xC0FF0001},
      {"NTSTATUS from the module only, module lacks it",
       FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE, Ntdll(), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result r = FormatA(c.flags, c.source, c.code);
    EXPECT_EQ(r.length, 0u);
    // FormatA starts with a non-null pointer, so this holds only if the call cleared it.
    EXPECT_FALSE(r.allocated);
    EXPECT_EQ(r.lastError, ERROR_MR_MID_NOT_FOUND);
  }
}

TEST(FormatMessage, CopiesIntoTheCallersBufferWhenItFits) {
  std::string expected = FormatA(kSystemFlags, nullptr, ERROR_DISK_FULL).text;
  const DWORD flags = FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;
  char buffer[256];
  // Without the allocate flag the size is the buffer's capacity and must include the terminating
  // null, so this is the smallest that fits.
  DWORD n = FormatMessageA(flags, nullptr, ERROR_DISK_FULL, 0, buffer,
                           static_cast<DWORD>(expected.size() + 1), nullptr);
  EXPECT_EQ(n, expected.size());
  EXPECT_EQ(std::string(buffer), expected);

  SetLastError(0);
  // One character less leaves no room for the terminator: the call fails as a whole and does not
  // shorten the text.
  EXPECT_EQ(FormatMessageA(flags, nullptr, ERROR_DISK_FULL, 0, buffer,
                           static_cast<DWORD>(expected.size()), nullptr),
            0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(FormatMessage, WideTextMatchesTheNarrowOne) {
  for (DWORD code : {ERROR_MOD_NOT_FOUND, static_cast<DWORD>(E_FAIL)}) {
    std::string narrow = FormatA(kSystemFlags, nullptr, code).text;
    WCHAR* wide = nullptr;
    // With the allocate flag the size is only a minimum, so 0 asks for just what the text needs.
    DWORD n = FormatMessageW(kSystemFlags, nullptr, code, 0, reinterpret_cast<LPWSTR>(&wide), 0,
                             nullptr);
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(n, narrow.size());
    // Widening character by character is a valid comparison because the texts are ASCII.
    EXPECT_EQ(std::u16string(wide), std::u16string(narrow.begin(), narrow.end()));
    LocalFree(wide);
  }
  // A failed wide call must clear the caller's pointer as the narrow one does, so that nobody
  // frees a stale value.
  WCHAR* none = reinterpret_cast<WCHAR*>(0x1);
  EXPECT_EQ(FormatMessageW(kSystemFlags, nullptr, 0x3FFF, 0, reinterpret_cast<LPWSTR>(&none), 0,
                           nullptr),
            0u);
  EXPECT_EQ(none, nullptr);
}

// Every code the layer defines or produces has a text, so no failure is reported without one.
TEST(FormatMessage, EveryCodeOfTheLayerHasAText) {
  const DWORD win32[] = {
      ERROR_SUCCESS, ERROR_INVALID_FUNCTION, ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
      ERROR_TOO_MANY_OPEN_FILES, ERROR_ACCESS_DENIED, ERROR_INVALID_HANDLE,
      ERROR_NOT_ENOUGH_MEMORY, ERROR_OUTOFMEMORY, ERROR_NOT_SAME_DEVICE, ERROR_NO_MORE_FILES,
      ERROR_BAD_LENGTH, ERROR_SHARING_VIOLATION, ERROR_HANDLE_EOF, ERROR_NOT_SUPPORTED,
      ERROR_FILE_EXISTS, ERROR_INVALID_PARAMETER, ERROR_DISK_FULL, ERROR_CALL_NOT_IMPLEMENTED,
      ERROR_INSUFFICIENT_BUFFER, ERROR_INVALID_NAME, ERROR_BAD_PATHNAME, ERROR_MOD_NOT_FOUND,
      ERROR_PROC_NOT_FOUND, ERROR_DIR_NOT_EMPTY, ERROR_ALREADY_EXISTS, ERROR_BAD_EXE_FORMAT,
      ERROR_FILENAME_EXCED_RANGE, ERROR_DIRECTORY, ERROR_MR_MID_NOT_FOUND, ERROR_DELETE_PENDING,
      ERROR_FILE_INVALID, ERROR_USER_MAPPED_FILE, ERROR_INVALID_WINDOW_HANDLE,
      ERROR_PRODUCT_VERSION, ERROR_SUCCESS_REBOOT_REQUIRED,
      static_cast<DWORD>(E_NOTIMPL), static_cast<DWORD>(E_FAIL), static_cast<DWORD>(E_OUTOFMEMORY),
      static_cast<DWORD>(E_INVALIDARG)};
  for (DWORD code : win32) {
    Result r = FormatA(kSystemFlags, nullptr, code);
    // Not an assertion that stops the test, so one run lists every code without a text.
    EXPECT_TRUE(r.allocated && r.text.ends_with("\r\n")) << "Win32 code " << code;
  }
  const NTSTATUS statuses[] = {
      STATUS_SUCCESS, STATUS_PENDING, STATUS_BUFFER_OVERFLOW, STATUS_NO_MORE_FILES,
      STATUS_UNSUCCESSFUL, STATUS_NOT_IMPLEMENTED, STATUS_INVALID_INFO_CLASS,
      STATUS_INFO_LENGTH_MISMATCH, STATUS_INVALID_HANDLE, STATUS_INVALID_PARAMETER,
      STATUS_NO_SUCH_FILE, STATUS_END_OF_FILE, STATUS_NO_MEMORY, STATUS_ACCESS_DENIED,
      STATUS_BUFFER_TOO_SMALL, STATUS_OBJECT_TYPE_MISMATCH, STATUS_OBJECT_NAME_INVALID,
      STATUS_OBJECT_NAME_NOT_FOUND, STATUS_OBJECT_NAME_COLLISION, STATUS_OBJECT_PATH_INVALID,
      STATUS_OBJECT_PATH_NOT_FOUND, STATUS_OBJECT_PATH_SYNTAX_BAD, STATUS_SHARING_VIOLATION,
      STATUS_DELETE_PENDING, STATUS_DISK_FULL, STATUS_FILE_INVALID, STATUS_INSUFFICIENT_RESOURCES,
      STATUS_FILE_IS_A_DIRECTORY, STATUS_NOT_SUPPORTED, STATUS_NOT_SAME_DEVICE,
      STATUS_UNEXPECTED_IO_ERROR, STATUS_DIRECTORY_NOT_EMPTY, STATUS_NOT_A_DIRECTORY,
      STATUS_NAME_TOO_LONG, STATUS_MAPPED_FILE_SIZE_ZERO, STATUS_TOO_MANY_OPENED_FILES,
      STATUS_CANNOT_DELETE, STATUS_USER_MAPPED_FILE};
  for (NTSTATUS status : statuses) {
    // The flags include the system table as well, so a status may get its text from either one.
    Result r = FormatA(kModuleFlags, Ntdll(), static_cast<DWORD>(status));
    EXPECT_TRUE(r.allocated && r.text.ends_with("\r\n")) << "NTSTATUS " << std::hex << status;
  }
}

}  // namespace
