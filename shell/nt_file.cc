/*
 * Wraps NT file calls, and a few Win32 ones, in functions that return a handle, view, buffer or
 * bool and describe a failure in an ErrorInfo. OpenPath and CreateForWriting issue the opens of
 * files by path; the public functions add retries for missing folders, name collisions and
 * read-only files. Whole-file operations are built from the smaller ones and keep their handles in
 * NtHandle, so early returns close them. Both write functions pass through WriteWithinBudget,
 * whose g_writeBudget is the only mutable state shared between calls and lets a test make writes
 * fail after a chosen number of bytes.
 */
#include "shell/nt_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/win32/errors.h"
#include "platform/win32/ntfile.h"
#include "shell/nt_file_testing.h"

namespace {

// Object attributes for one path: case-insensitive, no root, no security, no quality of service.
// The name is a copy of the caller's layout (the copy never frees).
struct ObjectName {
  UNICODE_STRING name;
  OBJECT_ATTRIBUTES attributes;

  explicit ObjectName(const UNICODE_STRING& path) : name(path) {
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  }
  // `attributes` points at this object's own `name`; a copy would still point at the name of the
  // object it was copied from.
  ObjectName(const ObjectName&) = delete;
  ObjectName& operator=(const ObjectName&) = delete;
};

NTSTATUS OpenPath(const UNICODE_STRING& path, ACCESS_MASK access, ULONG share, ULONG options,
                  HANDLE* handle) {
  ObjectName object(path);
  IO_STATUS_BLOCK io{};
  *handle = INVALID_HANDLE_VALUE;
  return NtOpenFile(handle, access, &object.attributes, &io, share, options);
}

// Opens with no sharing, so it fails while another handle has the file open for data access.
// keepExisting decides between opening a file with its content and emptying it; either way a
// missing file is created, but missing folders are not.
NTSTATUS CreateForWriting(const UNICODE_STRING& path, bool keepExisting, HANDLE* handle) {
  ObjectName object(path);
  IO_STATUS_BLOCK io{};
  const ACCESS_MASK access =
      SYNCHRONIZE | DELETE | FILE_WRITE_DATA | (keepExisting ? FILE_READ_DATA : 0);
  *handle = INVALID_HANDLE_VALUE;
  return NtCreateFile(handle, access, &object.attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                      keepExisting ? FILE_OPEN_IF : FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT,
                      nullptr, 0);
}

// Replaces the whole attribute set, not just the read-only bit, so a hidden mark goes too. The
// handle needs FILE_WRITE_ATTRIBUTES.
NTSTATUS SetNormalAttributes(HANDLE file) {
  FILE_BASIC_INFORMATION basic{};  // all times 0: unchanged
  basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, &basic, sizeof(basic), FileBasicInformation);
}

// Only marks the file; it disappears when its handles are closed. The handle needs DELETE access,
// and a read-only file is refused with STATUS_CANNOT_DELETE.
NTSTATUS SetDeleteDisposition(HANDLE file) {
  FILE_DISPOSITION_INFORMATION disposition{};
  disposition.DeleteFile = TRUE;
  IO_STATUS_BLOCK io{};
  return NtSetInformationFile(file, &io, &disposition, sizeof(disposition),
                              FileDispositionInformation);
}

