#include "platform/win32/errors.h"

#include <cstring>

#include "platform/win32/heap.h"
#include "platform/win32/messages.h"

namespace {

thread_local DWORD t_lastError = ERROR_SUCCESS;

// Finds the text for `messageId` in the tables `flags` and `source` select; null when none has it.
const char* LookUp(DWORD flags, LPCVOID source, DWORD messageId) {
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) && source == platform::NtdllMessageModule()) {
    if (const char* text = platform::NtStatusMessageText(messageId)) return text;
  }
  if (flags & FORMAT_MESSAGE_FROM_SYSTEM) return platform::SystemMessageText(messageId);
  return nullptr;
}

// Copies the terminated ASCII `text` to `out`, widening it for the wide call.
template <class Char>
void CopyText(Char* out, const char* text, std::size_t length) {
  for (std::size_t i = 0; i <= length; ++i) out[i] = static_cast<unsigned char>(text[i]);
}

// Hands `text` to the caller the way `flags` asks for.
template <class Char>
DWORD Deliver(DWORD flags, const char* text, Char* buffer, DWORD size) {
  std::size_t length = std::strlen(text);
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    auto** out = reinterpret_cast<Char**>(buffer);
    if (out == nullptr) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return 0;
    }
    *out = nullptr;
    std::size_t units = length + 1 > size ? length + 1 : size;  // `size` is a minimum here
    auto* copy = static_cast<Char*>(LocalAlloc(LMEM_FIXED, units * sizeof(Char)));
    if (copy == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    CopyText(copy, text, length);
    *out = copy;
    return static_cast<DWORD>(length);
  }
  if (buffer == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (length + 1 > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  CopyText(buffer, text, length);
  return static_cast<DWORD>(length);
}

// The common part of both calls: null when there is no text (the last error is then set and an
// allocate-buffer pointer cleared).
template <class Char>
const char* Prepare(DWORD flags, LPCVOID source, DWORD messageId, Char* buffer) {
  if (flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) {
    if (auto** out = reinterpret_cast<Char**>(buffer)) *out = nullptr;
  }
  if (flags & FORMAT_MESSAGE_FROM_STRING) {  // not offered by this layer
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const char* text = LookUp(flags, source, messageId);
  if (text == nullptr) SetLastError(ERROR_MR_MID_NOT_FOUND);
  return text;
}

}  // namespace

DWORD GetLastError() { return t_lastError; }

void SetLastError(DWORD code) { t_lastError = code; }

// The texts have no inserts, so the arguments are never read.
DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD /*languageId*/,
                     LPSTR buffer, DWORD size, va_list* /*arguments*/) {
  const char* text = Prepare(flags, source, messageId, buffer);
  if (text == nullptr) return 0;
  return Deliver(flags, text, buffer, size);
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD /*languageId*/,
                     LPWSTR buffer, DWORD size, va_list* /*arguments*/) {
  const char* text = Prepare(flags, source, messageId, buffer);
  if (text == nullptr) return 0;
  return Deliver(flags, text, buffer, size);  // the tables are ASCII
}
