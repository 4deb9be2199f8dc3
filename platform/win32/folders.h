// Known folders, the temporary folder and the executable's own path, all in the DOS form
// "Z:\..." (Z: is the POSIX root). Nothing is cached: the environment is read at every call.
#pragma once

#include "platform/win32/types.h"

using KNOWNFOLDERID = GUID;
using REFKNOWNFOLDERID = const KNOWNFOLDERID&;

// {F1B32785-6FBA-4FCF-9D55-7B8E7F157091}: $XDG_DATA_HOME, else ~/.local/share.
inline constexpr KNOWNFOLDERID FOLDERID_LocalAppData = {
    0xF1B32785, 0x6FBA, 0x4FCF, {0x9D, 0x55, 0x7B, 0x8E, 0x7F, 0x15, 0x70, 0x91}};
// {FDD39AD0-238F-46AF-ADB4-6C85480369C7}: XDG_DOCUMENTS_DIR of user-dirs.dirs, else ~/Documents.
inline constexpr KNOWNFOLDERID FOLDERID_Documents = {
    0xFDD39AD0, 0x238F, 0x46AF, {0xAD, 0xB4, 0x6C, 0x85, 0x48, 0x03, 0x69, 0xC7}};

// Returns S_OK and a CoTaskMemFree'd terminated text without trailing separator, or a failure
// HRESULT and null. The folder need not exist.
HRESULT SHGetKnownFolderPath(REFKNOWNFOLDERID id, DWORD flags, HANDLE token, PWSTR* path);

constexpr int CSIDL_DESKTOP = 0x0000;
constexpr int CSIDL_PROGRAMS = 0x0002;
constexpr DWORD MAX_PATH = 260;

// Start-menu programs ($XDG_DATA_HOME/applications) and the desktop (XDG_DESKTOP_DIR, else
// ~/Desktop; a desktop folder that does not exist is not known). `path` holds MAX_PATH units.
BOOL SHGetSpecialFolderPathW(void* owner, LPWSTR path, int csidl, BOOL create);

// $TMPDIR when absolute, else /tmp, with a trailing "\". Returns the length without the
// terminator when it fits into `bufferLength` units, else the size needed with the terminator
// (and ERROR_INSUFFICIENT_BUFFER as last error); 0 on failure.
DWORD GetTempPathW(DWORD bufferLength, LPWSTR buffer);

// The running executable's path (module must be null). Returns its length; when it does not fit,
// the text is cut, the result is `size` and the last error ERROR_INSUFFICIENT_BUFFER.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
