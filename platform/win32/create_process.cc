// CreateProcessW: Windows command lines started with posix_spawn; Windows programs through the
// runner for them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace {

// stat follows symbolic links, so a link to a program counts as one. The regular-file test is
// needed because folders usually carry execute permission too, and access alone would accept them.
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The first executable file `name` in `folders`; empty when none.
std::string FindInFolders(const std::vector<std::string>& folders, const std::string& name) {
  for (const std::string& folder : folders) {
    // An empty folder would turn into "/name", a file in the root folder. Such entries come from a
    // PATH like "/a::/b" and from ExecutableFolder when it fails.
    if (folder.empty()) continue;
    std::string candidate = folder + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

// The folders of PATH (the usual ones when it is unset), in order.
std::vector<std::string> PathFolders() {
  std::vector<std::string> folders;
  const char* path = std::getenv("PATH");
  std::string list = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  // The bound is <= so that a trailing colon still yields its last, empty entry: "/a:" gives "/a",
  // then start is 3, equal to the size, and gives "". FindInFolders passes over these.
  for (std::size_t start = 0; start <= list.size();) {
    std::size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    folders.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  return folders;
}

std::string ExecutableFolder() {
  std::vector<WCHAR> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  std::string posix;
  // A length that reaches the buffer's size means the path was cut off, so it is refused like a
  // failure. The empty result drops out of the search instead of stopping it.
  if (n == 0 || n >= buffer.size() || !platform::DosPathToPosix({buffer.data(), n}, &posix)) {
    return {};
  }
  return posix.substr(0, posix.rfind('/'));
}

// A bare program name: the executable's folder, then PATH. Empty when not found.
std::string FindOnSearchPath(const std::string& name) {
  // The executable's own folder comes first, so a program beside it wins over one of the same name
  // on PATH.
  std::vector<std::string> folders{ExecutableFolder()};
  for (std::string& folder : PathFolders()) folders.push_back(std::move(folder));
  return FindInFolders(folders, name);
}

}  // namespace

// Unlike FindOnSearchPath, this leaves the executable's folder out.
std::string platform::FindProgramOnPath(const std::string& name) {
  return FindInFolders(PathFolders(), name);
}

namespace {

// The arguments of the shell stand-in: "/select,PATH" opens PATH's folder, anything else is
// opened as it is.
bool ExplorerArguments(const std::vector<std::u16string>& arguments, std::vector<std::string>* argv) {
  std::string opener = FindOnSearchPath("xdg-open");
  if (opener.empty() || arguments.size() < 2) return false;
  std::u16string target = arguments[1];
  std::string posixTarget;
  if (target.starts_with(u"/select,")) {
    // The prefix "/select," is 8 characters long. The quotes around a path are already gone, as
    // CommandLineToArgvW has split the line.
    std::u16string path = target.substr(8);
    if (!platform::DosPathToPosix(path, &posixTarget)) return false;
    std::size_t slash = posixTarget.rfind('/');
    // "/a/b.txt" opens "/a". For "/b.txt" the slash is at 0 and the cut would leave an empty text,
    // so the root folder is named outright.
    posixTarget = slash == 0 ? "/" : posixTarget.substr(0, slash);
  } else if (!platform::Utf16ToUtf8(target, &posixTarget)) {
    return false;
  }
  *argv = {opener, posixTarget};
  return true;
}

// A Windows program: "MZ", and at the offset the header holds at 0x3C the signature "PE\0\0".
bool IsWindowsImage(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the fstat
  // check then rejects. O_CLOEXEC keeps the descriptor out of a program that another thread starts
  // meanwhile.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  unsigned char header[64];
  unsigned char signature[4];
  bool image = false;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      header[0] == 'M' && header[1] == 'Z') {
    // The offset is stored low byte first: 40 00 00 00 is 0x40. The top byte is widened before its
    // shift because 0x80 << 24 does not fit an int. An offset past the end makes the next pread
    // return fewer than 4 bytes, so the file is no image.
    std::uint32_t offset = header[0x3C] | header[0x3D] << 8 | header[0x3E] << 16 |
                           static_cast<std::uint32_t>(header[0x3F]) << 24;
    image = pread(fd, signature, sizeof signature, offset) ==
                static_cast<ssize_t>(sizeof signature) &&
            signature[0] == 'P' && signature[1] == 'E' && signature[2] == 0 && signature[3] == 0;
  }
  close(fd);
  return image;
}

// Folds only A to Z, which is enough for the fixed ASCII name it is compared with; other letters
// must match exactly.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char16_t x = a[i] >= u'A' && a[i] <= u'Z' ? a[i] + 32 : a[i];
    char16_t y = b[i] >= u'A' && b[i] <= u'Z' ? b[i] + 32 : b[i];
    if (x != y) return false;
  }
  return true;
}

}  // namespace

