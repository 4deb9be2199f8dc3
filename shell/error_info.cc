/*
 * Fills an error record with the name of a failed call, its code and, where one can be found, a
 * text. Codes from the system go through FormatMessageText, which looks the text up in the system
 * table or also in the NTSTATUS module, while ready-made texts are copied by SetText. The record
 * owns its message, so each setter frees the old one before it stores the new one. MessageText
 * only reads, and returns a pointer into that same allocation.
 */
#include "shell/error_info.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "platform/win32/errors.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"

namespace {

// The module that holds the NTSTATUS message table, loaded on first use and kept for the
// process. Two threads may both load it; the second load is harmless.
std::atomic<HMODULE> g_ntdllModule{nullptr};

HMODULE NtdllModule() {
  HMODULE module = g_ntdllModule.load(std::memory_order_relaxed);
  // A failed load stores null, so the next call tries again.
  if (!module) {
    module = LoadLibraryW(u"NTDLL.DLL");
    g_ntdllModule.store(module, std::memory_order_relaxed);
  }
  return module;
}

// Looks the code up and returns the LocalAlloc'd text without its final line break, or null.
char* FormatMessageText(DWORD flags, LPCVOID source, DWORD code) {
  char* text = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER must be among the flags: it makes the call store a new buffer's
  // address in `text`, which is why a pointer to the pointer is passed as the buffer.
  DWORD length = FormatMessageA(flags, source, code, LANG_USER_DEFAULT,
                                reinterpret_cast<LPSTR>(&text), 0, nullptr);
  if (length == 0) {
    if (text) LocalFree(text);
    return nullptr;
  }
  // The order follows "\r\n" from the back: "Hi\r\n" shrinks from 4 to 3 to 2 characters. The
  // second length test covers a text that was only "\n".
  if (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  if (length > 0 && text[length - 1] == '\r') text[--length] = '\0';
  return text;
}

}  // namespace

ErrorInfo::~ErrorInfo() {
  if (message) LocalFree(message);
}

void ErrorInfo::FromLastError(const char* failedMethod) {
  // Read before anything else, since freeing or formatting a message could replace the thread's
  // last error.
  DWORD lastError = GetLastError();
  SetWin32Error(failedMethod, lastError);
}

void ErrorInfo::SetWin32Error(const char* failedMethod, std::uint32_t errorCode) {
  if (message) LocalFree(message);
  method = failedMethod;
  // Keeps the bits: 0x80004005 is stored as a negative number.
  code = static_cast<std::int32_t>(errorCode);
  message = FormatMessageText(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
      nullptr, errorCode);
}

void ErrorInfo::SetNtStatus(const char* failedMethod, NTSTATUS status) {
  if (message) LocalFree(message);
  method = failedMethod;
  code = status;
  message = FormatMessageText(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                                  FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_FROM_HMODULE,
                              NtdllModule(), static_cast<DWORD>(status));
}

void ErrorInfo::SetText(const char* failedMethod, std::int32_t errorCode, const char* text) {
  // Copied before the old message goes, so the record's own text may be passed.
  char* copy = nullptr;
  if (text) {
    std::size_t size = std::strlen(text) + 1;
    copy = static_cast<char*>(LocalAlloc(LMEM_FIXED, size));
    if (copy) std::memcpy(copy, text, size);
  }
  if (message) LocalFree(message);
  method = failedMethod;
  code = errorCode;
  message = copy;
}

void ErrorInfo::SetMallocFailure(std::size_t size, int errnoValue) {
  char text[512];
  std::snprintf(text, sizeof(text), "malloc() failed to allocated %zd bytes and returned %s",
                static_cast<ssize_t>(size), std::strerror(errnoValue));
  SetText("malloc", errnoValue, text);
}

void ErrorInfo::Reset() {
  // Nulling the pointer below is what lets a second Reset or the destructor follow without freeing
  // twice.
  if (message) LocalFree(message);
  method = nullptr;
  code = 0;
  message = nullptr;
}

const char* ErrorInfo::MessageText() const {
  if (!message) return nullptr;
  if (message[0] == '{') {
    if (const char* close = std::strchr(message, '}')) {
      const char* text = close + 1;
      // At most one of each is skipped, so further blank lines stay part of the text.
      if (*text == '\r') ++text;
      if (*text == '\n') ++text;
      return text;
    }
  }
  return message;
}
