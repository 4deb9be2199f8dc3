// Basic Windows types, handles and status codes of the platform layer.
//
// Wide text is UTF-16 (`WCHAR` = char16_t). Handles are small integers owned by the layer,
// carried in a pointer-sized value as on Windows. Numeric values of codes are Windows' own.
#pragma once

#include <cstddef>
#include <cstdint>

using BYTE = std::uint8_t;
using BOOLEAN = std::uint8_t;
using BOOL = int;
using CHAR = char;
using WCHAR = char16_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using LONG = std::int32_t;
using ULONG = std::uint32_t;
using DWORD = std::uint32_t;
using UINT = unsigned int;
using LONGLONG = long long;
using ULONGLONG = unsigned long long;
using ULONG_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using SIZE_T = std::size_t;
using ACCESS_MASK = std::uint32_t;
using NTSTATUS = std::int32_t;
using HRESULT = std::int32_t;

using PVOID = void*;
using LPVOID = void*;
using LPCVOID = const void*;
using PSTR = char*;
using LPSTR = char*;
using LPCSTR = const char*;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPCWSTR = const WCHAR*;
using PULONG = ULONG*;
using LPDWORD = DWORD*;

#ifndef TRUE
// A BOOL is an int, so other nonzero values also count as true; test it plainly or against FALSE,
// not with == TRUE.
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

// Every kernel object the layer hands out (files, folders, mappings, processes, snapshots).
using HANDLE = void*;
using PHANDLE = HANDLE*;
using LPHANDLE = HANDLE*;
using HMODULE = void*;
using HINSTANCE = void*;
using HLOCAL = void*;

// All bits set, so it is not null and a plain null test misses it. It is an inline const because
// reinterpret_cast is not allowed in a constant expression.
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<LONG_PTR>(-1));

