// NtQueryInformationFile and NtSetInformationFile: sizes, position, attributes and times,
// deletion, end of file and rename.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/win32/file_object.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

using platform::FileObject;

namespace {

// Copies the record out with memcpy, so the caller's buffer needs neither the alignment of T nor a
// real T object in it. T must be trivially copyable, and the length has to be checked first
// because sizeof(T) bytes are read unconditionally.
template <class T>
T ReadRecord(const void* information) {
  T record;
  std::memcpy(&record, information, sizeof(T));
  return record;
}

// The counterpart for output: sizeof(T) bytes are written whatever the buffer holds, so each query
// case compares length with the record size before calling it.
template <class T>
void WriteRecord(void* information, const T& record) {
  std::memcpy(information, &record, sizeof(T));
}

// Applies times first and then the read-only attribute, both through the open descriptor, so the
// result does not depend on the file's current name. Each half is skipped when the record asks for
// no change to it.
NTSTATUS SetBasic(FileObject& file, const FILE_BASIC_INFORMATION& info) {
  if (!(file.access & FILE_WRITE_ATTRIBUTES)) return STATUS_ACCESS_DENIED;
  // Access and write times can be set; creation and change times cannot on Linux and are
  // ignored. 0 (and -1) leave a time as it is.
  struct timespec times[2];
  // UTIME_OMIT makes futimens leave that timestamp alone and ignore its tv_sec, so a slot not
  // overwritten below needs no other value.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_nsec = UTIME_OMIT;
  if (info.LastAccessTime.QuadPart > 0)
    times[0] = platform::TimespecFromFileTime(info.LastAccessTime.QuadPart);
  if (info.LastWriteTime.QuadPart > 0)
    times[1] = platform::TimespecFromFileTime(info.LastWriteTime.QuadPart);
  // With both slots omitted there is nothing to set and the call is skipped. If only the write
  // time is given, the access time stays omitted and keeps its value.
  if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT) &&
      futimens(file.fd, times) != 0)
    return platform::StatusFromErrno(errno);

  // Folders are never read-only here.
  if (info.FileAttributes == 0 || file.directory) return STATUS_SUCCESS;
  struct stat st;
  if (fstat(file.fd, &st) != 0) return platform::StatusFromErrno(errno);
  // Drops the file type bits, leaving permissions plus setuid, setgid and sticky, so that the
  // comparison with wanted and the value given to fchmod cover the same bits.
  mode_t mode = st.st_mode & 07777;
  // Read-only maps to having no write bit at all: 0664 becomes 0444. Clearing it gives write
  // permission back to the owner only, so 0444 becomes 0644 and not 0664. A file that already has
  // the owner bit is unchanged, and fchmod is then not called.
  mode_t wanted = (info.FileAttributes & FILE_ATTRIBUTE_READONLY) ? mode & ~0222 : mode | S_IWUSR;
  if (wanted != mode && fchmod(file.fd, wanted) != 0) return platform::StatusFromErrno(errno);
  return STATUS_SUCCESS;
}

// Sets or clears the delete mark; nothing is unlinked here. The mark is recorded by device and
// inode, the same key the standard query uses to report DeletePending.
NTSTATUS SetDisposition(FileObject& file, const FILE_DISPOSITION_INFORMATION& info) {
  if (!(file.access & DELETE)) return STATUS_ACCESS_DENIED;
  bool remove = info.DeleteFile != 0;
  // Held from here: FolderIsEmpty reads through the description a listing also reads through.
  std::lock_guard lock(file.mutex);
  // The checks apply only when the mark is being set. Clearing it goes straight to
  // SetDeletePending, even for a file that is read-only by now.
  if (remove) {
    struct stat st;
    if (fstat(file.fd, &st) != 0) return platform::StatusFromErrno(errno);
    if (!file.directory && (st.st_mode & 0222) == 0) return STATUS_CANNOT_DELETE;
    if (file.directory && !platform::FolderIsEmpty(file.fd)) return STATUS_DIRECTORY_NOT_EMPTY;
  }
  // file.path is read under the mutex because SetRename replaces it while holding the same one.
  platform::SetDeletePending(file.dev, file.ino, remove, file.path);
  return STATUS_SUCCESS;
}

