// DeleteFileW and RemoveDirectoryW: an NT open for deletion with full sharing and a delete
// disposition, so sharing, read-only files, non-empty folders and names still open elsewhere
// behave as for every other deletion of the layer.
#include <string>
#include <string_view>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/shell_link.h"

namespace {

NTSTATUS DeleteByName(const std::u16string& dosPath, bool directory) {
  UNICODE_STRING ntPath{0, 0, nullptr};
  NTSTATUS status =
      RtlDosPathNameToNtPathName_U_WithStatus(dosPath.c_str(), &ntPath, nullptr, nullptr);
  if (!NT_SUCCESS(status)) return status;
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &ntPath, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE handle = nullptr;
  IO_STATUS_BLOCK ioStatus{};
  status = NtOpenFile(&handle, DELETE | SYNCHRONIZE, &attributes, &ioStatus,
                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      (directory ? FILE_DIRECTORY_FILE : FILE_NON_DIRECTORY_FILE) |
                          FILE_SYNCHRONOUS_IO_NONALERT | FILE_OPEN_FOR_BACKUP_INTENT);
  RtlFreeUnicodeString(&ntPath);
  if (!NT_SUCCESS(status)) return status;
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  status = NtSetInformationFile(handle, &ioStatus, &disposition, sizeof(disposition),
                                FileDispositionInformation);
  // The name goes when the last handle to the file closes, which is this one unless another
  // open shares deletion.
  NtClose(handle);
  return status;
}

BOOL Finish(NTSTATUS status) {
  if (NT_SUCCESS(status)) return TRUE;
  SetLastError(platform::Win32FromStatus(status));
  return FALSE;
}

}  // namespace

BOOL DeleteFileW(LPCWSTR fileName) {
  if (!fileName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  std::u16string_view name(fileName);
  std::u16string stored = platform::LinkStoragePath(name);
  NTSTATUS status = DeleteByName(stored, false);
  // A ".lnk" name with no link stored under it may still be a file of that very name.
  if (status == STATUS_OBJECT_NAME_NOT_FOUND && stored != name) {
    NTSTATUS literal = DeleteByName(std::u16string(name), false);
    if (literal != STATUS_OBJECT_NAME_NOT_FOUND) status = literal;
  }
  return Finish(status);
}

BOOL RemoveDirectoryW(LPCWSTR pathName) {
  if (!pathName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return Finish(DeleteByName(pathName, true));
}
