// Internal pieces of the NT file implementation: NT path resolution, sharing reservations, the
// object behind a file or folder handle with the in-process registry of open files, and the
// table of live mapped views. Not for the launcher's own code.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/internal.h"
#include "platform/win32/ntfile.h"

namespace platform {

// ---------------------------------------------------------------------------------------------
// NT paths (ntpath_resolve.cc)

// "\??\Z:\a\b" split into its components below the root, as UTF-8 bytes.
struct NtPathParts {
  std::vector<std::string> components;
  bool trailingSeparator = false;  // the text ended in one "\" (the root itself does not count)
};

// Checks the syntax: no "\??\" prefix or no "X:\" -> STATUS_OBJECT_PATH_SYNTAX_BAD; another
// drive -> STATUS_OBJECT_PATH_NOT_FOUND; "." / ".." / empty components, "/" or NUL in a name,
// text without a byte form, a Length that is odd or above MaximumLength ->
// STATUS_OBJECT_NAME_INVALID.
NTSTATUS ParseNtPath(const UNICODE_STRING& name, NtPathParts* parts);

struct ResolvedPath {
  std::string posix;    // existing components spelled as on disk; a missing leaf as given
  bool exists = false;  // the leaf exists (`st` is its stat, symbolic links followed)
  struct stat st {};
};

// Finds the object a parsed path names. Exact names first; with `caseInsensitive`, a component
// that does not exist is looked up in its folder by an ASCII case-insensitive match (the lowest
// in byte order among several). A missing leaf is success with `exists` false; a missing or
// non-folder component on the way is STATUS_OBJECT_PATH_NOT_FOUND.
NTSTATUS ResolveNtPath(const NtPathParts& parts, bool caseInsensitive, ResolvedPath* out);

// Both steps at once.
NTSTATUS ResolveNtPath(const UNICODE_STRING& name, bool caseInsensitive, ResolvedPath* out);

bool AsciiCaseEqual(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------------------------
// Access and sharing (sharing.cc)

constexpr unsigned kShareClassRead = FILE_SHARE_READ;
constexpr unsigned kShareClassWrite = FILE_SHARE_WRITE;
constexpr unsigned kShareClassDelete = FILE_SHARE_DELETE;

// GENERIC_* rights replaced by the file rights they stand for.
ACCESS_MASK MapGenericAccess(ACCESS_MASK access);
// Which of read / write / delete an access mask counts as for sharing (FILE_SHARE_* bits).
unsigned ShareClassesOf(ACCESS_MASK access);

// Admits a new open of the file behind `fd` (a fresh open file description) with the given
// classes and share mode, or returns STATUS_SHARING_VIOLATION. On success the description holds
// its reservation until its last descriptor closes. Atomic across threads and processes.
NTSTATUS ReserveSharing(int fd, unsigned classes, unsigned share);
// Whether such an open would be admitted; takes nothing.
NTSTATUS ProbeSharing(int fd, unsigned classes, unsigned share);

// ---------------------------------------------------------------------------------------------
// File objects (file_object.cc)

// Directory listing state of a folder object.
struct DirectoryCursor {
  bool loaded = false;
  std::vector<std::string> names;  // ".", "..", then the folder's entries in listing order
  std::size_t next = 0;
};

class FileObject final : public KernelObject {
 public:
  // Takes `fd` over. The open must have been registered with RegisterOpenFile.
  FileObject(int fd, std::string path, ACCESS_MASK access, bool directory, dev_t dev, ino_t ino);
  ~FileObject() override;
  FileObject(const FileObject&) = delete;
  FileObject& operator=(const FileObject&) = delete;

  const int fd;
  const ACCESS_MASK access;
  const bool directory;
  const dev_t dev;
  const ino_t ino;

  std::mutex mutex;  // guards the members below
  std::string path;
  std::uint64_t position = 0;
  bool deleteOnClose = false;
  DirectoryCursor cursor;
};

// Counts an open of (dev, ino) in this process; STATUS_DELETE_PENDING when the file is already
// marked for deletion.
NTSTATUS RegisterOpenFile(dev_t dev, ino_t ino);
// Marks (or unmarks) the file for deletion at the last close in this process; `path` is the
// name that goes.
void SetDeletePending(dev_t dev, ino_t ino, bool pending, const std::string& path);
bool IsDeletePending(dev_t dev, ino_t ino);
// A rename through any handle moves a pending deletion's name along.
void NoteRename(dev_t dev, ino_t ino, const std::string& from, const std::string& to);

// The file object behind a handle: STATUS_INVALID_HANDLE for an unknown handle,
// STATUS_OBJECT_TYPE_MISMATCH for a handle of another kind.
NTSTATUS LookupFile(HANDLE handle, std::shared_ptr<FileObject>* file);

// Sets the end of file (growth reserves blocks); STATUS_USER_MAPPED_FILE when that would cut a
// live view of this process.
NTSTATUS SetFileEnd(FileObject& file, std::uint64_t size);

// ---------------------------------------------------------------------------------------------
// Mapped views (mapping.cc)

// The end (file offset) of the furthest live view of (dev, ino) in this process; 0 when none.
std::uint64_t MappedEndOf(dev_t dev, ino_t ino);

// ---------------------------------------------------------------------------------------------
// What listings and queries report of a file

struct FileFacts {
  bool directory = false;
  ULONG attributes = 0;       // FILE_ATTRIBUTE_DIRECTORY, or ARCHIVE (| READONLY without w bits)
  LONGLONG creationTime = 0;  // birth time where the file system keeps it, else the write time
  LONGLONG lastAccessTime = 0;
  LONGLONG lastWriteTime = 0;
  LONGLONG changeTime = 0;
  std::uint64_t endOfFile = 0;       // 0 for folders
  std::uint64_t allocationSize = 0;  // blocks * 512; 0 for folders
  std::uint32_t links = 0;
  mode_t mode = 0;
};

// statx of `name` relative to `dirfd` (AT_EMPTY_PATH with "" for the descriptor itself);
// `flags` as for statx. Returns 0 or an errno value.
int ReadFileFacts(int dirfd, const char* name, int flags, FileFacts* facts);

// 100 ns ticks since 1601-01-01 UTC.
LONGLONG FileTimeFromTimespec(const struct timespec& time);
struct timespec TimespecFromFileTime(LONGLONG fileTime);

// Whether the folder open on `fd` holds no entry but "." and "..".
bool FolderIsEmpty(int fd);

}  // namespace platform
