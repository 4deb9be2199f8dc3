// The error record through which the launcher's functions report a failure to their caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/win32/types.h"

struct ErrorInfo {
  const char* method = nullptr;  // the failed call or step, always a string literal
  std::int32_t code = 0;         // Win32 error, NTSTATUS, HRESULT or errno, as the filler says
  char* message = nullptr;       // owned (LocalFree); null when there is no text

  ErrorInfo() = default;
  // Filled from GetLastError() of the failed call `method`.
  explicit ErrorInfo(const char* method) { FromLastError(method); }
  ErrorInfo(const ErrorInfo&) = delete;
  ErrorInfo& operator=(const ErrorInfo&) = delete;
  ~ErrorInfo();

  void FromLastError(const char* method);
  void SetWin32Error(const char* method, std::uint32_t code);  // Win32 errors and HRESULTs
  void SetNtStatus(const char* method, NTSTATUS status);
  void SetText(const char* method, std::int32_t code, const char* text);
  void SetMallocFailure(std::size_t size, int errnoValue);
  void Reset();

  // The message with a leading "{Caption}" line skipped; null when there is no message.
  const char* MessageText() const;
};
