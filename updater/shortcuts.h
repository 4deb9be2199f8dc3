// The launcher's links (Start-menu Programs folder and desktop) and the uninstall walk's
// callbacks. The window's own steps (_createShortcuts, _uninstall) are UpdaterWindow members.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"
#include "shell/error_info.h"

// Saves a shell link to `linkPath` whose target is `target`, started in `workingDirectory`,
// with the icon at `iconPath` (index 0) and `description`; an existing link is replaced. COM
// must be initialised on the calling thread. A failing step fills `error` with its name and
// HRESULT.
bool CreateShortcut(const WCHAR* target, const WCHAR* workingDirectory, const WCHAR* linkPath,
                    const WCHAR* iconPath, const WCHAR* description, ErrorInfo* error);

// Removes every link the launcher makes (and the Programs subfolder once it is empty). Failures
// are ignored.
void DeleteShortcuts();

// The uninstall walk: a file that cannot be deleted stops it; a folder that cannot be removed
// does not.
bool DeleteFileCallback(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo* error);
bool DeleteDirectoryIgnoringErrors(const UNICODE_STRING& path, ErrorInfo* error);