BOOL CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, void* processAttributes,
                    void* threadAttributes, BOOL inheritHandles, DWORD creationFlags,
                    LPVOID environment, LPCWSTR currentDirectory, LPSTARTUPINFOW /*startupInfo*/,
                    LPPROCESS_INFORMATION processInformation) {
  // Options that are not supported fail the call instead of being dropped silently. The startup
  // information is the exception: it is ignored and may be null.
  if (applicationName != nullptr || commandLine == nullptr || commandLine[0] == 0 ||
      processAttributes != nullptr || threadAttributes != nullptr || inheritHandles ||
      creationFlags != 0 || environment != nullptr || currentDirectory != nullptr ||
      processInformation == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *processInformation = {};

  std::vector<std::u16string> arguments;
  {
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(commandLine, &count);
    if (split == nullptr) return FALSE;
    // The texts live in the same block as the pointer array, so they are copied before LocalFree.
    // On a null result the error code is already set by CommandLineToArgvW.
    for (int i = 0; i < count; ++i) arguments.emplace_back(split[i]);
    LocalFree(split);
  }
  // A line that begins with a blank has an empty program name: " a" splits into "" and "a".
  if (arguments.empty() || arguments[0].empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE;
  }

  std::vector<std::string> argv;
  bool throughRunner = false;
  const std::u16string& program = arguments[0];
  if (EqualsIgnoringCase(program, u"explorer.exe")) {
    if (!ExplorerArguments(arguments, &argv)) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return FALSE;
    }
  } else {
    std::string path;
    // A drive prefix alone also makes it a path, so "Z:tool" is converted and not searched for.
    // Whether the converted path exists is left to SpawnChildProcess to report.
    if (program.find(u'\\') != std::u16string::npos || program.find(u'/') != std::u16string::npos ||
        (program.size() >= 2 && program[1] == u':')) {
      if (!platform::DosPathToPosix(program, &path)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return FALSE;
      }
    } else {
      std::string name;
      if (!platform::Utf16ToUtf8(program, &name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      path = FindOnSearchPath(name);
      if (path.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
    }
    // A Windows program runs through the runner, which gets the image's path first.
    if (IsWindowsImage(path)) {
      std::string runner = platform::WindowsProgramRunner();
      if (runner.empty()) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return FALSE;
      }
      argv.push_back(runner);
      throughRunner = true;
    }
    // The program sees its resolved path as its first argument, not the name as typed. A file that
    // could not be opened for the image check also gets here, and the spawn error then decides the
    // code.
    argv.push_back(path);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
      std::string argument;
      // An argument that cannot be converted fails the call, so the program never receives an
      // altered one.
      if (!platform::Utf16ToUtf8(arguments[i], &argument)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      argv.push_back(std::move(argument));
    }
  }

  int error = platform::SpawnChildProcess(argv, throughRunner, processInformation);
  if (error != 0) {
    // The runner case has to be tested first: EACCES means ERROR_BAD_EXE_FORMAT for a runner but
    // ERROR_ACCESS_DENIED for a program started directly. Errors outside this list go through
    // Win32FromErrno in both cases.
    bool cannotRun = error == ENOENT || error == ENOTDIR || error == ENOEXEC || error == EACCES ||
                     error == EPERM;
    // A runner that cannot run leaves the image as unrunnable as having none.
    SetLastError(throughRunner && cannotRun           ? ERROR_BAD_EXE_FORMAT
                 : error == ENOENT || error == ENOTDIR ? ERROR_FILE_NOT_FOUND
                 : error == ENOEXEC                    ? ERROR_BAD_EXE_FORMAT
                 : error == EACCES || error == EPERM   ? ERROR_ACCESS_DENIED
                                                       : platform::Win32FromErrno(error));
    return FALSE;
  }
  return TRUE;
}