// Opens or creates every folder of `path` from the third character after its first ":" on.
bool CreateMissingFolders(const UNICODE_STRING& path, NTSTATUS notFoundStatus, ErrorInfo* error) {
  const std::size_t units = path.Length / sizeof(WCHAR);
  std::size_t colon = 0;
  while (colon < units && path.Buffer[colon] != u':') ++colon;
  if (colon == units) {
    error->SetNtStatus("NtCreateFile", notFoundStatus);
    return false;
  }
  for (std::size_t i = colon + 3; i < units; ++i) {
    if (path.Buffer[i] != u'\\') continue;
    // Each folder name is a shorter length over the caller's buffer; nothing is copied or
    // terminated, as a UNICODE_STRING carries its length.
    UNICODE_STRING folder;
    folder.Length = static_cast<USHORT>(i * sizeof(WCHAR));
    folder.MaximumLength = folder.Length;
    folder.Buffer = path.Buffer;
    ObjectName object(folder);
    IO_STATUS_BLOCK io{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    const NTSTATUS status = NtCreateFile(
        &handle, FILE_LIST_DIRECTORY, &object.attributes, &io, nullptr, FILE_ATTRIBUTE_DIRECTORY,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN_IF, FILE_DIRECTORY_FILE,
        nullptr, 0);
    if (NT_ERROR(status)) {
      error->SetNtStatus("NtCreateFile", status);
      return false;
    }
    NtClose(handle);
  }
  return true;
}

// Sizes are narrowed to 32 bits for a single read or write. 0xFFFFFFFF still passes; 0x100000000
// would narrow to 0 and is refused.
bool IsFileTooLarge(std::uint64_t size) { return size > 0xFFFFFFFFull; }

// Gives the view of an empty file a pointer that is not null, though there is nothing to map.
const std::uint8_t kEmptyViewArea[1] = {0};

// Scratch memory of the rename record: on the stack when the record fits into 1,024 bytes
// together with 16 bytes of bookkeeping, else from malloc.
constexpr std::size_t kScratchLimit = 1024;
constexpr std::size_t kScratchBookkeeping = 16;

// The test write budget; negative means unlimited.
std::atomic<std::int64_t> g_writeBudget{-1};

// Takes `size` bytes from the test budget. Returns how many may be written; `*cut` tells that the
// write must then fail.
std::uint32_t TakeWriteBudget(std::uint32_t size, bool* cut) {
  std::int64_t budget = g_writeBudget.load();
  for (;;) {
    *cut = budget >= 0 && size > budget;
    if (budget < 0) return size;
    const std::int64_t left = *cut ? 0 : budget - size;
    // A failed exchange reloads `budget`, so the loop decides again from the current value. With
    // 10 left, a write of 4 leaves 6 and returns 4; with 3 left, a write of 8 leaves 0, returns 3
    // and is cut.
    if (g_writeBudget.compare_exchange_weak(budget, left)) {
      return static_cast<std::uint32_t>(std::min<std::int64_t>(size, budget));
    }
  }
}

NTSTATUS WriteWithinBudget(HANDLE file, const void* data, std::uint32_t size,
                           LARGE_INTEGER* byteOffset) {
  bool cut = false;
  const std::uint32_t allowed = TakeWriteBudget(size, &cut);
  IO_STATUS_BLOCK io{};
  NTSTATUS status = STATUS_SUCCESS;
  // Skips the call only when a cut write has no budget left. A write of 0 bytes is not cut and
  // still reaches NtWriteFile.
  if (allowed != 0 || !cut) {
    status = NtWriteFile(file, nullptr, nullptr, nullptr, &io, data, allowed, byteOffset, nullptr);
  }
  // The allowed part of a cut write is in the file by now, as on a disk that fills up midway. A
  // real error from NtWriteFile takes precedence over the simulated one.
  return cut && !NT_ERROR(status) ? STATUS_DISK_FULL : status;
}

}  // namespace

void SetWriteBudgetForTesting(std::int64_t bytes) { g_writeBudget.store(bytes); }

std::int64_t WriteBudgetForTesting() { return g_writeBudget.load(); }

void NtHandle::reset(HANDLE handle) {
  // Setting the handle it already holds must not close it, or the object would keep a closed
  // handle.
  if (handle_ != INVALID_HANDLE_VALUE && handle_ != handle) NtClose(handle_);
  handle_ = handle;
}

void MappedView::reset() {
  // A view of size 0 points to kEmptyViewArea or to nothing, neither of which came from
  // MapViewOfFile.
  if (size != 0) UnmapViewOfFile(data);
  data = nullptr;
  size = 0;
}

