// The native NT file interface, file mappings and the few Win32 file calls the launcher makes.
//
// Paths are NT paths "\??\Z:\..." where the drive Z: is the POSIX root; other drives do not
// exist. Opens with OBJ_CASE_INSENSITIVE find a component by exact name first and then by an
// ASCII case-insensitive match in its folder. Sharing modes hold across handles and across
// processes. Statuses follow Windows, not errno. See platform/README.md for every mapping.
#pragma once

#include <cstdio>

#include "platform/win32/types.h"

// ---------------------------------------------------------------------------------------------
// Object attributes and I/O status

constexpr ULONG OBJ_CASE_INSENSITIVE = 0x00000040;

struct OBJECT_ATTRIBUTES {
  ULONG Length;
  HANDLE RootDirectory;
  PUNICODE_STRING ObjectName;
  ULONG Attributes;
  PVOID SecurityDescriptor;
  PVOID SecurityQualityOfService;
};
using POBJECT_ATTRIBUTES = OBJECT_ATTRIBUTES*;

inline void InitializeObjectAttributes(POBJECT_ATTRIBUTES attributes, PUNICODE_STRING name,
                                       ULONG flags, HANDLE root, PVOID securityDescriptor) {
  attributes->Length = sizeof(OBJECT_ATTRIBUTES);
  attributes->RootDirectory = root;
  attributes->ObjectName = name;
  attributes->Attributes = flags;
  attributes->SecurityDescriptor = securityDescriptor;
  attributes->SecurityQualityOfService = nullptr;
}

struct IO_STATUS_BLOCK {
  union {
    NTSTATUS Status;
    PVOID Pointer;
  };
  ULONG_PTR Information;
};
using PIO_STATUS_BLOCK = IO_STATUS_BLOCK*;
using PIO_APC_ROUTINE = void (*)(PVOID context, PIO_STATUS_BLOCK ioStatus, ULONG reserved);

// ---------------------------------------------------------------------------------------------
// Access rights, sharing, dispositions, options, attributes

constexpr ACCESS_MASK FILE_READ_DATA = 0x0001;
constexpr ACCESS_MASK FILE_LIST_DIRECTORY = 0x0001;
constexpr ACCESS_MASK FILE_WRITE_DATA = 0x0002;
constexpr ACCESS_MASK FILE_ADD_FILE = 0x0002;
constexpr ACCESS_MASK FILE_APPEND_DATA = 0x0004;
constexpr ACCESS_MASK FILE_READ_EA = 0x0008;
constexpr ACCESS_MASK FILE_WRITE_EA = 0x0010;
constexpr ACCESS_MASK FILE_EXECUTE = 0x0020;
constexpr ACCESS_MASK FILE_TRAVERSE = 0x0020;
constexpr ACCESS_MASK FILE_READ_ATTRIBUTES = 0x0080;
constexpr ACCESS_MASK FILE_WRITE_ATTRIBUTES = 0x0100;
constexpr ACCESS_MASK DELETE = 0x00010000;
constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
constexpr ACCESS_MASK SYNCHRONIZE = 0x00100000;
constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

constexpr ULONG FILE_SHARE_READ = 0x00000001;
constexpr ULONG FILE_SHARE_WRITE = 0x00000002;
constexpr ULONG FILE_SHARE_DELETE = 0x00000004;

constexpr ULONG FILE_SUPERSEDE = 0;
constexpr ULONG FILE_OPEN = 1;
constexpr ULONG FILE_CREATE = 2;
constexpr ULONG FILE_OPEN_IF = 3;
constexpr ULONG FILE_OVERWRITE = 4;
constexpr ULONG FILE_OVERWRITE_IF = 5;

constexpr ULONG FILE_DIRECTORY_FILE = 0x00000001;
constexpr ULONG FILE_WRITE_THROUGH = 0x00000002;
constexpr ULONG FILE_SEQUENTIAL_ONLY = 0x00000004;
constexpr ULONG FILE_SYNCHRONOUS_IO_ALERT = 0x00000010;
constexpr ULONG FILE_SYNCHRONOUS_IO_NONALERT = 0x00000020;
constexpr ULONG FILE_NON_DIRECTORY_FILE = 0x00000040;
constexpr ULONG FILE_DELETE_ON_CLOSE = 0x00001000;
constexpr ULONG FILE_OPEN_FOR_BACKUP_INTENT = 0x00004000;

