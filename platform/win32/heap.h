// Heap, local and COM task memory, and the DOS-to-NT path conversion. Every allocator here is
// malloc underneath, so buffers the Parts free interchangeably are interchangeable.
#pragma once

#include "platform/win32/types.h"

HANDLE GetProcessHeap();
PVOID RtlAllocateHeap(PVOID heap, ULONG flags, SIZE_T size);
BOOLEAN RtlFreeHeap(PVOID heap, ULONG flags, PVOID base);

// Frees the string's buffer (null is fine) and empties it.
void RtlFreeUnicodeString(PUNICODE_STRING string);

constexpr UINT LMEM_FIXED = 0x0000;
constexpr UINT LMEM_ZEROINIT = 0x0040;
constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;
HLOCAL LocalAlloc(UINT flags, SIZE_T bytes);
HLOCAL LocalFree(HLOCAL memory);  // returns null on success

void CoTaskMemFree(LPVOID memory);

// Converts a terminated DOS path to the NT form "\??\Z:\...", allocated from the process heap
// (terminated; `MaximumLength` counts the terminator). "Z:\a" and "/a" are the same path; "/"
// becomes "\", runs of separators collapse, "." and ".." components are resolved, a relative
// path is taken from the current folder, trailing dots and blanks are kept. Other drive
// letters convert (opening them later fails). An empty path gives STATUS_OBJECT_NAME_INVALID.
// `filePart` and `relativeName` are not supported and must be null.
NTSTATUS RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dosFileName, PUNICODE_STRING ntFileName,
                                                 PWSTR* filePart, PVOID relativeName);
