// The recursive directory walk of nt_file.h and the walks built on it.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "platform/win32/ntfile.h"
#include "shell/nt_file.h"

namespace {

constexpr std::size_t kListingBufferSize = 4096;
constexpr std::size_t kPathGrowthSlack = 200;  // bytes added whenever the path buffer grows
constexpr std::size_t kMaxPathBytes = 0xFFFE;  // the largest even UNICODE_STRING length

// The working path of a walk: one buffer for the whole walk, grown in place. It starts as the
// caller's buffer (read only) or as an owned copy, and is owned from its first growth on.
class WorkingPath {
 public:
  WorkingPath(const WCHAR* buffer, std::size_t units, std::size_t capacityBytes, bool owned)
      : buffer_(const_cast<WCHAR*>(buffer)),
        units_(units),
        capacity_(capacityBytes),
        owned_(owned) {}
  WorkingPath(const WorkingPath&) = delete;
  WorkingPath& operator=(const WorkingPath&) = delete;
  ~WorkingPath() {
    if (owned_) std::free(buffer_);
  }

  std::size_t units() const { return units_; }
  void CutTo(std::size_t units) { units_ = units; }

  UNICODE_STRING View() const {
    UNICODE_STRING view;
    view.Length = static_cast<USHORT>(units_ * sizeof(WCHAR));
    view.MaximumLength = view.Length;
    view.Buffer = buffer_;
    return view;
  }

  // Appends `name` (and a "\" when `separator`).
  bool Append(const WCHAR* name, std::size_t nameUnits, bool separator, ErrorInfo* error) {
    const std::size_t newUnits = units_ + nameUnits + (separator ? 1 : 0);
    const std::size_t needed = newUnits * sizeof(WCHAR);
    if (needed > kMaxPathBytes) {
      error->SetNtStatus("WalkDirectoryTree", STATUS_NAME_TOO_LONG);
      return false;
    }
    if (needed > capacity_ || !owned_) {
      if (!Grow(needed, error)) return false;
    }
    std::memcpy(buffer_ + units_, name, nameUnits * sizeof(WCHAR));
    if (separator) buffer_[newUnits - 1] = u'\\';
    units_ = newUnits;
    return true;
  }

 private:
  bool Grow(std::size_t needed, ErrorInfo* error) {
    const std::size_t capacity = needed + kPathGrowthSlack;
    auto* buffer = static_cast<WCHAR*>(std::malloc(capacity));
    if (buffer == nullptr) {
      error->SetMallocFailure(capacity, errno);
      return false;
    }
    if (units_ != 0) std::memcpy(buffer, buffer_, units_ * sizeof(WCHAR));
    if (owned_) std::free(buffer_);
    buffer_ = buffer;
    capacity_ = capacity;
    owned_ = true;
    return true;
  }

  WCHAR* buffer_;
  std::size_t units_;
  std::size_t capacity_;
  bool owned_;
};

bool IsDotEntry(const WCHAR* name, std::size_t units) {
  return (units == 1 && name[0] == u'.') || (units == 2 && name[0] == u'.' && name[1] == u'.');
}

// Walks the folder named by the working path (which ends in "\").
bool WalkStep(WorkingPath* path, bool topLevel, const FileCallback& onFile,
              const DirectoryCallback& onDirectory, ErrorInfo* error) {
  HANDLE handle = INVALID_HANDLE_VALUE;
  {
    UNICODE_STRING name = path->View();
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtOpenFile(&handle, SYNCHRONIZE | FILE_LIST_DIRECTORY, &attributes, &io,
                   FILE_SHARE_READ | FILE_SHARE_WRITE,
                   FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    if (NT_ERROR(status)) {
      if (topLevel) return true;  // a missing or unreadable top folder is an empty one
      error->SetNtStatus("NtOpenFile", status);
      return false;
    }
  }
  NtHandle folder(handle);
  const std::size_t folderUnits = path->units();

  alignas(FILE_DIRECTORY_INFORMATION) std::uint8_t listing[kListingBufferSize];
  for (;;) {
    IO_STATUS_BLOCK io{};
    const NTSTATUS status =
        NtQueryDirectoryFile(folder.get(), nullptr, nullptr, nullptr, &io, listing,
                             sizeof(listing), FileDirectoryInformation, FALSE, nullptr, FALSE);
    if (status == STATUS_NO_MORE_FILES) break;
    if (status < 0) {
      error->SetNtStatus("NtQueryDirectoryFile", status);
      return false;
    }

    std::size_t offset = 0;
    for (;;) {
      const auto* entry = reinterpret_cast<const FILE_DIRECTORY_INFORMATION*>(listing + offset);
      const WCHAR* name = reinterpret_cast<const WCHAR*>(
          listing + offset + offsetof(FILE_DIRECTORY_INFORMATION, FileName));
      const std::size_t nameUnits = entry->FileNameLength / sizeof(WCHAR);
      const std::uint64_t size = static_cast<std::uint64_t>(entry->EndOfFile.QuadPart);
      const ULONG next = entry->NextEntryOffset;

      if (entry->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        if (!IsDotEntry(name, nameUnits)) {
          if (!path->Append(name, nameUnits, true, error)) return false;
          if (!WalkStep(path, false, onFile, onDirectory, error)) return false;
          if (onDirectory && !onDirectory(path->View(), error)) return false;
        }
      } else {
        if (!path->Append(name, nameUnits, false, error)) return false;
        if (onFile && !onFile(path->View(), size, error)) return false;
      }
      path->CutTo(folderUnits);

      if (next == 0) break;
      offset += next;
    }
  }
  return true;
}

}  // namespace

bool WalkDirectoryTree(const UNICODE_STRING& directory, const FileCallback& onFile,
                       const DirectoryCallback& onDirectory, ErrorInfo* error) {
  const std::size_t units = directory.Length / sizeof(WCHAR);
  if (units != 0 && directory.Buffer[units - 1] == u'\\') {
    WorkingPath path(directory.Buffer, units, directory.Length, false);
    return WalkStep(&path, true, onFile, onDirectory, error);
  }

  const std::size_t capacity = std::size_t{directory.Length} + sizeof(WCHAR);
  if (capacity > kMaxPathBytes) {
    error->SetNtStatus("WalkDirectoryTree", STATUS_NAME_TOO_LONG);
    return false;
  }
  auto* buffer = static_cast<WCHAR*>(std::malloc(capacity));
  if (buffer == nullptr) {
    error->SetMallocFailure(capacity, errno);
    return false;
  }
  if (units != 0) std::memcpy(buffer, directory.Buffer, directory.Length);
  buffer[units] = u'\\';
  WorkingPath path(buffer, units + 1, capacity, true);
  return WalkStep(&path, true, onFile, onDirectory, error);
}

bool GetDirectorySize(const UNICODE_STRING& directory, std::uint64_t* total, ErrorInfo* error) {
  return WalkDirectoryTree(
      directory,
      [total](const UNICODE_STRING&, std::uint64_t size, ErrorInfo*) {
        *total += size;
        return true;
      },
      [](const UNICODE_STRING&, ErrorInfo*) { return true; }, error);
}

bool DeletePathCallback(const UNICODE_STRING& path, ErrorInfo* error) {
  return DeleteFileByPath(path, error);
}
