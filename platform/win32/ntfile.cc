// NtCreateFile / NtOpenFile, reads and writes, handle closing and duplication, the C runtime's
// descriptor and stream over a handle, and the Win32 file calls around them.
#include "platform/win32/ntfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/file_object.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"

using platform::FileObject;

namespace {

// Either right makes an open count as writing: the descriptor becomes O_RDWR, and a read-only file
// is refused. FILE_APPEND_DATA without FILE_WRITE_DATA is told apart only in NtWriteFile.
constexpr ACCESS_MASK kWriteDataAccess = FILE_WRITE_DATA | FILE_APPEND_DATA;
// ValidateRequest answers a bit outside this set with STATUS_NOT_SUPPORTED, so a new option must
// be added here before the open path can act on it.
constexpr ULONG kKnownOptions = FILE_DIRECTORY_FILE | FILE_WRITE_THROUGH | FILE_SEQUENTIAL_ONLY |
                                FILE_SYNCHRONOUS_IO_ALERT | FILE_SYNCHRONOUS_IO_NONALERT |
                                FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE |
                                FILE_OPEN_FOR_BACKUP_INTENT;
// Status of an open that raced with a change of the name; the open is tried again.
constexpr NTSTATUS kRetry = static_cast<NTSTATUS>(0xE0000001u);

// These dispositions empty an existing file. They differ on a missing one: CreateNew refuses
// FILE_OVERWRITE but creates the file for the other two.
bool IsOverwrite(ULONG disposition) {
  return disposition == FILE_OVERWRITE || disposition == FILE_OVERWRITE_IF ||
         disposition == FILE_SUPERSEDE;
}

// The size test comes first because substr would otherwise get a wrapped-around start: "exe" has
// three characters, and 3 - 4 is a huge unsigned number.
bool EndsWithExe(const std::string& path) {
  return path.size() >= 4 &&
         platform::AsciiCaseEqual(std::string_view(path).substr(path.size() - 4), ".exe");
}

// The arguments of NtCreateFile after generic rights were mapped and the options validated. It is
// passed by value, so a retry starts from the same request.
struct OpenRequest {
  ACCESS_MASK access;
  ULONG fileAttributes;
  ULONG share;
  ULONG disposition;
  ULONG options;
  bool trailingSeparator;
};

// `file` is set once AdmitOpen succeeds; `information` is what the caller finds in
// IO_STATUS_BLOCK::Information after a successful open.
struct OpenResult {
  std::shared_ptr<FileObject> file;
  ULONG_PTR information = 0;
};

// Admits the new descriptor (sharing, pending deletion) and wraps it in a file object. Closes
// `fd` on failure.
NTSTATUS AdmitOpen(int fd, const std::string& path, ACCESS_MASK access, ULONG share,
                   std::shared_ptr<FileObject>* file) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // close() may overwrite errno, so the cause is kept first.
    int error = errno;
    close(fd);
    return platform::StatusFromErrno(error);
  }
  // Sharing is reserved before the open is registered, so a conflicting open never gets
  // registered. If the registration fails, closing `fd` gives the reservation up again, because it
  // belongs to the open file description.
  NTSTATUS status = platform::ReserveSharing(fd, platform::ShareClassesOf(access), share & 7);
  if (NT_SUCCESS(status)) status = platform::RegisterOpenFile(st.st_dev, st.st_ino);
  if (!NT_SUCCESS(status)) {
    close(fd);
    return status;
  }
  *file = std::make_shared<FileObject>(fd, path, access, S_ISDIR(st.st_mode), st.st_dev, st.st_ino);
  return STATUS_SUCCESS;
}

