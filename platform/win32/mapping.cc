// Read-only file mappings: a mapping object over a file, views mapped with mmap, and the table of
// live views that UnmapViewOfFile needs (it gets only the address) and that keeps a mapped file
// from being cut below its views.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "platform/win32/errors.h"
#include "platform/win32/file_object.h"
#include "platform/win32/ntfile.h"

namespace {

constexpr std::uint64_t kAllocationGranularity = 65536;

class MappingObject final : public platform::KernelObject {
 public:
  MappingObject(int fd_, std::uint64_t size_, dev_t dev_, ino_t ino_)
      : fd(fd_), size(size_), dev(dev_), ino(ino_) {}
  ~MappingObject() override { close(fd); }
  MappingObject(const MappingObject&) = delete;
  MappingObject& operator=(const MappingObject&) = delete;

  const int fd;  // a duplicate of the file's descriptor
  const std::uint64_t size;
  const dev_t dev;
  const ino_t ino;
};

struct View {
  std::size_t length;
  dev_t dev;
  ino_t ino;
  std::uint64_t end;  // file offset just past the view
};

struct ViewTable {
  std::mutex mutex;
  std::map<std::uintptr_t, View> views;
};

ViewTable& Views() {
  static ViewTable* table = new ViewTable;  // outlives static destructors of other units
  return *table;
}

}  // namespace

namespace platform {

std::uint64_t MappedEndOf(dev_t dev, ino_t ino) {
  ViewTable& table = Views();
  std::lock_guard lock(table.mutex);
  std::uint64_t end = 0;
  for (const auto& [address, view] : table.views)
    if (view.dev == dev && view.ino == ino && view.end > end) end = view.end;
  return end;
}

}  // namespace platform

HANDLE CreateFileMappingW(HANDLE fileHandle, LPSECURITY_ATTRIBUTES /*attributes*/, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name) {
  std::shared_ptr<platform::FileObject> file;
  NTSTATUS status = platform::LookupFile(fileHandle, &file);
  if (!NT_SUCCESS(status)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (protect != PAGE_READONLY || name) {
    SetLastError(ERROR_NOT_SUPPORTED);  // only unnamed read-only mappings
    return nullptr;
  }
  if (file->directory || !(file->access & FILE_READ_DATA)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  struct stat st;
  if (fstat(file->fd, &st) != 0) {
    SetLastError(platform::Win32FromErrno(errno));
    return nullptr;
  }
  auto fileSize = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t size = (static_cast<std::uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
  if (size == 0) {
    if (fileSize == 0) {
      SetLastError(ERROR_FILE_INVALID);  // an empty file cannot be mapped
      return nullptr;
    }
    size = fileSize;
  } else if (size > fileSize) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);  // a read-only mapping cannot grow the file
    return nullptr;
  }
  // A description of its own: views keep their description alive, and a view must not keep
  // the file handle's sharing reservation alive after the handle is closed.
  char self[64];
  std::snprintf(self, sizeof(self), "/proc/self/fd/%d", file->fd);
  int fd = open(self, O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) fd = fcntl(file->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    SetLastError(platform::Win32FromErrno(errno));
    return nullptr;
  }
  return platform::InsertHandle(std::make_shared<MappingObject>(fd, size, st.st_dev, st.st_ino));
}

LPVOID MapViewOfFile(HANDLE mappingHandle, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes) {
  auto mapping = platform::LookupHandleAs<MappingObject>(mappingHandle);
  if (!mapping) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (desiredAccess != FILE_MAP_READ) {
    SetLastError(ERROR_ACCESS_DENIED);  // the mapping is read-only
    return nullptr;
  }
  std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
  if (offset % kAllocationGranularity != 0 || offset >= mapping->size ||
      bytes > mapping->size - offset) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::size_t length = bytes ? bytes : static_cast<std::size_t>(mapping->size - offset);
  void* address =
      mmap(nullptr, length, PROT_READ, MAP_SHARED, mapping->fd, static_cast<off_t>(offset));
  if (address == MAP_FAILED) {
    SetLastError(platform::Win32FromErrno(errno));
    return nullptr;
  }
  // Views are read through once, front to back: start reading the whole view ahead now rather
  // than page fault by page fault.
  madvise(address, length, MADV_WILLNEED);
  ViewTable& table = Views();
  std::lock_guard lock(table.mutex);
  table.views[reinterpret_cast<std::uintptr_t>(address)] =
      View{length, mapping->dev, mapping->ino, offset + length};
  return address;
}

BOOL UnmapViewOfFile(LPCVOID baseAddress) {
  View view;
  {
    ViewTable& table = Views();
    std::lock_guard lock(table.mutex);
    auto it = table.views.find(reinterpret_cast<std::uintptr_t>(baseAddress));
    if (it == table.views.end()) {
      SetLastError(ERROR_INVALID_PARAMETER);  // not the start of a view
      return FALSE;
    }
    view = it->second;
    table.views.erase(it);
  }
  munmap(const_cast<void*>(baseAddress), view.length);
  return TRUE;
}