// Both views share the same eight bytes. On a little-endian machine LowPart is the low half:
// QuadPart 0x100000002 reads as HighPart 1 and LowPart 2.
union LARGE_INTEGER {
  struct {
    DWORD LowPart;
    // Signed, as it carries the sign of the whole value: QuadPart -1 shows HighPart -1 and LowPart
    // 0xFFFFFFFF.
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
};
using PLARGE_INTEGER = LARGE_INTEGER*;

// Counted UTF-16 text; `Length` and `MaximumLength` are in bytes.
struct UNICODE_STRING {
  // Sixteen bits of bytes hold at most 32767 whole UTF-16 units, so longer text has to be refused
  // before its size is stored here.
  USHORT Length;
  USHORT MaximumLength;
  // A terminator is not promised; take Length / 2 units rather than searching for a zero.
  PWSTR Buffer;
};
using PUNICODE_STRING = UNICODE_STRING*;
using PCUNICODE_STRING = const UNICODE_STRING*;

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;

// ---------------------------------------------------------------------------------------------
// NTSTATUS

constexpr bool NT_SUCCESS(NTSTATUS status) { return status >= 0; }
// The top two bits hold the severity: 1 is information, 2 warning, 3 error. Severities 2 and 3 set
// the sign bit, so NT_SUCCESS is false for warnings too, while it is true for information. The
// cast to unsigned keeps the shift from bringing in copies of the sign bit.
constexpr bool NT_INFORMATION(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 1; }
constexpr bool NT_WARNING(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 2; }
constexpr bool NT_ERROR(NTSTATUS status) { return (static_cast<ULONG>(status) >> 30) == 3; }

// Pastes a u suffix onto the literal and casts the unsigned value to the signed type, so
// 0xC0000022 becomes a negative number with the same bits.
#define ORVIX_NTSTATUS(name, value) constexpr NTSTATUS name = static_cast<NTSTATUS>(value##u)
ORVIX_NTSTATUS(STATUS_SUCCESS, 0x00000000);
// Counts as success under NT_SUCCESS, so a caller that must tell finished from waiting has to
// compare with it directly.
ORVIX_NTSTATUS(STATUS_PENDING, 0x00000103);
// A warning, since 0x80000005 >> 30 is 2: both NT_SUCCESS and NT_ERROR are false for it. Code that
// tests !NT_SUCCESS stops on it, while code that tests NT_ERROR goes on.
ORVIX_NTSTATUS(STATUS_BUFFER_OVERFLOW, 0x80000005);
ORVIX_NTSTATUS(STATUS_NO_MORE_FILES, 0x80000006);
ORVIX_NTSTATUS(STATUS_UNSUCCESSFUL, 0xC0000001);
ORVIX_NTSTATUS(STATUS_NOT_IMPLEMENTED, 0xC0000002);
ORVIX_NTSTATUS(STATUS_INVALID_INFO_CLASS, 0xC0000003);
ORVIX_NTSTATUS(STATUS_INFO_LENGTH_MISMATCH, 0xC0000004);
ORVIX_NTSTATUS(STATUS_INVALID_HANDLE, 0xC0000008);
ORVIX_NTSTATUS(STATUS_INVALID_PARAMETER, 0xC000000D);
ORVIX_NTSTATUS(STATUS_NO_SUCH_FILE, 0xC000000F);
ORVIX_NTSTATUS(STATUS_END_OF_FILE, 0xC0000011);
ORVIX_NTSTATUS(STATUS_NO_MEMORY, 0xC0000017);
ORVIX_NTSTATUS(STATUS_ACCESS_DENIED, 0xC0000022);
ORVIX_NTSTATUS(STATUS_BUFFER_TOO_SMALL, 0xC0000023);
ORVIX_NTSTATUS(STATUS_OBJECT_TYPE_MISMATCH, 0xC0000024);
ORVIX_NTSTATUS(STATUS_OBJECT_NAME_INVALID, 0xC0000033);
ORVIX_NTSTATUS(STATUS_OBJECT_NAME_NOT_FOUND, 0xC0000034);
ORVIX_NTSTATUS(STATUS_OBJECT_NAME_COLLISION, 0xC0000035);
ORVIX_NTSTATUS(STATUS_OBJECT_PATH_INVALID, 0xC0000039);
ORVIX_NTSTATUS(STATUS_OBJECT_PATH_NOT_FOUND, 0xC000003A);
ORVIX_NTSTATUS(STATUS_OBJECT_PATH_SYNTAX_BAD, 0xC000003B);
ORVIX_NTSTATUS(STATUS_SHARING_VIOLATION, 0xC0000043);
ORVIX_NTSTATUS(STATUS_DELETE_PENDING, 0xC0000056);
ORVIX_NTSTATUS(STATUS_DISK_FULL, 0xC000007F);
ORVIX_NTSTATUS(STATUS_FILE_INVALID, 0xC0000098);
ORVIX_NTSTATUS(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A);
ORVIX_NTSTATUS(STATUS_FILE_IS_A_DIRECTORY, 0xC00000BA);
ORVIX_NTSTATUS(STATUS_NOT_SUPPORTED, 0xC00000BB);
ORVIX_NTSTATUS(STATUS_NOT_SAME_DEVICE, 0xC00000D4);
ORVIX_NTSTATUS(STATUS_UNEXPECTED_IO_ERROR, 0xC00000E9);
ORVIX_NTSTATUS(STATUS_DIRECTORY_NOT_EMPTY, 0xC0000101);
ORVIX_NTSTATUS(STATUS_NOT_A_DIRECTORY, 0xC0000103);
ORVIX_NTSTATUS(STATUS_NAME_TOO_LONG, 0xC0000106);
ORVIX_NTSTATUS(STATUS_MAPPED_FILE_SIZE_ZERO, 0xC000011E);
ORVIX_NTSTATUS(STATUS_TOO_MANY_OPENED_FILES, 0xC000011F);
ORVIX_NTSTATUS(STATUS_CANNOT_DELETE, 0xC0000121);
ORVIX_NTSTATUS(STATUS_USER_MAPPED_FILE, 0xC0000243);
#undef ORVIX_NTSTATUS

// ---------------------------------------------------------------------------------------------
// Win32 error codes

constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_OUTOFMEMORY = 14;
constexpr DWORD ERROR_NOT_SAME_DEVICE = 17;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_HANDLE_EOF = 38;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_INVALID_NAME = 123;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
constexpr DWORD ERROR_DIR_NOT_EMPTY = 145;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_BAD_EXE_FORMAT = 193;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;
constexpr DWORD ERROR_DELETE_PENDING = 303;
constexpr DWORD ERROR_FILE_INVALID = 1006;
constexpr DWORD ERROR_USER_MAPPED_FILE = 1224;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_PRODUCT_VERSION = 1638;
// Nonzero although the operation succeeded, so a plain test against ERROR_SUCCESS takes it for a
// failure.
constexpr DWORD ERROR_SUCCESS_REBOOT_REQUIRED = 3010;

// ---------------------------------------------------------------------------------------------
// HRESULT

constexpr HRESULT S_OK = 0;
// Passes SUCCEEDED although it is not S_OK, so == S_OK and SUCCEEDED give different answers for
// it.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
// Same bits as HRESULT_FROM_WIN32(ERROR_OUTOFMEMORY), as code 14 is 0xE. ERROR_NOT_ENOUGH_MEMORY
// (8) maps to 0x80070008 instead.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
constexpr HRESULT HRESULT_FROM_WIN32(DWORD code) {
  // Zero stays S_OK. Otherwise the failure bit and facility 7 go above the low 16 bits of the
  // code: 2 becomes 0x80070002. Higher bits of the input are dropped, so an HRESULT passed in can
  // change: 0x80004005 gives 0x80074005.
  return code == 0 ? 0 : static_cast<HRESULT>((code & 0x0000FFFFu) | (7u << 16) | 0x80000000u);
}
