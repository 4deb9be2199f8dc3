// Shared pieces of the layer's implementation: the handle table and the translation of errno
// values into Windows codes. Not for the launcher's own code.
#pragma once

#include <memory>
#include <string>

#include "platform/win32/types.h"

namespace platform {

// Everything a HANDLE can name. The object lives as long as a handle (or another owner) holds
// it; its destructor releases the resource.
struct KernelObject {
  virtual ~KernelObject() = default;
};

// Handles are multiples of 4 from 4 upward and are never reused within a process.
HANDLE InsertHandle(std::shared_ptr<KernelObject> object);
std::shared_ptr<KernelObject> LookupHandle(HANDLE handle);
// Removes the handle and returns its object (null when the handle is unknown).
std::shared_ptr<KernelObject> RemoveHandle(HANDLE handle);

template <class T>
std::shared_ptr<T> LookupHandleAs(HANDLE handle) {
  return std::dynamic_pointer_cast<T>(LookupHandle(handle));
}

// The whole content of a small file (/proc entries, settings) through a close-on-exec descriptor.
// False when it cannot be opened or read.
bool ReadWholeFile(const std::string& path, std::string* content);

// The content of a regular file of at most `maxSize` bytes. Anything else (a FIFO, a device, a
// folder, a larger file) gives false without waiting on it.
bool ReadRegularFile(const std::string& path, std::size_t maxSize, std::string* content);

// The first executable file `name` in the folders of PATH; empty when there is none.
std::string FindProgramOnPath(const std::string& name);

// An environment variable's value when it is an absolute path, else empty.
std::string AbsoluteFromEnvironment(const char* name);
// $HOME, or the user database's home folder when $HOME is unset or not absolute. Empty when
// neither is known.
std::string HomeFolder();

// errno -> NTSTATUS for file operations. ENOENT maps to STATUS_OBJECT_NAME_NOT_FOUND; callers
// that can tell a missing folder on the way use STATUS_OBJECT_PATH_NOT_FOUND themselves.
NTSTATUS StatusFromErrno(int error);
// errno -> Win32 error (ENOENT -> ERROR_FILE_NOT_FOUND).
DWORD Win32FromErrno(int error);
// NTSTATUS -> Win32 error, as Windows' RtlNtStatusToDosError does for the codes the layer makes.
DWORD Win32FromStatus(NTSTATUS status);

}  // namespace platform
