// The calling thread's last error and the message tables behind FormatMessage.
#pragma once

#include <cstdarg>

#include "platform/win32/types.h"

DWORD GetLastError();
void SetLastError(DWORD code);

constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;

constexpr WORD LANG_NEUTRAL = 0x00;
constexpr WORD SUBLANG_DEFAULT = 0x01;
constexpr DWORD MAKELANGID(WORD primary, WORD sub) { return (static_cast<DWORD>(sub) << 10) | primary; }
constexpr DWORD LANG_USER_DEFAULT = MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT);

// Looks a code up in the layer's message tables: the system table holds Win32 errors (and
// HRESULTs of the Win32 facility by their low word); the table of the module that
// LoadLibraryW(u"NTDLL.DLL") returns holds NTSTATUS texts. Texts end in "\r\n" as Windows'
// do, and a few NTSTATUS texts begin with a "{Caption}\r\n" line. Only the flag combinations
// allocate-buffer + ignore-inserts + from-system [+ from-module] are supported; with
// allocate-buffer, `buffer` is really a pointer to the pointer that receives a LocalAlloc'd
// text. Returns the text's length in characters, or 0 (ERROR_MR_MID_NOT_FOUND) when no table
// has the code. The language is ignored; texts are English.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPSTR buffer,
                     DWORD size, va_list* arguments);
DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD languageId, LPWSTR buffer,
                     DWORD size, va_list* arguments);