// Repeats an open that a signal interrupted. O_CLOEXEC keeps the descriptor out of started
// programs, and O_NOCTTY keeps a terminal from becoming the controlling one.
int OpenNoIntr(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Opens a name that resolution found. The checks that need only the earlier stat result come
// first; then the descriptor is opened, compared with that result, admitted, and only at the end
// truncated. kRetry tells NtCreateFile to resolve the name again.
NTSTATUS OpenExisting(const platform::ResolvedPath& target, OpenRequest request,
                      OpenResult* result) {
  bool folder = S_ISDIR(target.st.st_mode);
  ULONG disposition = request.disposition;
  if (disposition == FILE_CREATE) return STATUS_OBJECT_NAME_COLLISION;
  if (folder) {
    if (request.options & FILE_NON_DIRECTORY_FILE) return STATUS_FILE_IS_A_DIRECTORY;
    // Without FILE_DIRECTORY_FILE a folder can still be opened for listing or deletion, but not
    // for writing data. FILE_OPEN_IF with write access gives a name collision here, while
    // FILE_OPEN with the same access gives STATUS_FILE_IS_A_DIRECTORY.
    if (!(request.options & FILE_DIRECTORY_FILE) &&
        ((request.access & kWriteDataAccess) || IsOverwrite(disposition))) {
      // A file was asked for where a folder stands.
      bool mayCreate = disposition != FILE_OPEN && disposition != FILE_OVERWRITE;
      return mayCreate ? STATUS_OBJECT_NAME_COLLISION : STATUS_FILE_IS_A_DIRECTORY;
    }
  } else {
    if (request.options & FILE_DIRECTORY_FILE) return STATUS_NOT_A_DIRECTORY;
    // Tested before open(), which could block on a pipe without a writer.
    if (!S_ISREG(target.st.st_mode)) return STATUS_ACCESS_DENIED;  // devices, pipes, sockets
    if (request.trailingSeparator) return STATUS_OBJECT_NAME_INVALID;
  }

  bool overwrite = !folder && IsOverwrite(disposition);
  ACCESS_MASK access = request.access;
  // Emptying the file is a write even if the caller asked only to read. The added right feeds the
  // read-only test, the open flags and the sharing check, so FILE_OVERWRITE with FILE_READ_DATA on
  // a 0444 file is denied.
  if (overwrite) access |= FILE_WRITE_DATA;
  if (disposition == FILE_SUPERSEDE) access |= DELETE;
  // The mode bits are tested here because root could open a 0444 file for writing anyway.
  // Read-only means that no write bit is set for owner, group or others.
  bool readOnly = !folder && (target.st.st_mode & 0222) == 0;
  if (readOnly && (access & kWriteDataAccess)) return STATUS_ACCESS_DENIED;
  if (readOnly && (request.options & FILE_DELETE_ON_CLOSE)) return STATUS_CANNOT_DELETE;
  // Truncation would take away pages that a live view still shows, so one mapped byte is enough to
  // refuse it.
  if (overwrite && platform::MappedEndOf(target.st.st_dev, target.st.st_ino) > 0)
    return STATUS_USER_MAPPED_FILE;

  // Append-only access also gets O_RDWR; the limits of the handle are enforced from its access
  // mask, not by the descriptor.
  int flags = folder ? O_RDONLY | O_DIRECTORY : (access & kWriteDataAccess) ? O_RDWR : O_RDONLY;
  int fd = OpenNoIntr(target.posix.c_str(), flags);
  if (fd < 0) {
    int error = errno;
    // The name was there when it was resolved, so these errors mean it vanished or changed its
    // kind since then.
    if (error == ENOENT || error == ENOTDIR || error == EISDIR) return kRetry;
    return platform::StatusFromErrno(error);
  }
  struct stat st;
  // Device and inode identify the file. Without this comparison the checks above would have been
  // made on one file and the open on another.
  if (fstat(fd, &st) != 0 || st.st_dev != target.st.st_dev || st.st_ino != target.st.st_ino) {
    close(fd);
    return kRetry;  // the name was replaced meanwhile
  }
  NTSTATUS status = AdmitOpen(fd, target.posix, access, request.share, &result->file);
  if (!NT_SUCCESS(status)) return status;
  result->information = FILE_OPENED;
  if (overwrite) {
    // Only now: content of a file that someone else holds is never destroyed.
    if (ftruncate(fd, 0) != 0) {
      int error = errno;
      // Dropping the only reference releases the file object, so that no handle is made for a
      // failed overwrite.
      result->file.reset();
      return platform::StatusFromErrno(error);
    }
    result->information = disposition == FILE_SUPERSEDE ? FILE_SUPERSEDED : FILE_OVERWRITTEN;
  }
  return STATUS_SUCCESS;
}

// Creates a name that resolution did not find. Both branches fail if the name has appeared
// meanwhile and return kRetry, so the next round goes through OpenExisting and its checks.
NTSTATUS CreateNew(const platform::ResolvedPath& target, OpenRequest request, OpenResult* result) {
  if (request.disposition == FILE_OPEN || request.disposition == FILE_OVERWRITE)
    return STATUS_OBJECT_NAME_NOT_FOUND;
  bool folder = (request.options & FILE_DIRECTORY_FILE) != 0;
  if (request.trailingSeparator && !folder) return STATUS_OBJECT_NAME_INVALID;
  const char* path = target.posix.c_str();
  int fd;
  if (folder) {
    if (mkdir(path, 0777) != 0) {
      int error = errno;
      if (error == EEXIST) return kRetry;
      // The last component is known to be missing, so ENOENT and ENOTDIR speak of its parent and
      // become a path error, not a name error.
      return error == ENOENT || error == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                                 : platform::StatusFromErrno(error);
    }
    // mkdir gives no descriptor, so the new folder is opened in a second step for the sharing
    // reservation.
    fd = OpenNoIntr(path, O_RDONLY | O_DIRECTORY);
  } else {
    // The umask still applies: with 022, "a.exe" gets 0755 and "a.txt" gets 0644.
    mode_t mode = EndsWithExe(target.posix) ? 0777 : 0666;
    // O_EXCL turns a file that appeared since the lookup into EEXIST; without it that file would
    // be opened unchecked.
    int flags = O_CREAT | O_EXCL | ((request.access & kWriteDataAccess) ? O_RDWR : O_RDONLY);
    fd = OpenNoIntr(path, flags, mode);
    if (fd < 0 && errno == EEXIST) return kRetry;
    struct stat st;
    // The write bits go only after the open, because a descriptor keeps the access it was opened
    // with: the creator can still fill its read-only file. 0644 becomes 0444.
    if (fd >= 0 && (request.fileAttributes & FILE_ATTRIBUTE_READONLY) && fstat(fd, &st) == 0)
      fchmod(fd, st.st_mode & 07777 & ~0222);
  }
  if (fd < 0) {
    int error = errno;
    return error == ENOENT || error == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                               : platform::StatusFromErrno(error);
  }
  NTSTATUS status = AdmitOpen(fd, target.posix, request.access, request.share, &result->file);
  if (!NT_SUCCESS(status)) return status;
  result->information = FILE_CREATED;
  return STATUS_SUCCESS;
}

// Checks the combinations that are wrong whatever the path is, before the file system is touched.
// `access` must already have its generic rights mapped, since the DELETE test looks at the
// specific bit.
NTSTATUS ValidateRequest(ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options) {
  if (disposition > FILE_OVERWRITE_IF) return STATUS_INVALID_PARAMETER;
  if (share & ~static_cast<ULONG>(FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE))
    return STATUS_INVALID_PARAMETER;
  if (options & ~kKnownOptions) return STATUS_NOT_SUPPORTED;
  if ((options & FILE_DIRECTORY_FILE) && (options & FILE_NON_DIRECTORY_FILE))
    return STATUS_INVALID_PARAMETER;
  // A folder has no content to replace, so only the creating and opening dispositions make sense
  // for it.
  if ((options & FILE_DIRECTORY_FILE) && disposition != FILE_CREATE && disposition != FILE_OPEN &&
      disposition != FILE_OPEN_IF)
    return STATUS_INVALID_PARAMETER;
  if ((options & FILE_DELETE_ON_CLOSE) && !(access & DELETE)) return STATUS_INVALID_PARAMETER;
  return STATUS_SUCCESS;
}

// Callers may pass no status block; the returned status is then their only result.
void SetIoStatus(PIO_STATUS_BLOCK ioStatus, NTSTATUS status, ULONG_PTR information) {
  if (!ioStatus) return;
  ioStatus->Status = status;
  ioStatus->Information = information;
}

// The byte offset a transfer starts at; false for an offset that is not valid.
bool TransferOffset(FileObject& file, PLARGE_INTEGER byteOffset, bool write, bool appendOnly,
                    std::uint64_t* offset) {
  // A missing offset means the same as FILE_USE_FILE_POINTER_POSITION, the handle's own position.
  LONGLONG requested = byteOffset ? byteOffset->QuadPart : FILE_USE_FILE_POINTER_POSITION;
  // An append-only handle writes at the current end whatever offset it asks for: with 100 bytes in
  // the file, a request for offset 0 starts at 100.
  if (write && (appendOnly || requested == FILE_WRITE_TO_END_OF_FILE)) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return false;
    *offset = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  if (requested == FILE_USE_FILE_POINTER_POSITION) {
    *offset = file.position;
    return true;
  }
  // Both special values are negative. -1 in a read gets here and is refused, as is -5 in either
  // direction.
  if (requested < 0) return false;
  *offset = static_cast<std::uint64_t>(requested);
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Opening

NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                      POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER /*allocationSize*/, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer,
                      ULONG eaLength) {
  // These first refusals leave the status block untouched; the later ones fill it in.
  if (!fileHandle || !objectAttributes || !objectAttributes->ObjectName)
    return STATUS_INVALID_PARAMETER;
  if (objectAttributes->RootDirectory) return STATUS_INVALID_PARAMETER;  // relative opens
  if (eaBuffer || eaLength) return STATUS_NOT_SUPPORTED;
  // Validation and the sharing classes look at specific rights, so GENERIC_READ and the like must
  // be translated first.
  ACCESS_MASK access = platform::MapGenericAccess(desiredAccess);
  NTSTATUS status = ValidateRequest(access, shareAccess, createDisposition, createOptions);
  if (!NT_SUCCESS(status)) {
    SetIoStatus(ioStatus, status, 0);
    return status;
  }
  platform::NtPathParts parts;
  status = platform::ParseNtPath(*objectAttributes->ObjectName, &parts);
  bool caseInsensitive = (objectAttributes->Attributes & OBJ_CASE_INSENSITIVE) != 0;
  OpenRequest request{access,        fileAttributes,         shareAccess, createDisposition,
                      createOptions, parts.trailingSeparator};
  OpenResult result;
  // Resolves and opens up to four times, attempts 0 to 3, while the name keeps changing
  // underneath. A path that failed to parse skips the loop, because `status` is its condition.
  for (int attempt = 0; NT_SUCCESS(status); ++attempt) {
    platform::ResolvedPath target;
    status = platform::ResolveNtPath(parts, caseInsensitive, &target);
    if (!NT_SUCCESS(status)) break;
    status = target.exists ? OpenExisting(target, request, &result)
                           : CreateNew(target, request, &result);
    if (status != kRetry) break;
    if (attempt == 3) {
      status = STATUS_OBJECT_NAME_COLLISION;
      break;
    }
    // kRetry must not reach the loop condition, which would take it for a failure and end the
    // loop.
    status = STATUS_SUCCESS;
  }
  if (!NT_SUCCESS(status)) {
    SetIoStatus(ioStatus, status, 0);
    return status;
  }
  if (createOptions & FILE_DELETE_ON_CLOSE) {
    // As on Windows: a folder with content cannot be opened for deletion.
    if (result.file->directory && !platform::FolderIsEmpty(result.file->fd)) {
      // The flag is not set yet, so this release closes the folder without marking it for
      // deletion.
      result.file.reset();
      SetIoStatus(ioStatus, STATUS_DIRECTORY_NOT_EMPTY, 0);
      return STATUS_DIRECTORY_NOT_EMPTY;
    }
    result.file->deleteOnClose = true;
  }
  *fileHandle = platform::InsertHandle(result.file);
  SetIoStatus(ioStatus, STATUS_SUCCESS, result.information);
  return STATUS_SUCCESS;
}

NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                    POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatus,
                    ULONG shareAccess, ULONG openOptions) {
  return NtCreateFile(fileHandle, desiredAccess, objectAttributes, ioStatus, nullptr, 0,
                      shareAccess, FILE_OPEN, openOptions, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Reading and writing

NTSTATUS NtReadFile(HANDLE fileHandle, HANDLE /*event*/, PIO_APC_ROUTINE /*apcRoutine*/,
                    PVOID /*apcContext*/, PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG /*key*/) {
  // The checks form a chain in which the first failure wins, and nothing is read until it has
  // passed.
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (NT_SUCCESS(status) && file->directory) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status) && !(file->access & FILE_READ_DATA)) status = STATUS_ACCESS_DENIED;
  if (NT_SUCCESS(status) && !buffer && length > 0) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    SetIoStatus(ioStatus, status, 0);
    return status;
  }
  // Held over the choice of the offset, the transfer and the new position, so two reads at the
  // current position on one file object cannot return the same bytes.
  std::lock_guard lock(file->mutex);
  std::uint64_t offset;
  if (!TransferOffset(*file, byteOffset, false, false, &offset) ||
      offset > static_cast<std::uint64_t>(INT64_MAX)) {
    SetIoStatus(ioStatus, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  auto* out = static_cast<char*>(buffer);
  std::size_t done = 0;
  // pread may return less than asked or be interrupted, so it is repeated until the buffer is full
  // or the file ends. With 12 bytes in the file, a read of 100 at offset 6 stops with 6.
  while (done < length) {
    ssize_t n = pread(file->fd, out + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      status = platform::StatusFromErrno(errno);
      break;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Only a read that got nothing reports the end of the file. A partial read succeeds, and so does
  // one of length 0.
  if (NT_SUCCESS(status) && length > 0 && done == 0) status = STATUS_END_OF_FILE;
  // A failed read, including one at the end of the file, leaves the position alone.
  if (NT_SUCCESS(status)) file->position = offset + done;
  SetIoStatus(ioStatus, status, done);
  return status;
}

NTSTATUS NtWriteFile(HANDLE fileHandle, HANDLE /*event*/, PIO_APC_ROUTINE /*apcRoutine*/,
                     PVOID /*apcContext*/, PIO_STATUS_BLOCK ioStatus, const void* buffer,
                     ULONG length, PLARGE_INTEGER byteOffset, PULONG /*key*/) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (NT_SUCCESS(status) && file->directory) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status) && !(file->access & kWriteDataAccess)) status = STATUS_ACCESS_DENIED;
  if (NT_SUCCESS(status) && !buffer && length > 0) status = STATUS_INVALID_PARAMETER;
  if (!NT_SUCCESS(status)) {
    SetIoStatus(ioStatus, status, 0);
    return status;
  }
  // Taken before TransferOffset looks up the end of the file, so two appends through one file
  // object do not choose the same offset.
  std::lock_guard lock(file->mutex);
  bool appendOnly = !(file->access & FILE_WRITE_DATA);
  std::uint64_t offset;
  if (!TransferOffset(*file, byteOffset, true, appendOnly, &offset) ||
      offset > static_cast<std::uint64_t>(INT64_MAX)) {
    SetIoStatus(ioStatus, STATUS_INVALID_PARAMETER, 0);
    return STATUS_INVALID_PARAMETER;
  }
  auto* in = static_cast<const char*>(buffer);
  std::size_t done = 0;
  while (done < length) {
    ssize_t n = pwrite(file->fd, in + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      status = platform::StatusFromErrno(errno);
      break;
    }
    // Without this exit a write that makes no progress would loop forever.
    if (n == 0) {
      status = STATUS_DISK_FULL;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Bytes that did reach the file move the position even if a later part failed, in step with the
  // count in Information.
  if (NT_SUCCESS(status) || done > 0) file->position = offset + done;
  SetIoStatus(ioStatus, status, done);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Handles

NTSTATUS NtClose(HANDLE handle) {
  // The object (and with the last reference its descriptor) is released here, outside the
  // handle table's lock.
  return platform::RemoveHandle(handle) ? STATUS_SUCCESS : STATUS_INVALID_HANDLE;
}

HANDLE GetCurrentProcess() { return reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1)); }

BOOL CloseHandle(HANDLE handle) {
  if (handle == GetCurrentProcess()) return TRUE;  // the pseudo handle: nothing to close
  if (!platform::RemoveHandle(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

// Puts the same object into the handle table a second time. Both handles therefore share position,
// access and deletion state.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     LPHANDLE targetHandle, DWORD /*desiredAccess*/, BOOL /*inheritHandle*/,
                     DWORD options) {
  if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only within this process
    return FALSE;
  }
  if (targetHandle && !(options & DUPLICATE_SAME_ACCESS)) {
    SetLastError(ERROR_NOT_SUPPORTED);  // a duplicate always has the source's access
    return FALSE;
  }
  // Removing the source hands its reference over, so with DUPLICATE_CLOSE_SOURCE the object
  // survives the move. Without a target handle the reference ends with this function, and the call
  // just closes the source.
  std::shared_ptr<platform::KernelObject> object = (options & DUPLICATE_CLOSE_SOURCE)
                                                       ? platform::RemoveHandle(sourceHandle)
                                                       : platform::LookupHandle(sourceHandle);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (targetHandle) *targetHandle = platform::InsertHandle(std::move(object));
  return TRUE;
}

// Moves a handle into a descriptor for the C runtime. On failure the handle stays with the caller,
// since it is removed only as the last step.
int _open_osfhandle(LONG_PTR osHandle, int flags) {
  HANDLE handle = reinterpret_cast<HANDLE>(osHandle);
  std::shared_ptr<FileObject> file;
  if (!NT_SUCCESS(platform::LookupFile(handle, &file))) {
    errno = EBADF;
    return -1;
  }
  // The descriptor shares the open file description, and with it the sharing reservation.
  int fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  {
    std::lock_guard lock(file->mutex);
    // NtReadFile and NtWriteFile use pread and pwrite, which do not move the descriptor's offset,
    // so the position kept in the object has to be copied over.
    lseek(fd, static_cast<off_t>(file->position), SEEK_SET);
  }
  // O_APPEND belongs to the open file description, so it takes effect on `file->fd` as well.
  if (flags & _O_APPEND) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_APPEND);
  platform::RemoveHandle(handle);
  return fd;
}

FILE* _fdopen(int fd, const char* mode) {
  if (!mode) {
    errno = EINVAL;
    return nullptr;
  }
  // "b" and "t" mean nothing here; "w" over an existing descriptor never truncates.
  std::string posixMode;
  // What follows a comma is dropped: "wb,ccs=UTF-8" becomes "w".
  for (const char* c = mode; *c && *c != ','; ++c)
    if (*c != 'b' && *c != 't') posixMode.push_back(*c);
  return fdopen(fd, posixMode.c_str());
}

// ---------------------------------------------------------------------------------------------
// Win32 file calls

BOOL GetFileSizeEx(HANDLE fileHandle, PLARGE_INTEGER size) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (!NT_SUCCESS(status)) {
    SetLastError(platform::Win32FromStatus(status));
    return FALSE;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    SetLastError(platform::Win32FromErrno(errno));
    return FALSE;
  }
  if (size) size->QuadPart = file->directory ? 0 : static_cast<LONGLONG>(st.st_size);
  return TRUE;
}

