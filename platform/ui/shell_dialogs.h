// Shell dialogs of the platform layer: the restart question after an installation.
#pragma once

#include "platform/ui/sciter.h"

constexpr UINT EWX_REBOOT = 2;
constexpr DWORD SHTDN_REASON_FLAG_PLANNED = 0x80000000;
constexpr DWORD SHTDN_REASON_MINOR_INSTALLATION = 0x2;
constexpr DWORD SHTDN_REASON_MAJOR_OTHER = 0;

// Asks the user, with `prompt`, whether to restart the machine now (Yes/No, modal to `owner`). On
// Yes it starts `systemctl reboot` (a failure to start it is ignored). Without a display, or in
// headless mode, it writes the prompt to standard error and answers No. Returns TRUE for Yes.
BOOL RestartDialogEx(HWND owner, LPCWSTR prompt, DWORD restartKind, DWORD reason);
