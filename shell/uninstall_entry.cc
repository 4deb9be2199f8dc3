/*
 * Writes and removes the launcher's uninstall entry in the current user's registry. Writing opens
 * or creates the key, prepares the command and the size, then stores the values one after another;
 * removing opens the parent key and deletes the entry's subtree by name. Both use the same two
 * constants, so they address the same key.
 */
#include "shell/uninstall_entry.h"

#include <cstdint>
#include <limits>
#include <string>

#include "platform/win32/registry.h"

namespace {

constexpr const WCHAR* kUninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Serves as the key's name and as the displayed name; changing it would leave entries already
// written out of DeleteUninstallEntry's reach.
constexpr const WCHAR* kEntryName = u"Vantorix: Kyvern";

// A null pointer becomes an empty text, since a std::u16string must not be built from null.
std::u16string Text(const WCHAR* text) { return text != nullptr ? text : u""; }

// A text value with its terminating zero.
void SetText(HKEY key, const WCHAR* name, const std::u16string& text) {
  // The size is in bytes and includes the terminator: "1.0" takes 4 * 2 = 8.
  RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                 static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR)));
}

// (size + 1023) / 1024, also for the sizes where the sum would overflow.
DWORD SizeInKiB(std::int64_t size) {
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() - 1023;
  // For 1025 bytes this gives 2048 / 1024 = 2.
  std::int64_t kib = size > kLargest ? size / 1024 + 1 : (size + 1023) / 1024;
  return static_cast<DWORD>(static_cast<std::uint64_t>(kib));
}

}  // namespace

bool WriteUninstallEntry(const WCHAR* executablePath, const WCHAR* installFolder,
                         const WCHAR* iconPath, std::int64_t installationSize) {
  HKEY key = nullptr;
  const std::u16string path = std::u16string(kUninstallKey) + u"\\" + kEntryName;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_WRITE, nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  const std::u16string uninstall = u"\"" + Text(executablePath) + u"\" -uninstall";
  const DWORD kib = SizeInKiB(installationSize);

  SetText(key, u"DisplayName", kEntryName);
  SetText(key, u"DisplayIcon", Text(iconPath));
  SetText(key, u"UninstallString", uninstall);
  SetText(key, u"InstallLocation", Text(installFolder));
  SetText(key, u"Publisher", u"Belmor Studios");
  SetText(key, u"DisplayVersion", u"1.0");
  RegSetValueExW(key, u"EstimatedSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&kib),
                 sizeof kib);
  RegCloseKey(key);
  return true;
}

bool DeleteUninstallEntry() {
  HKEY parent = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, kUninstallKey, 0, KEY_WRITE, &parent) != ERROR_SUCCESS)
    return false;
  LSTATUS status = RegDeleteTreeW(parent, kEntryName);
  RegCloseKey(parent);
  return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
}
