// Links, the uninstall entry and uninstallation.
#include "updater/shortcuts.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/win32/folders.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/shell_link.h"
#include "platform/win32/text.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "shell/uninstall_entry.h"
#include "updater/updater_window.h"

namespace {

// Creates the Start-menu and desktop links with the uninstall entry, and removes them again
// together with the installation. Creation derives its paths from the install root and the
// installed launcher, and a link that fails is logged while the others are still made.
// Uninstalling deletes the files first and the entry and links last, so a file that cannot be
// deleted leaves both in place. If the running executable lies inside the install root, it copies
// itself to the temp folder and the copy, started with the same arguments, does the deleting.
// Throughout, a non-null method in ErrorInfo marks a failure, so it is reset before the next step.
constexpr char kGameIcon[] = "Vantorix\\game.ico";
constexpr char16_t kGameDescription[] = u"Vantorix: Kyvern";
constexpr char16_t kLauncherDescription[] = u"Orvix";

// `folder` followed by `name`, when the whole path fits into MAX_PATH units with its terminator.
bool FormatLinkPath(const WCHAR* folder, std::u16string_view name, std::u16string* path,
                    ErrorInfo* error) {
  *path = folder;
  *path += name;
  // MAX_PATH is 260 and includes the terminator: a path of 259 units passes, one of 260 is
  // refused.
  if (path->size() >= MAX_PATH) {
    error->SetWin32Error("swprintf_s", ERROR_FILENAME_EXCED_RANGE);
    return false;
  }
  return true;
}

// The NT path's DOS form as a terminated text.
std::u16string DosText(const UNICODE_STRING& path) { return std::u16string(NtPathToDosView(path)); }

// The shell function takes no buffer length and expects room for MAX_PATH units; the reference to
// an array makes the compiler enforce that size. The final FALSE asks it not to create a missing
// folder.
bool KnownFolder(int csidl, WCHAR (&folder)[MAX_PATH]) {
  return SHGetSpecialFolderPathW(nullptr, folder, csidl, FALSE) != FALSE;
}

}  // namespace

bool CreateShortcut(const WCHAR* target, const WCHAR* workingDirectory, const WCHAR* linkPath,
                    const WCHAR* iconPath, const WCHAR* description, ErrorInfo* error) {
  IShellLinkW* link = nullptr;
  HRESULT result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IShellLinkW, reinterpret_cast<void**>(&link));
  if (FAILED(result)) {
    error->SetWin32Error("CoCreateInstance", static_cast<std::uint32_t>(result));
    return false;
  }
  // Names the first step that failed and stays null if all succeed. The chain below stops at that
  // step, so result still holds its HRESULT, and the interfaces are released in one place for
  // success and failure.
  const char* step = nullptr;
  IPersistFile* file = nullptr;
  if (FAILED(result = link->SetPath(target))) {
    step = "SetPath";
  } else if (FAILED(result = link->SetWorkingDirectory(workingDirectory))) {
    step = "SetWorkingDirectory";
  } else if (FAILED(result = link->SetIconLocation(iconPath, 0))) {
    step = "SetIconLocation";
  } else if (FAILED(result = link->SetDescription(description))) {
    step = "SetDescription";
  } else if (FAILED(result = link->QueryInterface(IID_IPersistFile,
                                                   reinterpret_cast<void**>(&file)))) {
    step = "QueryInterface";
  } else if (FAILED(result = file->Save(linkPath, TRUE))) {
    step = "Save";
  }
  // Null unless QueryInterface succeeded, so the earlier failures have only the link to release.
  if (file != nullptr) file->Release();
  link->Release();
  if (step != nullptr) {
    error->SetWin32Error(step, static_cast<std::uint32_t>(result));
    return false;
  }
  return true;
}

void DeleteShortcuts() {
  WCHAR folder[MAX_PATH];
  std::u16string path;
  ErrorInfo ignored;
  if (KnownFolder(CSIDL_PROGRAMS, folder)) {
    // _createShortcuts() does not make Vantorix Kyvern.lnk in this folder, nor Orvix.lnk on the
    // desktop, yet both are removed too. A link added there needs its name added here, or it
    // outlives the uninstallation.
    for (std::u16string_view name :
         {u"\\Orvix\\Vantorix Kyvern.lnk", u"\\Orvix\\Vantorix.lnk", u"\\Orvix\\Orvix.lnk"}) {
      if (FormatLinkPath(folder, name, &path, &ignored)) DeleteFileW(path.c_str());
    }
    // Comes after the links because RemoveDirectoryW() removes only an empty folder; if anything
    // else was put there, the folder stays.
    if (FormatLinkPath(folder, u"\\Orvix", &path, &ignored)) RemoveDirectoryW(path.c_str());
  }
  if (KnownFolder(CSIDL_DESKTOP, folder)) {
    for (std::u16string_view name : {u"\\Vantorix Kyvern.lnk", u"\\Orvix.lnk"}) {
      if (FormatLinkPath(folder, name, &path, &ignored)) DeleteFileW(path.c_str());
    }
  }
}