// Shares reading only: the open fails while someone has the file open for writing, and later
// writers are kept out until the handle closes.
NtHandle OpenFileForReading(const UNICODE_STRING& path, ErrorInfo* error) {
  HANDLE handle;
  const NTSTATUS status = OpenPath(path, SYNCHRONIZE | FILE_READ_DATA, FILE_SHARE_READ,
                                   FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (!NT_SUCCESS(status)) {
    error->SetNtStatus("NtOpenFile", status);
    return NtHandle();
  }
  return NtHandle(handle);
}

// Grants no sharing and asks for DELETE and FILE_WRITE_ATTRIBUTES as well, the rights
// DeleteOpenFile needs, including its read-only case.
NtHandle OpenFileExclusive(const UNICODE_STRING& path, ErrorInfo* error) {
  HANDLE handle;
  const NTSTATUS status =
      OpenPath(path, SYNCHRONIZE | DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_DATA, 0,
               FILE_SYNCHRONOUS_IO_NONALERT, &handle);
  if (!NT_SUCCESS(status)) {
    error->SetNtStatus("NtOpenFile", status);
    return NtHandle();
  }
  return NtHandle(handle);
}

// Tries the plain create first and repairs only what the status names. The three repairs run in
// this order, at most once each, and each retry's status feeds the next check: after the folders
// are made, a retry may still end in a later case. Whatever status remains at the end is reported.
NtHandle CreateFileForWriting(const UNICODE_STRING& path, bool keepExisting, ErrorInfo* error) {
  HANDLE handle;
  NTSTATUS status = CreateForWriting(path, keepExisting, &handle);

  if (status == STATUS_OBJECT_PATH_NOT_FOUND) {
    if (!CreateMissingFolders(path, status, error)) return NtHandle();
    status = CreateForWriting(path, keepExisting, &handle);
  }

  if (status == STATUS_OBJECT_NAME_COLLISION) {
    // Something else (an empty folder) holds the name: remove it.
    HANDLE existing;
    const NTSTATUS openStatus = OpenPath(path, DELETE, 0, FILE_DELETE_ON_CLOSE, &existing);
    if (NT_ERROR(openStatus)) {
      error->SetNtStatus("NtOpenFile", openStatus);
      return NtHandle();
    }
    // The delete-on-close takes effect here, so the close has to come before the retry for the
    // name to be free.
    NtClose(existing);
    status = CreateForWriting(path, keepExisting, &handle);
  }

  if (status == STATUS_ACCESS_DENIED) {
    // A read-only file: clear the attribute.
    HANDLE existing;
    const NTSTATUS openStatus = OpenPath(path, FILE_WRITE_ATTRIBUTES, 0, 0, &existing);
    if (NT_ERROR(openStatus)) {
      error->SetNtStatus("NtOpenFile", openStatus);
      return NtHandle();
    }
    const NTSTATUS setStatus = SetNormalAttributes(existing);
    // Closed before the retry, which asks for write access without sharing.
    NtClose(existing);
    if (NT_ERROR(setStatus)) {
      error->SetNtStatus("NtSetInformationFile", setStatus);
      return NtHandle();
    }
    status = CreateForWriting(path, keepExisting, &handle);
  }

  if (!NT_SUCCESS(status)) {
    error->SetNtStatus("NtCreateFile", status);
    return NtHandle();
  }
  return NtHandle(handle);
}

// Leaves *size untouched on failure. NT_ERROR is true only for statuses of error severity, so
// unlike !NT_SUCCESS it lets warnings through.
bool QueryFileSize(HANDLE file, std::uint64_t* size, ErrorInfo* error) {
  FILE_STANDARD_INFORMATION standard{};
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtQueryInformationFile(file, &io, &standard, sizeof(standard), FileStandardInformation);
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtQueryInformationFile", status);
    return false;
  }
  *size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
  return true;
}

// Takes an absolute size through NtSetInformationFile, so the handle's current file position plays
// no part in this call.
bool SetFileSize(HANDLE file, std::uint64_t size, ErrorInfo* error) {
  FILE_END_OF_FILE_INFORMATION endOfFile{};
  endOfFile.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtSetInformationFile(file, &io, &endOfFile, sizeof(endOfFile), FileEndOfFileInformation);
  if (!NT_ERROR(status)) return true;

  error->SetNtStatus("NtSetInformationFile", status);
  if (!SetEndOfFile(file)) {
    const DWORD code = GetLastError();
    error->Reset();
    error->SetWin32Error("SetEndOfFile", code);
  }
  return false;
}

bool WriteToFile(HANDLE file, const void* data, std::uint32_t size, ErrorInfo* error) {
  // A null offset means the handle's current position, which the system tracks only for handles
  // opened for synchronous I/O, as the ones opened for writing here are. Successive calls
  // therefore append one after another.
  const NTSTATUS status = WriteWithinBudget(file, data, size, nullptr);
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtWriteFile", status);
    return false;
  }
  return true;
}

// Writes at an absolute offset, so blocks may be written in any order; it draws on the same test
// budget as WriteToFile.
bool WriteFileAt(HANDLE file, std::uint64_t offset, const void* data, std::uint32_t size,
                 ErrorInfo* error) {
  LARGE_INTEGER byteOffset;
  byteOffset.QuadPart = static_cast<LONGLONG>(offset);
  const NTSTATUS status = WriteWithinBudget(file, data, size, &byteOffset);
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtWriteFile", status);
    return false;
  }
  return true;
}

bool ReadFileAt(HANDLE file, std::uint64_t offset, void* buffer, std::uint32_t size,
                ErrorInfo* error) {
  LARGE_INTEGER byteOffset;
  byteOffset.QuadPart = static_cast<LONGLONG>(offset);
  IO_STATUS_BLOCK io{};
  const NTSTATUS status =
      NtReadFile(file, nullptr, nullptr, nullptr, &io, buffer, size, &byteOffset, nullptr);
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtReadFile", status);
    return false;
  }
  return true;
}