// "/a/b" gives "/a". A slash at index 0 is kept, so "/a" gives "/" and not an empty string.
std::string ParentOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Whether an open of `path` for deletion with full sharing would be admitted.
NTSTATUS ProbeDelete(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY keeps
  // a terminal from becoming the controlling one.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return platform::StatusFromErrno(errno);
  NTSTATUS status = platform::ProbeSharing(fd, platform::kShareClassDelete,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  close(fd);
  return status;
}

// Works in three stages: turn the requested name into parsed path parts, resolve them and decide
// whether an existing target may be replaced, then rename and update the records. The caller must
// have checked that length covers the fixed record, since the header is read at once.
NTSTATUS SetRename(FileObject& file, const void* information, ULONG length) {
  if (!(file.access & DELETE)) return STATUS_ACCESS_DENIED;
  constexpr std::size_t kNameOffset = offsetof(FILE_RENAME_INFORMATION, FileName);
  auto header = ReadRecord<FILE_RENAME_INFORMATION>(information);
  if (header.RootDirectory) return STATUS_INVALID_PARAMETER;
  // FileNameLength counts bytes, so an odd value cannot be UTF-16. The name must also end inside
  // the buffer: with a length of 10, the five characters need kNameOffset + 10 bytes.
  if (header.FileNameLength % 2 != 0 || kNameOffset + header.FileNameLength > length)
    return STATUS_INVALID_PARAMETER;
  std::u16string name(header.FileNameLength / 2, u'\0');
  // Taken from the caller's buffer because the header copy holds only the fixed part of the
  // record, not the whole variable-length name.
  std::memcpy(name.data(), static_cast<const char*>(information) + kNameOffset,
              header.FileNameLength);

  // Held to the end, so file.path stays the same from building the target through the rename to
  // its replacement.
  std::lock_guard lock(file.mutex);
  platform::NtPathParts parts;
  if (name.find(u'\\') == std::u16string::npos) {
    // A bare name: a new name in the same folder.
    std::string leaf;
    // A bare name must be exactly one component: a '/' would split the POSIX path and a NUL would
    // cut it short. The leaf string only receives the conversion; what matters is whether the name
    // converts to UTF-8.
    if (name.empty() || name == u"." || name == u".." || name.find(u'/') != std::u16string::npos ||
        name.find(u'\0') != std::u16string::npos || !platform::Utf16ToUtf8(name, &leaf))
      return STATUS_OBJECT_NAME_INVALID;
    std::u16string target = u"\\??\\" + platform::PosixToDosPath(ParentOf(file.path));
    if (target.back() != u'\\') target.push_back(u'\\');
    target += name;
    UNICODE_STRING text{static_cast<USHORT>(target.size() * 2),
                        static_cast<USHORT>(target.size() * 2), target.data()};
    // UNICODE_STRING holds its lengths in 16 bits. A longer target has been truncated in text, so
    // this return must come before ParseNtPath reads it.
    if (target.size() * 2 > 0xFFFF) return STATUS_NAME_TOO_LONG;
    NTSTATUS status = platform::ParseNtPath(text, &parts);
    if (!NT_SUCCESS(status)) return status;
  } else {
    if (name.size() * 2 > 0xFFFF) return STATUS_NAME_TOO_LONG;
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                        name.data()};
    NTSTATUS status = platform::ParseNtPath(text, &parts);
    if (!NT_SUCCESS(status)) return status;
  }
  // The last component becomes the new name, so there must be one, and it may not be followed by a
  // separator.
  if (parts.components.empty() || parts.trailingSeparator) return STATUS_OBJECT_NAME_INVALID;

  platform::ResolvedPath target;
  NTSTATUS status = platform::ResolveNtPath(parts, true, &target);
  if (!NT_SUCCESS(status)) return status;
  std::string destination = target.posix;
  bool replace = false;
  if (target.exists) {
    // Device and inode identify the file whatever its spelling. Renaming /d/a.txt to A.TXT can
    // resolve to the existing /d/a.txt, so the destination is rebuilt as /d/A.TXT from the
    // requested component. ReplaceIfExists is not consulted here.
    if (target.st.st_dev == file.dev && target.st.st_ino == file.ino) {
      // The file itself under this or another spelling: take the spelling asked for.
      destination = ParentOf(target.posix) + (ParentOf(target.posix) == "/" ? "" : "/") +
                    parts.components.back();
      if (destination == file.path) return STATUS_SUCCESS;
    } else {
      if (!header.ReplaceIfExists) return STATUS_OBJECT_NAME_COLLISION;
      // Folders, read-only files and files held without delete sharing are not replaced.
      if (S_ISDIR(target.st.st_mode) || file.directory) return STATUS_ACCESS_DENIED;
      if ((target.st.st_mode & 0222) == 0) return STATUS_ACCESS_DENIED;
      NTSTATUS probe = ProbeDelete(target.posix);
      if (probe == STATUS_SHARING_VIOLATION) return STATUS_ACCESS_DENIED;
      // A target that vanished after it was resolved is no obstacle, so not found is let through
      // and the rename goes ahead.
      if (!NT_SUCCESS(probe) && probe != STATUS_OBJECT_NAME_NOT_FOUND) return probe;
      replace = true;  // onto the existing spelling, in one step
    }
  }
  int result;
  if (replace) {
    result = rename(file.path.c_str(), destination.c_str());
  } else {
    // RENAME_NOREPLACE has the kernel refuse with EEXIST if something has taken the name since it
    // was resolved.
    result =
        renameat2(AT_FDCWD, file.path.c_str(), AT_FDCWD, destination.c_str(), RENAME_NOREPLACE);
    // EINVAL can mean that the filesystem does not support the flag, ENOSYS that the kernel lacks
    // the call. After the retry, result and errno describe the plain rename.
    if (result != 0 && (errno == EINVAL || errno == ENOSYS))
      result = rename(file.path.c_str(), destination.c_str());
  }
  if (result != 0) {
    switch (errno) {
      case EEXIST:
        return STATUS_OBJECT_NAME_COLLISION;
      case ENOTEMPTY:
      case EISDIR:
        return STATUS_ACCESS_DENIED;
      case ENOENT:
        return STATUS_OBJECT_NAME_NOT_FOUND;
      default:
        return platform::StatusFromErrno(errno);
    }
  }
  // Needs both the old and the new path, so it runs before file.path is overwritten, and only
  // after the rename has succeeded.
  platform::NoteRename(file.dev, file.ino, file.path, destination);
  file.path = destination;
  return STATUS_SUCCESS;
}

}  // namespace