constexpr ULONG FILE_ATTRIBUTE_READONLY = 0x00000001;
constexpr ULONG FILE_ATTRIBUTE_HIDDEN = 0x00000002;
constexpr ULONG FILE_ATTRIBUTE_SYSTEM = 0x00000004;
constexpr ULONG FILE_ATTRIBUTE_DIRECTORY = 0x00000010;
constexpr ULONG FILE_ATTRIBUTE_ARCHIVE = 0x00000020;
constexpr ULONG FILE_ATTRIBUTE_NORMAL = 0x00000080;

// Values of IO_STATUS_BLOCK::Information after a create.
constexpr ULONG_PTR FILE_SUPERSEDED = 0;
constexpr ULONG_PTR FILE_OPENED = 1;
constexpr ULONG_PTR FILE_CREATED = 2;
constexpr ULONG_PTR FILE_OVERWRITTEN = 3;

// Special byte offsets of NtReadFile / NtWriteFile.
constexpr LONGLONG FILE_WRITE_TO_END_OF_FILE = -1;   // LowPart 0xFFFFFFFF, HighPart -1
constexpr LONGLONG FILE_USE_FILE_POINTER_POSITION = -2;

// ---------------------------------------------------------------------------------------------
// Information classes and records

enum FILE_INFORMATION_CLASS : ULONG {
  FileDirectoryInformation = 1,
  FileBasicInformation = 4,
  FileStandardInformation = 5,
  FileRenameInformation = 10,
  FileDispositionInformation = 13,
  FilePositionInformation = 14,
  FileEndOfFileInformation = 20,
};

struct FILE_DIRECTORY_INFORMATION {
  ULONG NextEntryOffset;
  ULONG FileIndex;
  LARGE_INTEGER CreationTime;
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  LARGE_INTEGER EndOfFile;
  LARGE_INTEGER AllocationSize;
  ULONG FileAttributes;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};

struct FILE_BASIC_INFORMATION {
  LARGE_INTEGER CreationTime;  // 0: unchanged
  LARGE_INTEGER LastAccessTime;
  LARGE_INTEGER LastWriteTime;
  LARGE_INTEGER ChangeTime;
  ULONG FileAttributes;  // 0: unchanged
};

struct FILE_STANDARD_INFORMATION {
  LARGE_INTEGER AllocationSize;
  LARGE_INTEGER EndOfFile;
  ULONG NumberOfLinks;
  BOOLEAN DeletePending;
  BOOLEAN Directory;
};
static_assert(sizeof(FILE_STANDARD_INFORMATION) == 24);

struct FILE_RENAME_INFORMATION {
  BOOLEAN ReplaceIfExists;
  HANDLE RootDirectory;
  ULONG FileNameLength;  // bytes
  WCHAR FileName[1];
};
static_assert(sizeof(FILE_RENAME_INFORMATION) == 24);

struct FILE_DISPOSITION_INFORMATION {
  BOOLEAN DeleteFile;
};

struct FILE_POSITION_INFORMATION {
  LARGE_INTEGER CurrentByteOffset;
};

struct FILE_END_OF_FILE_INFORMATION {
  LARGE_INTEGER EndOfFile;
};

// ---------------------------------------------------------------------------------------------
// NT calls

NTSTATUS NtCreateFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                      POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatus,
                      PLARGE_INTEGER allocationSize, ULONG fileAttributes, ULONG shareAccess,
                      ULONG createDisposition, ULONG createOptions, PVOID eaBuffer, ULONG eaLength);

NTSTATUS NtOpenFile(PHANDLE fileHandle, ACCESS_MASK desiredAccess,
                    POBJECT_ATTRIBUTES objectAttributes, PIO_STATUS_BLOCK ioStatus,
                    ULONG shareAccess, ULONG openOptions);