// The lock covers only the copy of the position. A transfer that moves it afterwards does not
// change where this call ends the file.
BOOL SetEndOfFile(HANDLE fileHandle) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (NT_SUCCESS(status) && !(file->access & FILE_WRITE_DATA)) status = STATUS_ACCESS_DENIED;
  if (NT_SUCCESS(status)) {
    std::uint64_t position;
    {
      std::lock_guard lock(file->mutex);
      position = file->position;
    }
    status = platform::SetFileEnd(*file, position);
  }
  if (!NT_SUCCESS(status)) {
    SetLastError(platform::Win32FromStatus(status));
    return FALSE;
  }
  return TRUE;
}

BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES /*attributes*/) {
  if (!pathName) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  // CreateDirectoryW makes only the last component: the path is converted, parsed and resolved
  // step by step, each step running only if those before it succeeded.
  std::u16string_view dos(pathName);
  // A drive always exists ("Z:" is the root; other drives are not there at all).
  if (dos.size() == 2 && dos[1] == u':') {
    SetLastError(dos[0] == u'Z' || dos[0] == u'z' ? ERROR_ALREADY_EXISTS : ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  UNICODE_STRING ntPath{0, 0, nullptr};
  NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(pathName, &ntPath, nullptr, nullptr);
  platform::ResolvedPath target;
  platform::NtPathParts parts;
  if (NT_SUCCESS(status)) status = platform::ParseNtPath(ntPath, &parts);
  // `parts` holds its own strings, so the NT path can go as soon as it is parsed, on the failure
  // path too.
  RtlFreeUnicodeString(&ntPath);
  // "Z:\" parses to no components. The root exists, so it is reported like any existing folder.
  if (NT_SUCCESS(status) && parts.components.empty()) status = STATUS_OBJECT_NAME_COLLISION;
  if (NT_SUCCESS(status)) status = platform::ResolveNtPath(parts, true, &target);
  if (NT_SUCCESS(status) && target.exists) status = STATUS_OBJECT_NAME_COLLISION;
  if (NT_SUCCESS(status) && mkdir(target.posix.c_str(), 0777) != 0) {
    int error = errno;
    status = error == ENOENT || error == ENOTDIR ? STATUS_OBJECT_PATH_NOT_FOUND
                                                 : platform::StatusFromErrno(error);
  }
  if (!NT_SUCCESS(status)) {
    SetLastError(platform::Win32FromStatus(status));
    return FALSE;
  }
  return TRUE;
}
