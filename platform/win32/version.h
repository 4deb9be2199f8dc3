// Version resources of PE files (GetFileVersionInfo*, VerQueryValueW) and the PE header reading
// they share with the Authenticode check.
//
// A name without a folder is looked for as the system finds a library: in the executable's
// folder, then in the system library folder (platform::SystemLibraryFolder()). When that setting
// is empty the layer's built-in folder stands in, which holds only "msvcp140_1.dll": the system's
// own C++ runtime, reported with a version resource of the layer's making (14.44.35211.0). Names
// match without regard to ASCII case. A name with a folder ("Z:\..." or relative) is that file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/win32/types.h"

using PUINT = UINT*;

constexpr DWORD ERROR_RESOURCE_TYPE_NOT_FOUND = 1813;

constexpr DWORD VS_FFI_SIGNATURE = 0xFEEF04BD;

// The fixed part of a version resource: the value of its root block ("\").
struct VS_FIXEDFILEINFO {
  DWORD dwSignature;  // VS_FFI_SIGNATURE
  DWORD dwStrucVersion;
  DWORD dwFileVersionMS;  // major << 16 | minor
  DWORD dwFileVersionLS;  // build << 16 | revision
  DWORD dwProductVersionMS;
  DWORD dwProductVersionLS;
  DWORD dwFileFlagsMask;
  DWORD dwFileFlags;
  DWORD dwFileOS;
  DWORD dwFileType;
  DWORD dwFileSubtype;
  DWORD dwFileDateMS;
  DWORD dwFileDateLS;
};
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

// The size of the file's version resource in bytes (`*handle` becomes 0), or 0 with the last
// error: ERROR_FILE_NOT_FOUND (not found), ERROR_BAD_EXE_FORMAT (not a PE image),
// ERROR_RESOURCE_TYPE_NOT_FOUND (no readable version resource).
DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);

// Copies the version resource into `data`; `handle` is ignored. Errors as above, and
// ERROR_INSUFFICIENT_BUFFER when `length` is below the size GetFileVersionInfoSizeW announced
// (nothing is copied).
BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD length, LPVOID data);

// Finds a value in a block GetFileVersionInfoW filled. `subBlock` is a path of keys separated by
// "\" and compared without regard to ASCII case: "\" is the VS_FIXEDFILEINFO (length in bytes),
// "\StringFileInfo\040904B0\FileVersion" a text (length in characters with the terminator),
// "\VarFileInfo\Translation" the language and code page pairs (length in bytes). `*buffer`
// points into `block`. FALSE for a missing block or one without a value.
BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length);

namespace platform {

// The headers of a PE image (PE32 or PE32+), as far as the layer reads them.
struct PeSection {
  std::uint32_t virtualAddress;
  std::uint32_t virtualSize;
  std::uint32_t rawSize;
  std::uint32_t rawOffset;
};
struct PeHeaders {
  std::uint64_t fileSize = 0;
  bool pe32Plus = false;
  std::uint64_t checksumOffset = 0;       // file offset of the optional header's CheckSum
  std::uint64_t dataDirectoryOffset = 0;  // file offset of DataDirectory[0]
  std::uint32_t dataDirectoryCount = 0;   // entries present (at most 16, all inside the header)
  std::uint32_t sizeOfHeaders = 0;
  std::vector<PeSection> sections;
};

// Reads the headers of the open file `fd`. False when it is not a PE image (or cannot be read):
// every offset and count is checked against the file's size.
bool ReadPeHeaders(int fd, PeHeaders* headers);

// Reads `size` bytes at `offset` of `fd`; false unless all of them are there.
bool ReadExactlyAt(int fd, std::uint64_t offset, std::size_t size, void* out);

}  // namespace platform
