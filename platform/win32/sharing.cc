// Windows share modes across handles and processes, built on open-file-description locks.
//
// Far beyond any real file size lie six marker bytes. An open read-locks the "has" byte of each
// class it holds (read, write, delete) and the "denies" byte of each class it does not share.
// A new open conflicts when another description holds a "denies" byte of a class it wants, or a
// "has" byte of a class it does not share. F_OFD_GETLK asks whether any other description holds
// a byte (a write-lock probe conflicts with every read lock); flock(LOCK_EX) on the new
// description makes test-and-take atomic. OFD locks belong to the open file description, so
// they live while any duplicate of its descriptor is open, and closing another descriptor of
// the same file never drops them (classic F_SETLK locks would).
#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/win32/file_object.h"

namespace platform {
namespace {

constexpr off_t kMarkerBase = 0x7FFFFFFF00000000LL;
constexpr off_t kHasOffset = 0;     // + class index: the holder has read / write / delete access
constexpr off_t kDeniesOffset = 3;  // + class index: the holder does not share that class
constexpr off_t kMarkerCount = 6;

int ClassIndex(unsigned cls) {
  return cls == kShareClassRead ? 0 : cls == kShareClassWrite ? 1 : 2;
}

constexpr unsigned kClasses[] = {kShareClassRead, kShareClassWrite, kShareClassDelete};

// Errors of file systems that keep no locks: there, sharing is not enforced.
bool LocksUnsupported(int error) {
  return error == ENOLCK || error == EOPNOTSUPP || error == EINVAL || error == ENOSYS;
}

// True when another open file description holds a byte of the `length` marker bytes from `offset`.
bool MarkerHeld(int fd, off_t offset, off_t length, int* error) {
  struct flock probe {};
  probe.l_type = F_WRLCK;
  probe.l_whence = SEEK_SET;
  probe.l_start = kMarkerBase + offset;
  probe.l_len = length;
  probe.l_pid = 0;
  if (fcntl(fd, F_OFD_GETLK, &probe) != 0) {
    if (!LocksUnsupported(errno)) *error = errno;
    return false;
  }
  return probe.l_type != F_UNLCK;
}

// Read-locks the `length` marker bytes from `offset`.
bool TakeMarkers(int fd, off_t offset, off_t length) {
  struct flock lock {};
  lock.l_type = F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = kMarkerBase + offset;
  lock.l_len = length;
  lock.l_pid = 0;
  while (fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno == EINTR) continue;
    return LocksUnsupported(errno);
  }
  return true;
}

NTSTATUS Test(int fd, unsigned classes, unsigned share) {
  int error = 0;
  // Mostly nobody else holds any marker: one probe of all six answers that.
  if (!MarkerHeld(fd, 0, kMarkerCount, &error) && error == 0) return STATUS_SUCCESS;
  error = 0;
  for (unsigned cls : kClasses) {
    int index = ClassIndex(cls);
    if ((classes & cls) && MarkerHeld(fd, kDeniesOffset + index, 1, &error))
      return STATUS_SHARING_VIOLATION;
    if (!(share & cls) && MarkerHeld(fd, kHasOffset + index, 1, &error))
      return STATUS_SHARING_VIOLATION;
    if (error != 0) return StatusFromErrno(error);
  }
  return STATUS_SUCCESS;
}

enum class Section { kLocked, kUnsupported, kBusy };

// flock(LOCK_EX) with a bound: the lock is only ever held for a few system calls, so a holder
// that keeps it for seconds is not one of ours.
Section LockExclusive(int fd) {
  struct timespec pause = {0, 200000};  // 0.2 ms, doubling up to 10 ms
  for (long waited_ns = 0; waited_ns < 5000000000L;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Section::kLocked;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK)
      return LocksUnsupported(errno) ? Section::kUnsupported : Section::kBusy;
    nanosleep(&pause, nullptr);
    waited_ns += pause.tv_nsec;
    if (pause.tv_nsec < 10000000) pause.tv_nsec *= 2;
  }
  return Section::kBusy;
}

class ExclusiveSection {
 public:
  explicit ExclusiveSection(int fd) : fd_(fd), state_(LockExclusive(fd)) {}
  ~ExclusiveSection() {
    if (state_ == Section::kLocked) flock(fd_, LOCK_UN);
  }
  bool entered() const { return state_ != Section::kBusy; }

 private:
  int fd_;
  Section state_;
};

}  // namespace

ACCESS_MASK MapGenericAccess(ACCESS_MASK access) {
  constexpr ACCESS_MASK kRead =
      FILE_READ_DATA | FILE_READ_ATTRIBUTES | FILE_READ_EA | READ_CONTROL | SYNCHRONIZE;
  constexpr ACCESS_MASK kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES |
                                 FILE_WRITE_EA | READ_CONTROL | SYNCHRONIZE;
  constexpr ACCESS_MASK kExecute = FILE_EXECUTE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE;
  constexpr ACCESS_MASK kAll = 0x001F01FF;  // every standard and file-specific right
  ACCESS_MASK mapped = access & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
  if (access & GENERIC_READ) mapped |= kRead;
  if (access & GENERIC_WRITE) mapped |= kWrite;
  if (access & GENERIC_EXECUTE) mapped |= kExecute;
  if (access & GENERIC_ALL) mapped |= kAll;
  return mapped;
}

unsigned ShareClassesOf(ACCESS_MASK access) {
  access = MapGenericAccess(access);
  unsigned classes = 0;
  if (access & (FILE_READ_DATA | FILE_EXECUTE)) classes |= kShareClassRead;
  if (access & (FILE_WRITE_DATA | FILE_APPEND_DATA)) classes |= kShareClassWrite;
  if (access & DELETE) classes |= kShareClassDelete;
  return classes;
}

NTSTATUS ReserveSharing(int fd, unsigned classes, unsigned share) {
  // An open that neither reads, writes nor deletes is not checked and reserves nothing.
  if (classes == 0) return STATUS_SUCCESS;
  ExclusiveSection section(fd);
  if (!section.entered()) return STATUS_SHARING_VIOLATION;
  NTSTATUS status = Test(fd, classes, share);
  if (!NT_SUCCESS(status)) return status;
  bool wanted[kMarkerCount] = {};
  for (unsigned cls : kClasses) {
    int index = ClassIndex(cls);
    wanted[kHasOffset + index] = (classes & cls) != 0;
    wanted[kDeniesOffset + index] = (share & cls) == 0;
  }
  // Each run of neighbouring markers in one lock.
  for (off_t start = 0; start < kMarkerCount;) {
    if (!wanted[start]) {
      ++start;
      continue;
    }
    off_t end = start + 1;
    while (end < kMarkerCount && wanted[end]) ++end;
    if (!TakeMarkers(fd, start, end - start)) return StatusFromErrno(errno);
    start = end;
  }
  return STATUS_SUCCESS;
}

NTSTATUS ProbeSharing(int fd, unsigned classes, unsigned share) {
  if (classes == 0) return STATUS_SUCCESS;
  ExclusiveSection section(fd);
  if (!section.entered()) return STATUS_SHARING_VIOLATION;
  return Test(fd, classes, share);
}

}  // namespace platform