bool DeleteFileByPath(const UNICODE_STRING& path, ErrorInfo* error) {
  HANDLE handle;
  NTSTATUS status = OpenPath(path, DELETE, FILE_SHARE_READ, FILE_DELETE_ON_CLOSE, &handle);
  if (NT_SUCCESS(status)) {
    // Closing the handle is what deletes the file, because it was opened with
    // FILE_DELETE_ON_CLOSE.
    NtClose(handle);
    return true;
  }
  if (status != STATUS_CANNOT_DELETE) {
    error->SetNtStatus("NtOpenFile", status);
    return false;
  }

  // Read-only: clear the attribute, then delete through the disposition.
  status = OpenPath(path, DELETE | FILE_WRITE_ATTRIBUTES, 0, 0, &handle);
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtOpenFile", status);
    return false;
  }
  NtHandle file(handle);
  status = SetNormalAttributes(file.get());
  if (!NT_ERROR(status)) status = SetDeleteDisposition(file.get());
  if (NT_ERROR(status)) {
    file.reset();
    error->SetNtStatus("NtSetInformationFile", status);
    return false;
  }
  return true;
}

// The file stays until its handles are closed, so the caller still has to close `file`. The
// attributes are touched only if the first try reports a read-only file.
bool DeleteOpenFile(HANDLE file, ErrorInfo* error) {
  NTSTATUS status = SetDeleteDisposition(file);
  if (status == STATUS_CANNOT_DELETE) {
    status = SetNormalAttributes(file);
    if (!NT_ERROR(status)) status = SetDeleteDisposition(file);
  }
  if (NT_ERROR(status)) {
    error->SetNtStatus("NtSetInformationFile", status);
    return false;
  }
  return true;
}

bool RenameFile(const UNICODE_STRING& path, const UNICODE_STRING& newPath, ErrorInfo* error) {
  HANDLE handle;
  // Renaming a file through its handle requires DELETE access.
  const NTSTATUS status = OpenPath(path, DELETE, FILE_SHARE_READ, 0, &handle);
  if (!NT_SUCCESS(status)) {
    error->SetNtStatus("NtOpenFile", status);
    return false;
  }
  NtHandle file(handle);
  return RenameOpenFile(file.get(), newPath, error);
}

// Replaces an existing file of the new name. The handle needs DELETE access, and newPath has to be
// a full NT path because no root directory is given.
bool RenameOpenFile(HANDLE file, const UNICODE_STRING& newPath, ErrorInfo* error) {
  const std::size_t recordSize = std::size_t{newPath.Length} + sizeof(FILE_RENAME_INFORMATION);
  alignas(FILE_RENAME_INFORMATION) std::uint8_t stackArea[kScratchLimit - kScratchBookkeeping];
  // The stack area has 1,008 bytes: a record of 1,008 gives 1,024 with the bookkeeping and stays
  // there, a larger one is allocated.
  void* memory = recordSize + kScratchBookkeeping <= kScratchLimit ? stackArea
                                                                   : std::malloc(recordSize);
  if (memory == nullptr) {
    error->SetText("_malloca", 0, "_malloca returned nullptr.");
    return false;
  }

  auto* record = new (memory) FILE_RENAME_INFORMATION{};
  record->ReplaceIfExists = TRUE;
  record->RootDirectory = nullptr;
  // Counted in bytes, not characters, and without a terminator.
  record->FileNameLength = newPath.Length;
  // An empty name may come with a null buffer, which memcpy must not be given even for 0 bytes.
  if (newPath.Length != 0) {
    std::memcpy(static_cast<std::uint8_t*>(memory) + offsetof(FILE_RENAME_INFORMATION, FileName),
                newPath.Buffer, newPath.Length);
  }

  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtSetInformationFile(file, &io, record, static_cast<ULONG>(recordSize),
                                               FileRenameInformation);
  // Freed before the status check, so that both outcomes release an allocated record; the stack
  // area must not reach free.
  if (memory != stackArea) std::free(memory);
  if (!NT_SUCCESS(status)) {
    error->SetNtStatus("NtSetInformationFile", status);
    return false;
  }
  return true;
}

