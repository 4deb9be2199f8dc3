// The recursive walk under WalkDirectoryTree and VisitDirectory: one growable path buffer for the
// whole walk, 4096-byte listings, depth first, visitors fixed at compile time.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "platform/win32/ntfile.h"
#include "shell/error_info.h"
#include "shell/nt_file.h"

namespace directory_walk {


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

inline bool IsDotEntry(const WCHAR* name, std::size_t units) {
  return (units == 1 && name[0] == u'.') || (units == 2 && name[0] == u'.' && name[1] == u'.');
}

// Walks the folder named by the working path (which ends in "\\"). After a visitor or a nested
// walk has failed, the step returns at once, or with `drain` reads the rest of the listing
// without visiting anything.
template <bool drain, class OnFile, class OnDirectory>
bool WalkStep(WorkingPath* path, bool topLevel, OnFile& onFile, OnDirectory& onDirectory,
              ErrorInfo* error) {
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
  bool result = true;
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
    if (!result) continue;  // draining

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
          result = path->Append(name, nameUnits, true, error) &&
                   WalkStep<drain>(path, false, onFile, onDirectory, error) &&
                   onDirectory(path->View(), error);
        }
      } else {
        result = path->Append(name, nameUnits, false, error) && onFile(path->View(), size, error);
      }
      path->CutTo(folderUnits);

      if (!result || next == 0) break;
      offset += next;
    }
    if (!drain && !result) return false;
  }
  return result;
}


template <bool drain, class OnFile, class OnDirectory>
bool WalkTree(const UNICODE_STRING& directory, OnFile& onFile, OnDirectory& onDirectory,
              ErrorInfo* error) {
  const std::size_t units = directory.Length / sizeof(WCHAR);
  if (units != 0 && directory.Buffer[units - 1] == u'\\') {
    WorkingPath path(directory.Buffer, units, directory.Length, false);
    return WalkStep<drain>(&path, true, onFile, onDirectory, error);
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
  return WalkStep<drain>(&path, true, onFile, onDirectory, error);
}

}  // namespace directory_walk

// Walks every file below `directory`: visitFile(path, size, error, context...) for each file and
// visitDirectory(path, error, context...) for each folder after its own walk (its path ends in
// "\"). Either returns false to stop visiting; every open listing is still read to its end.
// Paths are views of the walk's one buffer, valid only during the call. True when the walk
// completed; false when a visitor stopped it, or a nested folder could not be opened or listed
// (the error then names "NtOpenFile" or "NtQueryDirectoryFile"). A top folder that cannot be
// opened counts as empty.
template <auto visitFile, auto visitDirectory, class... Context>
bool VisitDirectory(const UNICODE_STRING& directory, ErrorInfo* error, Context... context) {
  auto onFile = [&](const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* walkError) {
    return visitFile(path, size, walkError, context...);
  };
  auto onDirectory = [&](const UNICODE_STRING& path, ErrorInfo* walkError) {
    return visitDirectory(path, walkError, context...);
  };
  return directory_walk::WalkTree<true>(directory, onFile, onDirectory, error);
}
