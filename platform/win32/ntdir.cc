// NtQueryDirectoryFile with FileDirectoryInformation records.
//
// The names are read once per scan (first call or RestartScan); each entry is examined when it
// is handed out. "." and ".." come first. A symbolic link to a file is listed as that file;
// links to folders and dangling links are left out, so walks never descend through a link.
// Pipes, sockets and devices are left out, and so are names holding "\", which an NT path
// cannot express.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/win32/file_object.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

using platform::FileObject;

namespace {

constexpr std::size_t kNameOffset = offsetof(FILE_DIRECTORY_INFORMATION, FileName);

std::size_t Align8(std::size_t n) { return (n + 7) & ~static_cast<std::size_t>(7); }

NTSTATUS LoadNames(FileObject& file) {
  platform::DirectoryCursor& cursor = file.cursor;
  cursor = platform::DirectoryCursor{};
  int copy = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return platform::StatusFromErrno(errno);
  DIR* dir = fdopendir(copy);
  if (!dir) {
    int error = errno;
    close(copy);
    return platform::StatusFromErrno(error);
  }
  rewinddir(dir);
  cursor.names = {".", ".."};
  errno = 0;
  while (dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == ".." || name.find('\\') != std::string_view::npos) continue;
    cursor.names.emplace_back(name);
  }
  closedir(dir);
  cursor.loaded = true;
  return STATUS_SUCCESS;
}

// What the listing shows of one entry; false when it is left out.
bool Examine(FileObject& file, const std::string& name, platform::FileFacts* facts) {
  if (name == ".") return platform::ReadFileFacts(file.fd, "", AT_EMPTY_PATH, facts) == 0;
  if (platform::ReadFileFacts(file.fd, name.c_str(), AT_SYMLINK_NOFOLLOW, facts) != 0) return false;
  if (name == "..") return true;
  if (S_ISLNK(facts->mode)) {
    if (platform::ReadFileFacts(file.fd, name.c_str(), 0, facts) != 0) return false;  // dangling
    return S_ISREG(facts->mode);
  }
  return S_ISREG(facts->mode) || S_ISDIR(facts->mode);
}

}  // namespace

NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE /*event*/, PIO_APC_ROUTINE /*apcRoutine*/,
                              PVOID /*apcContext*/, PIO_STATUS_BLOCK ioStatus,
                              PVOID fileInformation, ULONG length,
                              FILE_INFORMATION_CLASS informationClass, BOOLEAN returnSingleEntry,
                              PUNICODE_STRING fileName, BOOLEAN restartScan) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (NT_SUCCESS(status) && !file->directory) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status) && informationClass != FileDirectoryInformation)
    status = STATUS_INVALID_INFO_CLASS;
  if (NT_SUCCESS(status) && fileName) status = STATUS_NOT_SUPPORTED;
  if (NT_SUCCESS(status) && !(file->access & FILE_LIST_DIRECTORY)) status = STATUS_ACCESS_DENIED;
  if (NT_SUCCESS(status) && !fileInformation) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    if (ioStatus) {
      ioStatus->Status = status;
      ioStatus->Information = 0;
    }
    return status;
  }

  std::lock_guard lock(file->mutex);
  platform::DirectoryCursor& cursor = file->cursor;
  if (restartScan || !cursor.loaded) status = LoadNames(*file);
  auto* out = static_cast<unsigned char*>(fileInformation);
  std::size_t used = 0;      // where the next record would start (8-aligned)
  std::size_t previous = 0;  // start of the last record written
  std::size_t end = 0;       // end of the last record written
  int written = 0;
  while (NT_SUCCESS(status) && cursor.next < cursor.names.size()) {
    const std::string& name = cursor.names[cursor.next];
    platform::FileFacts facts;
    if (!Examine(*file, name, &facts)) {
      ++cursor.next;
      continue;
    }
    std::u16string wide = platform::Utf8ToUtf16(name);
    std::size_t size = kNameOffset + wide.size() * sizeof(char16_t);
    if (used + size > length) break;  // comes in the next call

    FILE_DIRECTORY_INFORMATION record{};
    record.NextEntryOffset = 0;
    record.FileIndex = 0;
    record.CreationTime.QuadPart = facts.creationTime;
    record.LastAccessTime.QuadPart = facts.lastAccessTime;
    record.LastWriteTime.QuadPart = facts.lastWriteTime;
    record.ChangeTime.QuadPart = facts.changeTime;
    record.EndOfFile.QuadPart = static_cast<LONGLONG>(facts.endOfFile);
    record.AllocationSize.QuadPart = static_cast<LONGLONG>(facts.allocationSize);
    record.FileAttributes = facts.attributes;
    record.FileNameLength = static_cast<ULONG>(wide.size() * sizeof(char16_t));
    std::memcpy(out + used, &record, kNameOffset);
    std::memcpy(out + used + kNameOffset, wide.data(), wide.size() * sizeof(char16_t));
    if (written > 0) {
      auto next = static_cast<ULONG>(used - previous);
      std::memcpy(out + previous, &next, sizeof(next));
    }
    previous = used;
    end = used + size;
    used = Align8(end);
    ++written;
    ++cursor.next;
    if (returnSingleEntry) break;
  }
  if (NT_SUCCESS(status) && written == 0) {
    status = cursor.next < cursor.names.size() ? STATUS_BUFFER_OVERFLOW : STATUS_NO_MORE_FILES;
  }
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = end;
  }
  return status;
}