// `size` is only recorded in the view, while the mapping always covers the whole file, so the
// caller must pass the file's actual size.
MappedView MapFileReadOnly(HANDLE file, std::uint64_t size, ErrorInfo* error) {
  // Windows refuses to map an empty file, so that case is answered without a mapping.
  if (size == 0) return MappedView(kEmptyViewArea, 0);

  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping == nullptr) {
    error->FromLastError("CreateFileMappingW");
    return MappedView();
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  // Read before CloseHandle, which may overwrite the thread's last error.
  const DWORD code = view == nullptr ? GetLastError() : ERROR_SUCCESS;
  CloseHandle(mapping);  // the view keeps the mapping alive
  if (view == nullptr) {
    error->SetWin32Error("MapViewOfFile", code);
    return MappedView();
  }
  return MappedView(static_cast<const std::uint8_t*>(view), size);
}

MappedView MapOpenFile(HANDLE file, ErrorInfo* error) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    error->FromLastError("GetFileSizeEx");
    return MappedView();
  }
  return MapFileReadOnly(file, static_cast<std::uint64_t>(size.QuadPart), error);
}

// The file handle closes on return; the view stays valid without it until it is unmapped.
MappedView MapFileByPath(const UNICODE_STRING& path, ErrorInfo* error) {
  NtHandle file = OpenFileForReading(path, error);
  if (!file) return MappedView();
  return MapOpenFile(file.get(), error);
}

// Returns a malloc buffer that the caller must release with free, or null on failure. *size is set
// only on success, and an empty file gives a buffer with size 0.
std::uint8_t* ReadWholeFile(const UNICODE_STRING& path, std::uint64_t* size, ErrorInfo* error) {
  NtHandle file = OpenFileForReading(path, error);
  if (!file) return nullptr;
  std::uint64_t fileSize = 0;
  if (!QueryFileSize(file.get(), &fileSize, error)) return nullptr;
  if (IsFileTooLarge(fileSize)) {
    error->SetText("ReadWholeFile", kFileTooLargeStatus,
                   "The file is 4 GiB or larger and cannot be read in one piece.");
    return nullptr;
  }
  // One byte at least, so that an empty file gives a buffer and not the failure value.
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(fileSize != 0 ? fileSize : 1));
  if (buffer == nullptr) {
    error->SetNtStatus("malloc", STATUS_NO_MEMORY);
    return nullptr;
  }
  if (!ReadFileAt(file.get(), 0, buffer, static_cast<std::uint32_t>(fileSize), error)) {
    std::free(buffer);
    return nullptr;
  }
  *size = fileSize;
  return buffer;
}

// Creates missing folders and empties an existing file before writing, so after a failed write the
// previous content is gone.
bool WriteWholeFile(const UNICODE_STRING& path, const void* data, std::uint32_t size,
                    ErrorInfo* error) {
  NtHandle file = CreateFileForWriting(path, false, error);
  if (!file) return false;
  return WriteToFile(file.get(), data, size, error);
}

// Maps the source and checks its size before it touches the target, so a missing or oversized
// source leaves an existing target as it was.
bool CopyFileMapped(const UNICODE_STRING& source, const UNICODE_STRING& target, ErrorInfo* error) {
  MappedView view = MapFileByPath(source, error);
  if (!view) return false;
  if (IsFileTooLarge(view.size)) {
    error->SetText("CopyFileMapped", kFileTooLargeStatus,
                   "The file is 4 GiB or larger and cannot be copied in one piece.");
    return false;
  }
  NtHandle file = CreateFileForWriting(target, false, error);
  if (!file) return false;
  const bool written =
      WriteToFile(file.get(), view.data, static_cast<std::uint32_t>(view.size), error);
  if (!written) {
    // A separate ErrorInfo keeps the write error in `error`, whatever the clean-up reports. The
    // partial target goes when `file` closes.
    ErrorInfo ignored;
    DeleteOpenFile(file.get(), &ignored);
  }
  return written;
}

// Creates a folder for each prefix that ends at a separator: "a\b\c" makes "a" and "a\b", while
// "a\b\c\" makes "c" too. The buffer must be writable, as each separator is briefly replaced by a
// terminator.
bool CreateDirectoryTree(WCHAR* path, std::size_t length, ErrorInfo* error) {
  for (std::size_t i = 0; i < length; ++i) {
    const WCHAR separator = path[i];
    if (separator != u'/' && separator != u'\\') continue;
    path[i] = 0;
    const BOOL created = CreateDirectoryW(path, nullptr);
    const DWORD code = created ? ERROR_SUCCESS : GetLastError();
    // Put back before the result is examined, so the caller's path is whole again on failure as
    // well.
    path[i] = separator;
    if (!created && code != ERROR_ALREADY_EXISTS) {
      error->SetWin32Error("CreateDirectoryW", code);
      return false;
    }
  }
  return true;
}