NTSTATUS NtQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS informationClass) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  ULONG_PTR written = 0;
  // A null buffer with length 0 passes here and is then turned down by the length check of its
  // class. A failed handle lookup takes precedence over either error.
  if (NT_SUCCESS(status) && !information && length > 0) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    switch (informationClass) {
      case FileStandardInformation: {
        if (length < sizeof(FILE_STANDARD_INFORMATION)) {
          status = STATUS_INFO_LENGTH_MISMATCH;
          break;
        }
        platform::FileFacts facts;
        // The empty path with AT_EMPTY_PATH asks about the descriptor itself, so the facts stay
        // right after a rename. A nonzero result is an errno value.
        if (int error = platform::ReadFileFacts(file->fd, "", AT_EMPTY_PATH, &facts)) {
          status = platform::StatusFromErrno(error);
          break;
        }
        FILE_STANDARD_INFORMATION info{};
        info.AllocationSize.QuadPart = static_cast<LONGLONG>(facts.allocationSize);
        info.EndOfFile.QuadPart = static_cast<LONGLONG>(facts.endOfFile);
        info.NumberOfLinks = facts.links;
        info.DeletePending = platform::IsDeletePending(file->dev, file->ino);
        info.Directory = file->directory;
        WriteRecord(information, info);
        written = sizeof(info);
        break;
      }
      case FileBasicInformation: {
        if (length < sizeof(FILE_BASIC_INFORMATION)) {
          status = STATUS_INFO_LENGTH_MISMATCH;
          break;
        }
        platform::FileFacts facts;
        if (int error = platform::ReadFileFacts(file->fd, "", AT_EMPTY_PATH, &facts)) {
          status = platform::StatusFromErrno(error);
          break;
        }
        FILE_BASIC_INFORMATION info{};
        info.CreationTime.QuadPart = facts.creationTime;
        info.LastAccessTime.QuadPart = facts.lastAccessTime;
        info.LastWriteTime.QuadPart = facts.lastWriteTime;
        info.ChangeTime.QuadPart = facts.changeTime;
        info.FileAttributes = facts.attributes;
        WriteRecord(information, info);
        written = sizeof(info);
        break;
      }
      case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
          status = STATUS_INFO_LENGTH_MISMATCH;
          break;
        }
        FILE_POSITION_INFORMATION info{};
        {
          // The lock covers just the read of position, which the set call changes under the same
          // mutex.
          std::lock_guard lock(file->mutex);
          info.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(file->position);
        }
        WriteRecord(information, info);
        written = sizeof(info);
        break;
      }
      default:
        status = STATUS_INVALID_INFO_CLASS;
        break;
    }
  }
  // The status block is optional and is filled on failure too. Information is then 0, because
  // written is set only after a record has been copied out.
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = written;
  }
  return status;
}

