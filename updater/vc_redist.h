// The Visual C++ runtime the game's engine library needs: the installed build and the check of a
// downloaded installer. The download and the installation are UpdaterWindow steps.
#pragma once

#include <cstdint>

#include "platform/win32/types.h"
#include "shell/error_info.h"

// Builds up to this one (and a missing runtime, 0) must be installed before an update.
constexpr std::uint16_t kNewestVcRedistBuildToInstall = 34432;

// The build part of the file version of "msvcp140_1.dll", as the system finds that library;
// 0 when the library, its version resource or the fixed file information is missing.
std::uint16_t GetInstalledVcRedistBuildNumber();

// True when the program at `path` (DOS form) carries a valid Authenticode signature under the
// policy for executables, by the expected signer (platform::CodeSignerName()). Otherwise
// `error` holds "WinVerifyTrust" and the verification's result (CERT_E_CN_NO_MATCH when the
// signature is valid but names another signer).
bool VerifyInstallerSignature(const WCHAR* path, ErrorInfo* error);
