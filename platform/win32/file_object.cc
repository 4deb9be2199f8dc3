// The object behind a file or folder handle and the in-process registry of open files, which
// carries pending deletions until the last handle to a file in this process is closed.
#include "platform/win32/file_object.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

namespace platform {
namespace {

// The shared state of one file, however many handles it has. deletePath is filled only while
// deletePending is set.
struct OpenFile {
  int count = 0;
  bool deletePending = false;
  std::string deletePath;
};

struct Registry {
  std::mutex mutex;
  // The key is device and inode, not the path, so opens through different hard links or after a
  // rename share one entry.
  std::map<std::pair<dev_t, ino_t>, OpenFile> files;
};

Registry& OpenFiles() {
  static Registry* registry = new Registry;  // outlives static destructors of other units
  return *registry;
}

// Removes the name, if it still names this file: a folder only when it is empty.
void RemoveName(const std::string& path, dev_t dev, ino_t ino, bool directory) {
  // The path may by now belong to another file created in its place; comparing device and inode
  // keeps that one from being removed.
  struct stat st;
  if (stat(path.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) return;
  if (directory) {
    rmdir(path.c_str());  // a folder that is not empty stays
  } else {
    unlink(path.c_str());
  }
}

constexpr LONGLONG kTicksPerSecond = 10000000;
constexpr LONGLONG kUnixEpochTicks = 116444736000000000LL;  // 1970-01-01 in ticks since 1601

}  // namespace

// Constructing an object does not count the file as open: RegisterOpenFile adds the count that the
// destructor takes back.
FileObject::FileObject(int fd_, std::string path_, ACCESS_MASK access_, bool directory_, dev_t dev_,
                       ino_t ino_)
    : fd(fd_),
      access(access_),
      directory(directory_),
      dev(dev_),
      ino(ino_),
      path(std::move(path_)) {}

// Drops this object's count and, with the last one, carries out a pending deletion. With two
// handles open, closing a deleteOnClose one only marks the file; the name goes when the second
// closes.
FileObject::~FileObject() {
  Registry& registry = OpenFiles();
  {
    std::lock_guard lock(registry.mutex);
    auto it = registry.files.find({dev, ino});
    if (it != registry.files.end()) {
      OpenFile& file = it->second;
      if (deleteOnClose) {
        file.deletePending = true;
        file.deletePath = path;
      }
      if (--file.count == 0) {
        // The name goes while this description still holds its sharing reservation.
        if (file.deletePending) RemoveName(file.deletePath, dev, ino, directory);
        registry.files.erase(it);
      }
    }
  }
  // Closed last: an open descriptor keeps the inode number from being reused while the registry
  // still has it as a key.
  close(fd);
}

NTSTATUS RegisterOpenFile(dev_t dev, ino_t ino) {
  Registry& registry = OpenFiles();
  std::lock_guard lock(registry.mutex);
  // Creates an entry with count 0 for a file not yet open. Such an entry is never pending, so it
  // always goes on to a count of 1.
  OpenFile& file = registry.files[{dev, ino}];
  if (file.deletePending) return STATUS_DELETE_PENDING;
  ++file.count;
  return STATUS_SUCCESS;
}

// Does nothing for a file without an entry, since no later close would carry the deletion out.
// Clearing the flag also clears the path.
void SetDeletePending(dev_t dev, ino_t ino, bool pending, const std::string& path) {
  Registry& registry = OpenFiles();
  std::lock_guard lock(registry.mutex);
  auto it = registry.files.find({dev, ino});
  if (it == registry.files.end()) return;
  it->second.deletePending = pending;
  it->second.deletePath = pending ? path : std::string();
}

bool IsDeletePending(dev_t dev, ino_t ino) {
  Registry& registry = OpenFiles();
  std::lock_guard lock(registry.mutex);
  auto it = registry.files.find({dev, ino});
  return it != registry.files.end() && it->second.deletePending;
}

// Keeps a pending deletion aimed at the right name. If the deletion was requested through another
// hard link, the paths differ and the stored one stays.
void NoteRename(dev_t dev, ino_t ino, const std::string& from, const std::string& to) {
  Registry& registry = OpenFiles();
  std::lock_guard lock(registry.mutex);
  auto it = registry.files.find({dev, ino});
  if (it != registry.files.end() && it->second.deletePath == from) it->second.deletePath = to;
}

// An unknown handle leaves *file untouched; a handle to another kind of object sets it to null.
NTSTATUS LookupFile(HANDLE handle, std::shared_ptr<FileObject>* file) {
  std::shared_ptr<KernelObject> object = LookupHandle(handle);
  if (!object) return STATUS_INVALID_HANDLE;
  *file = std::dynamic_pointer_cast<FileObject>(object);
  return *file ? STATUS_SUCCESS : STATUS_OBJECT_TYPE_MISMATCH;
}

NTSTATUS SetFileEnd(FileObject& file, std::uint64_t size) {
  if (file.directory) return STATUS_INVALID_PARAMETER;
  // off_t is signed, so a larger value would turn negative in the casts below.
  if (size > static_cast<std::uint64_t>(INT64_MAX)) return STATUS_INVALID_PARAMETER;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return StatusFromErrno(errno);
  auto current = static_cast<std::uint64_t>(st.st_size);
  // Shrinking into a mapped range is refused: on Linux, touching a mapped page wholly past the end
  // of the file raises SIGBUS.
  if (size < current && size < MappedEndOf(file.dev, file.ino)) return STATUS_USER_MAPPED_FILE;
  int result;
  if (size > current) {
    // Reserve the blocks now, so a full disk shows here and not in a later write.
    do {
      // Mode 0 also moves the end of the file. Growing from 100 to 5000 bytes reserves 4900 bytes
      // from offset 100.
      result =
          fallocate(file.fd, 0, static_cast<off_t>(current), static_cast<off_t>(size - current));
    } while (result != 0 && errno == EINTR);
    if (result == 0) return STATUS_SUCCESS;
    // A file system without fallocate falls through to ftruncate, which sets the size without
    // reserving blocks.
    if (errno != EOPNOTSUPP && errno != ENOSYS) return StatusFromErrno(errno);
  } else if (size == current) {
    return STATUS_SUCCESS;
  }
  do {
    result = ftruncate(file.fd, static_cast<off_t>(size));
  } while (result != 0 && errno == EINTR);
  return result == 0 ? STATUS_SUCCESS : StatusFromErrno(errno);
}

// Returns 0 or an errno value, not an NTSTATUS; on failure *facts is left as it was.
int ReadFileFacts(int dirfd, const char* name, int flags, FileFacts* facts) {
  struct statx stx;
  if (statx(dirfd, name, flags, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) return errno;
  auto ticks = [](const struct statx_timestamp& t) {
    return FileTimeFromTimespec(
        timespec{static_cast<time_t>(t.tv_sec), static_cast<long>(t.tv_nsec)});
  };
  *facts = FileFacts{};
  facts->mode = stx.stx_mode;
  facts->directory = S_ISDIR(stx.stx_mode);
  if (facts->directory) {
    facts->attributes = FILE_ATTRIBUTE_DIRECTORY;
  } else {
    facts->attributes = FILE_ATTRIBUTE_ARCHIVE;
    // Read-only means that nobody has a write bit: 0444 counts, 0644 does not.
    if ((stx.stx_mode & 0222) == 0) facts->attributes |= FILE_ATTRIBUTE_READONLY;
    facts->endOfFile = stx.stx_size;
    // statx counts in 512-byte units whatever the file system's block size, so 8 blocks are 4096
    // bytes.
    facts->allocationSize = stx.stx_blocks * 512;
  }
  facts->lastAccessTime = ticks(stx.stx_atime);
  facts->lastWriteTime = ticks(stx.stx_mtime);
  facts->changeTime = ticks(stx.stx_ctime);
  // Not every file system records a creation time; the mask tells whether the field was filled.
  facts->creationTime = (stx.stx_mask & STATX_BTIME) ? ticks(stx.stx_btime) : facts->lastWriteTime;
  facts->links = stx.stx_nlink;
  return 0;
}

LONGLONG FileTimeFromTimespec(const struct timespec& time) {
  // Some file systems (tmpfs) keep any 64-bit second count: clamp to what ticks can hold.
  constexpr LONGLONG kFirstSecond = -kUnixEpochTicks / kTicksPerSecond;  // 1601-01-01
  // One second less than the quotient leaves room for the fraction added below, so the sum cannot
  // overflow.
  constexpr LONGLONG kLastSecond = (INT64_MAX - kUnixEpochTicks) / kTicksPerSecond - 1;
  if (time.tv_sec < kFirstSecond) return 0;
  if (time.tv_sec > kLastSecond) return INT64_MAX;
  // A tick is 100 ns, and a smaller remainder is dropped: 1 s and 550 ns after 1970 gives
  // 116444736010000005.
  return kUnixEpochTicks + static_cast<LONGLONG>(time.tv_sec) * kTicksPerSecond +
         time.tv_nsec / 100;
}

struct timespec TimespecFromFileTime(LONGLONG fileTime) {
  LONGLONG ticks = fileTime - kUnixEpochTicks;
  LONGLONG seconds = ticks / kTicksPerSecond;
  LONGLONG rest = ticks % kTicksPerSecond;
  // Division rounds toward zero, but tv_nsec must not be negative. One tick before 1970 gives 0
  // and -1, which becomes second -1 with 999999900 ns.
  if (rest < 0) {
    rest += kTicksPerSecond;
    --seconds;
  }
  struct timespec time;
  time.tv_sec = static_cast<time_t>(seconds);
  time.tv_nsec = static_cast<long>(rest * 100);
  return time;
}

// Failure to read the folder counts as not empty, so an error cannot pass for an empty folder.
bool FolderIsEmpty(int fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open.
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return false;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return false;
  }
  // The duplicate shares its read position with the original; without this, entries already read
  // through it would be missed.
  rewinddir(dir);
  bool empty = true;
  while (dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(dir);
  return empty;
}

}  // namespace platform
