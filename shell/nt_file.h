// Native NT file input and output: owned handles and read-only views, opens, creates, reads and
// writes at offsets, deletes, renames, whole-file mappings and the recursive directory walk.
//
// Every operation takes an ErrorInfo as its last argument, fills it only on failure (with the
// failed call's name and its NTSTATUS, or Win32 error for the Win32 calls) and logs nothing.
// Paths are NT paths ("\??\Z:\..."); an NtPath converts to `const UNICODE_STRING&`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/win32/types.h"
#include "shell/error_info.h"

// Code of the record that ReadWholeFile and CopyFileMapped fill for a file of 4 GiB or more,
// which they cannot move in one 32-bit transfer (Windows' STATUS_FILE_TOO_LARGE).
constexpr NTSTATUS kFileTooLargeStatus = static_cast<NTSTATUS>(0xC0000904u);

// An owned file handle; the empty value is INVALID_HANDLE_VALUE. Closed with NtClose.
class NtHandle {
 public:
  NtHandle() = default;
  explicit NtHandle(HANDLE handle) : handle_(handle) {}
  NtHandle(const NtHandle&) = delete;
  NtHandle& operator=(const NtHandle&) = delete;
  NtHandle(NtHandle&& other) noexcept : handle_(other.release()) {}
  NtHandle& operator=(NtHandle&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  ~NtHandle() { reset(); }

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }

  // Gives the handle up without closing it; the owner is empty afterwards.
  HANDLE release() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle;
  }
  // Closes the owned handle (if any) and takes `handle`.
  void reset(HANDLE handle = INVALID_HANDLE_VALUE);

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

// A read-only view of a whole file. Null `data` is a failed mapping; an empty file gives a
// non-null `data` (a static empty area) with `size` 0. Unmapped by its owner when `size` != 0.
struct MappedView {
  const std::uint8_t* data = nullptr;
  std::uint64_t size = 0;

  MappedView() = default;
  MappedView(const std::uint8_t* viewData, std::uint64_t viewSize) : data(viewData), size(viewSize) {}
  MappedView(const MappedView&) = delete;
  MappedView& operator=(const MappedView&) = delete;
  MappedView(MappedView&& other) noexcept : data(other.data), size(other.size) {
    other.data = nullptr;
    other.size = 0;
  }
  MappedView& operator=(MappedView&& other) noexcept {
    if (this != &other) {
      reset();
      data = other.data;
      size = other.size;
      other.data = nullptr;
      other.size = 0;
    }
    return *this;
  }
  ~MappedView() { reset(); }

  explicit operator bool() const { return data != nullptr; }
  // Unmaps the view (when `size` != 0) and leaves the failed value { null, 0 }.
  void reset();
};

// Callbacks of WalkDirectoryTree. `path` is borrowed and valid only during the call; a folder's
// path ends in "\". Return false (after filling `error`) to stop the walk. An empty function
// counts as one that returns true.
using FileCallback =
    std::function<bool(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* error)>;
using DirectoryCallback = std::function<bool(const UNICODE_STRING& path, ErrorInfo* error)>;

// Opens: shared read access, and read/delete/attribute access that nobody else may share.
NtHandle OpenFileForReading(const UNICODE_STRING& path, ErrorInfo* error);
NtHandle OpenFileExclusive(const UNICODE_STRING& path, ErrorInfo* error);

// Opens or creates a file for writing without sharing; `keepExisting` keeps the content (and
// adds read access), otherwise it is discarded. Creates missing folders, replaces an empty
// folder of that name and clears a read-only attribute, each at most once.
NtHandle CreateFileForWriting(const UNICODE_STRING& path, bool keepExisting, ErrorInfo* error);

bool QueryFileSize(HANDLE file, std::uint64_t* size, ErrorInfo* error);
// Extends or cuts the file. When the NT call fails, the file is ended at the handle's current
// position instead and the result is false either way.
bool SetFileSize(HANDLE file, std::uint64_t size, ErrorInfo* error);

// WriteToFile writes at the handle's current position; the others at `offset`. A read that
// crosses the end of the file succeeds with fewer bytes; one that starts at the end fails.
bool WriteToFile(HANDLE file, const void* data, std::uint32_t size, ErrorInfo* error);
bool WriteFileAt(HANDLE file, std::uint64_t offset, const void* data, std::uint32_t size,
                 ErrorInfo* error);
bool ReadFileAt(HANDLE file, std::uint64_t offset, void* buffer, std::uint32_t size,
                ErrorInfo* error);

// Deletes a file or an empty folder, read-only or not.
bool DeleteFileByPath(const UNICODE_STRING& path, ErrorInfo* error);
// Marks an open file (opened with DELETE access) for deletion at its last close.
bool DeleteOpenFile(HANDLE file, ErrorInfo* error);

// Renames, replacing an existing target.
bool RenameFile(const UNICODE_STRING& path, const UNICODE_STRING& newPath, ErrorInfo* error);
bool RenameOpenFile(HANDLE file, const UNICODE_STRING& newPath, ErrorInfo* error);

// Whole-file read-only mappings; the view outlives the file handle.
MappedView MapFileReadOnly(HANDLE file, std::uint64_t size, ErrorInfo* error);
MappedView MapOpenFile(HANDLE file, ErrorInfo* error);
MappedView MapFileByPath(const UNICODE_STRING& path, ErrorInfo* error);

// The whole file in a malloc'd buffer (free it with free); null on failure. The file is read in
// one 32-bit transfer: a file of 4 GiB or more fails with the method "ReadWholeFile" and
// kFileTooLargeStatus before anything is allocated. An empty file gives a non-null buffer.
std::uint8_t* ReadWholeFile(const UNICODE_STRING& path, std::uint64_t* size, ErrorInfo* error);
// Creates or overwrites the file with `data`.
bool WriteWholeFile(const UNICODE_STRING& path, const void* data, std::uint32_t size,
                    ErrorInfo* error);
// Copies through a mapping of the source, in one 32-bit write. A source of 4 GiB or more fails
// with the method "CopyFileMapped" and kFileTooLargeStatus before the target is touched; a failed
// write deletes the target.
bool CopyFileMapped(const UNICODE_STRING& source, const UNICODE_STRING& target, ErrorInfo* error);

// Creates every folder named by a prefix of the first `length` units of the writable, terminated
// DOS path that ends before a "/" or "\" (so the last component only when the path ends in a
// separator). The path is cut in place for each call and restored.
bool CreateDirectoryTree(WCHAR* path, std::size_t length, ErrorInfo* error);

// Walks the tree below `directory` in listing order: the file callback for every file with its
// size, the directory callback for every folder after its whole subtree. A missing or unreadable
// top folder is an empty one (true, nothing visited).
bool WalkDirectoryTree(const UNICODE_STRING& directory, const FileCallback& onFile,
                       const DirectoryCallback& onDirectory, ErrorInfo* error);
// Adds the sizes of all files below `directory` to `*total`.
bool GetDirectorySize(const UNICODE_STRING& directory, std::uint64_t* total, ErrorInfo* error);
// A directory callback that deletes the (by then empty) folder.
bool DeletePathCallback(const UNICODE_STRING& path, ErrorInfo* error);
