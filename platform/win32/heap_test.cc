/*
 * Checks the DOS-to-NT path conversion and that memory from one allocator can be released by
 * another. The path test runs inside a fresh temporary folder, because relative paths are resolved
 * against the current folder, and goes back before deleting it. Each conversion passes through one
 * helper that also checks the string's lengths, terminator and release.
 */
#include "platform/win32/heap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/win32/text.h"

namespace {

// Returns a copy of the converted text and frees the NT string, so the rows own nothing. On
// failure the output must be untouched, and the text is empty.
std::u16string Converted(const WCHAR* dos, NTSTATUS* status) {
  UNICODE_STRING nt{0, 0, nullptr};
  *status = RtlDosPathNameToNtPathName_U_WithStatus(dos, &nt, nullptr, nullptr);
  if (!NT_SUCCESS(*status)) {
    EXPECT_EQ(nt.Buffer, nullptr);
    return u"";
  }
  // Lengths are in bytes: the maximum adds one two-byte terminator, and halving Length gives the
  // index of that terminator.
  EXPECT_EQ(nt.MaximumLength, nt.Length + 2);
  EXPECT_EQ(nt.Buffer[nt.Length / 2], u'\0');  // terminated
  std::u16string text(nt.Buffer, nt.Length / 2);
  RtlFreeUnicodeString(&nt);
  EXPECT_EQ(nt.Buffer, nullptr);
  EXPECT_EQ(nt.Length, 0);
  return text;
}

TEST(DosPathTest, ConvertsToNtPaths) {
  // mkdtemp replaces the X's in place, so the pattern must be a writable array.
  char pattern[] = "/tmp/heap_test.XXXXXX";
  std::string dir = mkdtemp(pattern);
  char saved[4096];
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir.c_str()), 0);
  std::u16string cwd = u"\\??\\" + platform::PosixToDosPath(dir);
  std::u16string parent = cwd.substr(0, cwd.rfind(u'\\'));

  struct Case {
    std::u16string dos;
    NTSTATUS status;
    std::u16string nt;
  };
  const std::vector<Case> cases = {
      {u"Z:\\a\\.\\b\\..\\c", STATUS_SUCCESS, u"\\??\\Z:\\a\\c"},
      {u"/a//b", STATUS_SUCCESS, u"\\??\\Z:\\a\\b"},
      {u"\\a\\b", STATUS_SUCCESS, u"\\??\\Z:\\a\\b"},
      {u"z:/a\\\\b/", STATUS_SUCCESS, u"\\??\\z:\\a\\b\\"},
      {u"Z:\\tmp\\", STATUS_SUCCESS, u"\\??\\Z:\\tmp\\"},  // the trailing "\" stays
      {u"Z:\\", STATUS_SUCCESS, u"\\??\\Z:\\"},
      {u"/", STATUS_SUCCESS, u"\\??\\Z:\\"},
      {u"Z:\\..\\..\\x", STATUS_SUCCESS, u"\\??\\Z:\\x"},  // never above the root
      {u"Z:\\a\\..", STATUS_SUCCESS, u"\\??\\Z:\\"},
      {u"Z:\\a\\b. \\c..", STATUS_SUCCESS, u"\\??\\Z:\\a\\b. \\c.."},  // dots and blanks kept
      {u"D:\\x\\..\\y", STATUS_SUCCESS, u"\\??\\D:\\y"},
      {u"Z:\\caf\u00e9\\\xDCFF", STATUS_SUCCESS, u"\\??\\Z:\\caf\u00e9\\\xDCFF"},
      {u"rel\\x", STATUS_SUCCESS, cwd + u"\\rel\\x"},
      {u".\\rel/", STATUS_SUCCESS, cwd + u"\\rel\\"},
      {u"..\\up", STATUS_SUCCESS, parent + u"\\up"},
      {u"Z:rel", STATUS_SUCCESS, cwd + u"\\rel"},
      {u"\\\\?\\Z:\\a\\..\\b", STATUS_SUCCESS, u"\\??\\Z:\\a\\..\\b"},  // taken as it is
      {u"", STATUS_OBJECT_NAME_INVALID, u""},
  };
  for (const Case& c : cases) {
    // Names the input path in any failure, since all rows share the same checks.
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.dos));
    NTSTATUS status;
    std::u16string nt = Converted(c.dos.c_str(), &status);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(platform::Utf16ToUtf8Lossy(nt), platform::Utf16ToUtf8Lossy(c.nt));
  }
  // Leaves the temporary folder before it is removed, so later tests do not run in a deleted
  // folder.
  ASSERT_EQ(chdir(saved), 0);
  std::filesystem::remove_all(dir);

  UNICODE_STRING nt{0, 0, nullptr};
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(nullptr, &nt, nullptr, nullptr),
            STATUS_OBJECT_NAME_INVALID);
  // The result would have 4 + 3 + 40000 = 40007 units, or 80014 bytes, more than the 16-bit length
  // fields can hold.
  std::u16string tooLong = u"Z:\\" + std::u16string(40000, u'a');
  EXPECT_EQ(RtlDosPathNameToNtPathName_U_WithStatus(tooLong.c_str(), &nt, nullptr, nullptr),
            STATUS_NAME_TOO_LONG);
}

// Every buffer is released by a function other than its natural partner at least where the types
// allow it; this holds because all of them end in malloc and free.
TEST(HeapTest, AllocatorsAreInterchangeable) {
  HANDLE heap = GetProcessHeap();
  ASSERT_NE(heap, nullptr);
  EXPECT_EQ(GetProcessHeap(), heap);

  // A block from the heap is released as a UNICODE_STRING buffer, and the other way round.
  UNICODE_STRING text;
  text.Buffer = static_cast<PWSTR>(RtlAllocateHeap(heap, 0, 8));
  ASSERT_NE(text.Buffer, nullptr);
  text.Length = 0;
  text.MaximumLength = 8;
  RtlFreeUnicodeString(&text);
  EXPECT_EQ(text.Buffer, nullptr);
  // The first call set the buffer to null, so a second one frees nothing.
  RtlFreeUnicodeString(&text);  // an empty string is fine
  RtlFreeUnicodeString(nullptr);

  auto* zeroed = static_cast<unsigned char*>(RtlAllocateHeap(heap, 0x8 /* zero memory */, 64));
  ASSERT_NE(zeroed, nullptr);
  for (int i = 0; i < 64; ++i) EXPECT_EQ(zeroed[i], 0);
  EXPECT_TRUE(RtlFreeHeap(heap, 0, zeroed));
  // A request for zero bytes must still give a real block, so callers can treat null as failure.
  void* empty = RtlAllocateHeap(heap, 0, 0);
  EXPECT_NE(empty, nullptr);
  EXPECT_TRUE(RtlFreeHeap(heap, 0, empty));
  EXPECT_TRUE(RtlFreeHeap(heap, 0, nullptr));

  auto* local = static_cast<unsigned char*>(LocalAlloc(LPTR, 32));
  ASSERT_NE(local, nullptr);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(local[i], 0);
  EXPECT_EQ(LocalFree(local), nullptr);
  EXPECT_EQ(LocalFree(nullptr), nullptr);

  void* fromMalloc = std::malloc(16);
  EXPECT_EQ(LocalFree(fromMalloc), nullptr);
  CoTaskMemFree(std::malloc(16));
  CoTaskMemFree(nullptr);
}

}  // namespace
