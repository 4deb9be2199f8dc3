// The game's entry in the current user's list of installed programs: an uninstall key below
// HKEY_CURRENT_USER whose command starts the launcher with "-uninstall".
#pragma once

#include <cstdint>

#include "platform/win32/types.h"

// Creates (or opens) the entry's key and writes its values: display name, icon, uninstall
// command (the executable's path in double quotes, then " -uninstall"), installation folder,
// publisher, version and the estimated size in KiB (rounded up, kept to 32 bits). Texts are
// stored with their terminating zero. False only when the key cannot be created or opened; the
// writes of the values are not checked.
bool WriteUninstallEntry(const WCHAR* executablePath, const WCHAR* installFolder,
                         const WCHAR* iconPath, std::int64_t installationSize);

// Removes the entry's key with everything below it. True when it is gone afterwards, also when
// there was none; false when the parent key cannot be opened or the deletion fails.
bool DeleteUninstallEntry();
