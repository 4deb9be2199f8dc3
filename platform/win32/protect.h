// Per-user data protection (sealed blobs) and the computer's name.
#pragma once

#include "platform/win32/types.h"

struct DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using PDATA_BLOB = DATA_BLOB*;

// Never shows a prompt; the layer never prompts anyway.
constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;

// A blob that does not open here (another user's or machine's key, damaged, not a blob).
constexpr DWORD NTE_BAD_DATA = 0x80090005u;

// Seals `dataIn` (may be empty) for the current user on this machine with AES-256-GCM under the
// user's key file, made on first use. `dataOut->pbData` is LocalAlloc'd (free with LocalFree).
// `description` (may be null) travels in the blob, readable but authenticated;
// `optionalEntropy` (may be null; empty counts as none) must be given again to open it.
// `reserved` and `promptStruct` must be null; `flags` is 0 or CRYPTPROTECT_UI_FORBIDDEN. FALSE
// with a last error on failure (ERROR_INVALID_PARAMETER, or the key file's problem), and
// `*dataOut` emptied.
BOOL CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* optionalEntropy,
                      PVOID reserved, PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut);

// Opens a blob sealed by CryptProtectData for the current user on this machine. `dataOut->pbData`
// and, when `description` is not null, `*description` (empty when none was sealed) are
// LocalAlloc'd. A blob that does not open (also when the user has no key file) gives FALSE with
// NTE_BAD_DATA; on failure `*dataOut` is emptied and `*description` is null.
BOOL CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* optionalEntropy,
                        PVOID reserved, PVOID promptStruct, DWORD flags, DATA_BLOB* dataOut);

// The computer's name, terminated, in `buffer` of `*size` characters; `*size` becomes its length
// without the terminator. When it does not fit: FALSE, ERROR_BUFFER_OVERFLOW, and `*size` the
// length needed with the terminator (also for a null `buffer` with `*size` 0). The name is the
// host name, which on Linux may be longer than Windows' 15 characters.
BOOL GetComputerNameW(LPWSTR buffer, LPDWORD size);