NTSTATUS NtSetInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS informationClass) {
  std::shared_ptr<FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  // Unlike the query, a null buffer is refused here whatever the length, since every supported
  // class reads a record from it.
  if (NT_SUCCESS(status) && !information) status = STATUS_INVALID_PARAMETER;
  if (NT_SUCCESS(status)) {
    switch (informationClass) {
      case FileBasicInformation:
        status = length < sizeof(FILE_BASIC_INFORMATION)
                     ? STATUS_INFO_LENGTH_MISMATCH
                     : SetBasic(*file, ReadRecord<FILE_BASIC_INFORMATION>(information));
        break;
      case FileDispositionInformation:
        status = length < sizeof(FILE_DISPOSITION_INFORMATION)
                     ? STATUS_INFO_LENGTH_MISMATCH
                     : SetDisposition(*file, ReadRecord<FILE_DISPOSITION_INFORMATION>(information));
        break;
      case FileEndOfFileInformation: {
        if (length < sizeof(FILE_END_OF_FILE_INFORMATION)) {
          status = STATUS_INFO_LENGTH_MISMATCH;
          break;
        }
        LONGLONG size = ReadRecord<FILE_END_OF_FILE_INFORMATION>(information).EndOfFile.QuadPart;
        // Access is tested before the value, so a handle without write access gets access denied
        // even for a negative size.
        if (!(file->access & FILE_WRITE_DATA)) {
          status = STATUS_ACCESS_DENIED;
        } else if (size < 0) {
          status = STATUS_INVALID_PARAMETER;
        } else {
          status = platform::SetFileEnd(*file, static_cast<std::uint64_t>(size));
        }
        break;
      }
      case FilePositionInformation: {
        if (length < sizeof(FILE_POSITION_INFORMATION)) {
          status = STATUS_INFO_LENGTH_MISMATCH;
          break;
        }
        LONGLONG position =
            ReadRecord<FILE_POSITION_INFORMATION>(information).CurrentByteOffset.QuadPart;
        // The signed value is checked before the cast, as -1 would otherwise become a huge
        // unsigned offset. The position is only stored, without comparing it with the file's size.
        if (position < 0) {
          status = STATUS_INVALID_PARAMETER;
        } else {
          std::lock_guard lock(file->mutex);
          file->position = static_cast<std::uint64_t>(position);
        }
        break;
      }
      case FileRenameInformation:
        // Passes the raw buffer and its length, not a copied record, because the name runs on past
        // the fixed part.
        status = length < sizeof(FILE_RENAME_INFORMATION) ? STATUS_INFO_LENGTH_MISMATCH
                                                          : SetRename(*file, information, length);
        break;
      default:
        status = STATUS_INVALID_INFO_CLASS;
        break;
    }
  }
  if (ioStatus) {
    ioStatus->Status = status;
    ioStatus->Information = 0;
  }
  return status;
}