bool DeleteFileCallback(const UNICODE_STRING& path, std::uint64_t /*size*/, ErrorInfo* error) {
  return DeleteFileByPath(path, error);
}

bool DeleteDirectoryIgnoringErrors(const UNICODE_STRING& path, ErrorInfo* error) {
  // The error is cleared as well as ignored, so the walk does not carry a stale failure on while
  // true is returned.
  if (!DeleteFileByPath(path, error)) error->Reset();
  return true;
}

// Returns false only when the installed launcher is missing or the Programs folder is unknown.
// Failures of single links are logged and still give true.
bool UpdaterWindow::_createShortcuts() {
  ErrorInfo error;
  {
    // The installed launcher must be there.
    UNICODE_STRING name = _installedRunnerPath;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE probe = INVALID_HANDLE_VALUE;
    // A null path is ruled out before the open. Sharing read, write and delete lets the probe
    // succeed beside other users of the file, and FILE_NON_DIRECTORY_FILE rejects a folder of that
    // name.
    if (_installedRunnerPath.Buffer == nullptr ||
        !NT_SUCCESS(NtOpenFile(&probe, SYNCHRONIZE, &attributes, &io,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               FILE_NON_DIRECTORY_FILE))) {
      return false;
    }
    NtClose(probe);
  }

  WCHAR programs[MAX_PATH];
  if (!KnownFolder(CSIDL_PROGRAMS, programs)) {
    error.FromLastError("SHGetSpecialFolderPath");
    LogError("SHGetSpecialFolderPath failed to obtain path to programs, %s returned %d / %s",
             error.method, error.code, error.MessageText());
    return false;
  }
  WCHAR desktop[MAX_PATH];
  // The desktop is optional: without it only the desktop link is skipped, whereas a missing
  // Programs folder ends the method.
  const bool desktopKnown = KnownFolder(CSIDL_DESKTOP, desktop);

  const std::u16string launcher = DosText(_installedRunnerPath);
  const std::u16string root = DosText(_installRoot);
  const NtPath iconPath = JoinNtPath(_installRoot, kGameIcon, sizeof(kGameIcon) - 1);
  std::uint64_t iconSize = 0;
  if (iconPath.Buffer != nullptr) {
    NtHandle icon = OpenFileForReading(iconPath, &error);
    // A missing, unreadable or empty icon all end up as size 0. That skips the game's links and
    // the uninstall entry, but not the launcher's own link further down.
    if (!icon || !QueryFileSize(icon.get(), &iconSize, &error)) iconSize = 0;
  }
  error.Reset();

  std::u16string link;
  if (iconSize > 0) {
    const std::u16string icon = DosText(iconPath);
    if (FormatLinkPath(programs, u"\\Orvix\\Vantorix.lnk", &link, &error)) {
      if (!CreateDirectoryTree(link.data(), link.size(), &error)) {
        LogError("Failed to create folders for %ls, %s returned %d / %s",
                 static_cast<const WCHAR*>(link.c_str()), error.method, error.code,
                 error.MessageText());
        // Already logged, so it is cleared to keep the check after CreateShortcut() from reporting
        // it again. The link is attempted even so.
        error.Reset();
      }
      CreateShortcut(launcher.c_str(), root.c_str(), link.c_str(), icon.c_str(), kGameDescription,
                     &error);
    }
    // Looks at error and not at a return value, so it covers both a path that was too long and a
    // failing CreateShortcut().
    if (error.method != nullptr) {
      LogError("Failed to create link to Vantorix, %s returned %d / %s", error.method, error.code,
               error.MessageText());
      error.Reset();
    }

    if (desktopKnown) {
      if (FormatLinkPath(desktop, u"\\Vantorix Kyvern.lnk", &link, &error)) {
        CreateShortcut(launcher.c_str(), root.c_str(), link.c_str(), icon.c_str(),
                       kGameDescription, &error);
      }
      if (error.method != nullptr) {
        LogError("Failed to create desktop link to Vantorix, %s returned %d / %s", error.method,
                 error.code, error.MessageText());
        error.Reset();
      }
    }

    std::uint64_t size = 0;
    if (!GetDirectorySize(_installRoot, &size, &error)) {
      LogError("Failed to resolve installation size, %s returned %d / %s", error.method,
               error.code, error.MessageText());
      // The uninstall entry is written even if the size could not be measured.
      error.Reset();
    }
    WriteUninstallEntry(launcher.c_str(), root.c_str(), icon.c_str(),
                        static_cast<std::int64_t>(size));
  }

  if (FormatLinkPath(programs, u"\\Orvix\\Orvix.lnk", &link, &error)) {
    if (!CreateDirectoryTree(link.data(), link.size(), &error)) {
      LogError("Failed to create folders for %ls, %s returned %d / %s",
               static_cast<const WCHAR*>(link.c_str()), error.method, error.code,
               error.MessageText());
      error.Reset();
    }
    // The launcher is its own icon source here, so this link does not depend on the game's icon
    // file.
    CreateShortcut(launcher.c_str(), root.c_str(), link.c_str(), launcher.c_str(),
                   kLauncherDescription, &error);
  }
  if (error.method != nullptr) {
    LogError("Failed to create link to Orvix, %s returned %d / %s", error.method, error.code,
             error.MessageText());
  }
  return true;
}

