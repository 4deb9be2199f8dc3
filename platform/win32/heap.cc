// Heap, local and COM task memory (all malloc underneath) and the DOS-to-NT path conversion.
#include "platform/win32/heap.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/text.h"

namespace {

constexpr ULONG kHeapZeroMemory = 0x00000008;

int g_processHeap;  // only its address is used

bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

bool IsDriveLetter(char16_t c) { return (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z'); }

// Appends the components of `text` to `components`, resolving "." and ".." (never above the
// root) and dropping empty components (separator runs).
void AddComponents(std::u16string_view text, std::vector<std::u16string>* components) {
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) ++end;
    std::u16string_view component = text.substr(start, end - start);
    if (component == u"..") {
      if (!components->empty()) components->pop_back();
    } else if (!component.empty() && component != u".") {
      components->emplace_back(component);
    }
    start = end + 1;
  }
}

// The current folder's components as UTF-16; false when it cannot be read.
bool CurrentFolder(std::vector<std::u16string>* components) {
  std::vector<char> buffer(4096);
  while (!getcwd(buffer.data(), buffer.size())) {
    if (errno != ERANGE) return false;
    buffer.resize(buffer.size() * 2);
  }
  AddComponents(platform::Utf8ToUtf16(buffer.data()), components);
  return true;
}

}  // namespace

HANDLE GetProcessHeap() { return &g_processHeap; }

PVOID RtlAllocateHeap(PVOID /*heap*/, ULONG flags, SIZE_T size) {
  if (size == 0) size = 1;  // a valid, distinct block, as Windows gives
  return (flags & kHeapZeroMemory) ? std::calloc(1, size) : std::malloc(size);
}

BOOLEAN RtlFreeHeap(PVOID /*heap*/, ULONG /*flags*/, PVOID base) {
  std::free(base);
  return TRUE;
}

void RtlFreeUnicodeString(PUNICODE_STRING string) {
  if (!string) return;
  std::free(string->Buffer);
  string->Buffer = nullptr;
  string->Length = 0;
  string->MaximumLength = 0;
}

HLOCAL LocalAlloc(UINT flags, SIZE_T bytes) {
  if (bytes == 0) bytes = 1;
  void* memory = (flags & LMEM_ZEROINIT) ? std::calloc(1, bytes) : std::malloc(bytes);
  if (!memory) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
  return memory;
}

HLOCAL LocalFree(HLOCAL memory) {
  std::free(memory);
  return nullptr;
}

void CoTaskMemFree(LPVOID memory) { std::free(memory); }

NTSTATUS RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dosFileName, PUNICODE_STRING ntFileName,
                                                 PWSTR* filePart, PVOID /*relativeName*/) {
  if (!ntFileName) return STATUS_INVALID_PARAMETER;
  if (filePart) *filePart = nullptr;
  if (!dosFileName || !*dosFileName) return STATUS_OBJECT_NAME_INVALID;
  std::u16string_view path(dosFileName);

  std::u16string result = u"\\??\\";
  if (path.substr(0, 4) == u"\\\\?\\") {
    result += path.substr(4);  // "\\?\" paths are taken as they are
  } else {
    char16_t drive = u'Z';
    std::vector<std::u16string> components;
    std::u16string_view body = path;
    bool relative;
    if (path.size() >= 2 && path[1] == u':' && IsDriveLetter(path[0])) {
      drive = path[0];
      body = path.substr(2);
      // "X:name" is relative to the current folder of that drive; only Z: has one.
      relative = (body.empty() || !IsSeparator(body[0])) && (drive == u'Z' || drive == u'z');
    } else {
      relative = !IsSeparator(path[0]);
    }
    if (relative && !CurrentFolder(&components)) return STATUS_OBJECT_PATH_NOT_FOUND;
    AddComponents(body, &components);
    result.push_back(drive);
    result += u":\\";
    for (std::size_t i = 0; i < components.size(); ++i) {
      if (i > 0) result.push_back(u'\\');
      result += components[i];
    }
    if (!components.empty() && !body.empty() && IsSeparator(body.back())) result.push_back(u'\\');
  }

  std::size_t bytes = result.size() * sizeof(WCHAR);
  if (bytes + sizeof(WCHAR) > 0xFFFF) return STATUS_NAME_TOO_LONG;
  auto* buffer = static_cast<PWSTR>(RtlAllocateHeap(GetProcessHeap(), 0, bytes + sizeof(WCHAR)));
  if (!buffer) return STATUS_NO_MEMORY;
  std::memcpy(buffer, result.data(), bytes);
  buffer[result.size()] = u'\0';
  ntFileName->Buffer = buffer;
  ntFileName->Length = static_cast<USHORT>(bytes);
  ntFileName->MaximumLength = static_cast<USHORT>(bytes + sizeof(WCHAR));
  return STATUS_SUCCESS;
}