NTSTATUS NtReadFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                    PLARGE_INTEGER byteOffset, PULONG key);

NTSTATUS NtWriteFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine, PVOID apcContext,
                     PIO_STATUS_BLOCK ioStatus, const void* buffer, ULONG length,
                     PLARGE_INTEGER byteOffset, PULONG key);

NTSTATUS NtQueryInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                                ULONG length, FILE_INFORMATION_CLASS informationClass);

NTSTATUS NtSetInformationFile(HANDLE fileHandle, PIO_STATUS_BLOCK ioStatus, PVOID information,
                              ULONG length, FILE_INFORMATION_CLASS informationClass);

// Lists a folder opened with FILE_LIST_DIRECTORY: "." and ".." first, then the entries in the
// file system's order, as many whole records as fit; STATUS_NO_MORE_FILES after the last.
// `fileName` (a name filter) is not supported and must be null.
NTSTATUS NtQueryDirectoryFile(HANDLE fileHandle, HANDLE event, PIO_APC_ROUTINE apcRoutine,
                              PVOID apcContext, PIO_STATUS_BLOCK ioStatus, PVOID fileInformation,
                              ULONG length, FILE_INFORMATION_CLASS informationClass,
                              BOOLEAN returnSingleEntry, PUNICODE_STRING fileName,
                              BOOLEAN restartScan);

NTSTATUS NtClose(HANDLE handle);

// ---------------------------------------------------------------------------------------------
// Win32 handle and file calls (they set GetLastError on failure)

BOOL CloseHandle(HANDLE handle);

// The pseudo handle of the calling process (the value -1, as on Windows).
HANDLE GetCurrentProcess();

constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Duplicates a file handle within the calling process; the duplicate refers to the same open
// file, so its sharing reservation lives as long as either handle.
BOOL DuplicateHandle(HANDLE sourceProcess, HANDLE sourceHandle, HANDLE targetProcess,
                     LPHANDLE targetHandle, DWORD desiredAccess, BOOL inheritHandle, DWORD options);

BOOL GetFileSizeEx(HANDLE file, PLARGE_INTEGER size);

// Ends the file at the handle's current position.
BOOL SetEndOfFile(HANDLE file);

constexpr DWORD PAGE_READONLY = 0x02;
constexpr DWORD PAGE_READWRITE = 0x04;
constexpr DWORD FILE_MAP_READ = 0x0004;

// Read-only mappings of a whole file. The view stays valid after the mapping and file handles
// are closed; while a view lives, the file cannot be cut below the mapped size.
HANDLE CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                          DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCWSTR name);
LPVOID MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow,
                     SIZE_T bytes);
BOOL UnmapViewOfFile(LPCVOID baseAddress);

// Creates one folder from a DOS path ("Z:\a\b"); an existing folder (or the drive "Z:") gives
// ERROR_ALREADY_EXISTS, a missing parent ERROR_PATH_NOT_FOUND.
BOOL CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES attributes);

// Delete one file / one empty folder by DOS path, found case-insensitively, with the sharing and
// read-only rules of a delete disposition: ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND,
// ERROR_ACCESS_DENIED (read-only file, or a folder given to DeleteFileW), ERROR_DIR_NOT_EMPTY,
// ERROR_DIRECTORY (a file given to RemoveDirectoryW), ERROR_SHARING_VIOLATION. A name still open
// elsewhere with delete sharing goes when its last handle closes. DeleteFileW of a name ending
// in ".lnk" deletes the shell link stored under it (shell_link.h), else a file of that name.
BOOL DeleteFileW(LPCWSTR fileName);
BOOL RemoveDirectoryW(LPCWSTR pathName);

// C runtime: a descriptor over an OS handle (the descriptor takes the handle over) and a stream
// over a descriptor.
constexpr int _O_WRONLY = 0x0001;
constexpr int _O_APPEND = 0x0008;
constexpr int _O_BINARY = 0x8000;
int _open_osfhandle(LONG_PTR osHandle, int flags);
FILE* _fdopen(int fd, const char* mode);