void UpdaterWindow::_uninstall() {
  _setStatus(STATUS_UNINSTALLING);

  ErrorInfo error;
  bool failed = true;
  // Runs once; each break leaves with failed still true and error filled, which leads to the
  // report below.
  do {
    WCHAR self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    // A path that does not fit makes the call return the buffer size, here 260, and not 0, so both
    // ends are checked.
    if (length == 0 || length >= MAX_PATH) {
      // A cut path names another file.
      error.FromLastError("GetModuleFileNameW");
      break;
    }
    if (!ResolveInstallRoot(&_installRoot, &error)) break;
    NtPath selfPath;
    if (!selfPath.AssignDosPath(self, &error)) break;

    // Length counts bytes, so it is divided by the size of a WCHAR; a Length of 40 is 20 units.
    const std::u16string_view rootText(_installRoot.Buffer, _installRoot.Length / sizeof(WCHAR));
    const std::u16string_view selfText(selfPath.Buffer, selfPath.Length / sizeof(WCHAR));
    if (selfText.starts_with(rootText)) {
      // The running executable lies inside the folder to delete: a copy outside it takes over.
      NtPath temp;
      if (!ResolveTempRoot(&temp, &error)) break;
      static constexpr char kSetup[] = "orvix_setup.exe";
      // Redirects the member because _restart() starts the file it names; the copy must exist
      // there before that call.
      _installedRunnerPath = JoinNtPath(temp, kSetup, sizeof(kSetup) - 1);
      if (_installedRunnerPath.Buffer == nullptr) {
        error.SetNtStatus("JoinNtPath", STATUS_NAME_TOO_LONG);
        break;
      }
      if (!CopyFileMapped(selfPath, _installedRunnerPath, &error)) break;
      if (!_restart(error)) break;
      // This process must end, since its executable lies in the folder that the copy is going to
      // delete. The return skips the failure report and leaves the STATUS_RESTARTING set by
      // _restart().
      PostMessageW(_hwnd, WM_QUIT, 0, 1);
      return;
    }

    if (!WalkDirectoryTree(_installRoot, DeleteFileCallback, DeleteDirectoryIgnoringErrors,
                           &error)) {
      break;
    }
    // Removed only after the walk succeeded, so after a failed attempt the entry is still there to
    // start another.
    DeleteUninstallEntry();
    {
      ErrorInfo ignored;
      // The root is deleted separately after the walk, and like the folders inside it, one that
      // cannot be removed does not make the uninstallation fail.
      DeleteFileByPath(_installRoot, &ignored);
    }
    DeleteShortcuts();
    _setStatus(STATUS_UNINSTALL_COMPLETE);
    failed = false;
  } while (false);
  if (!failed) return;

  char text[512];
  // Passing null for %s is undefined, so a missing message becomes an empty text. Output is cut to
  // 511 bytes plus the terminator.
  std::snprintf(text, sizeof(text), "%s returned error: %s (%d)", error.method,
                error.MessageText() != nullptr ? error.MessageText() : "", error.code);
  const std::u16string wide = platform::Utf8ToUtf16(text);
  ScriptValue value;
  ValueStringDataSet(&value.value, wide.data(), static_cast<UINT>(wide.size()), UT_STRING_STRING);
  // Posted before the status changes, so the reason is on its way to the page ahead of
  // STATUS_UNINSTALL_FAILED.
  _postEvent("setUninstallError", std::move(value.value));
  _setStatus(STATUS_UNINSTALL_FAILED);
}
