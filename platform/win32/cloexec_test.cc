// Every descriptor the layer opens is close-on-exec, also the short-lived ones (/proc entries,
// settings files, library headers) that a process started by another thread at that moment
// would inherit. This executable replaces open and fopen (the C++ streams' way in) with versions
// that look at each new descriptor, so it is built on its own.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/win32/debug.h"
#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/library.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/process.h"
#include "platform/win32/text.h"

namespace {

// The switch is atomic because it is read before the lock is taken; the mutex guards both
// containers. A path opened twice appears once in opened, but inheritable gets an entry per
// offending descriptor.
struct Watch {
  std::atomic<bool> on{false};
  std::mutex mutex;
  std::set<std::string> opened;  // every path opened while watching
  std::vector<std::string> inheritable;
};

// Built on first use and never deleted, so an open made during static initialization or at exit
// still finds a live object.
Watch& Watched() {
  static Watch* watch = new Watch;
  return *watch;
}

// Judges a descriptor as soon as the real call returns it, so a flag set by a later fcntl does not
// count: a child started in between would inherit the descriptor. Failed opens are ignored, so a
// path in opened really was opened.
void Look(int fd, const char* path) {
  Watch& watch = Watched();
  if (fd < 0 || !watch.on.load()) return;
  int flags = fcntl(fd, F_GETFD);
  std::lock_guard lock(watch.mutex);
  watch.opened.insert(path != nullptr ? path : "?");
  if (flags >= 0 && !(flags & FD_CLOEXEC)) watch.inheritable.push_back(path ? path : "?");
}

// Finds the next definition after this executable's in symbol search order; calling the function
// by its plain name would re-enter the replacement. F must match the real signature, since the
// cast checks nothing.
template <class F>
F Next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

mode_t ModeOf(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, unsigned)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Next<int (*)(const char*, int, ...)>("open");
  int fd = real(path, flags, mode);
  Look(fd, path);
  return fd;
}

// Code built for 64-bit file offsets calls this name, so replacing open alone would miss it.
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Next<int (*)(const char*, int, ...)>("open64");
  int fd = real(path, flags, mode);
  Look(fd, path);
  return fd;
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeOf(flags, args);
  va_end(args);
  static auto real = Next<int (*)(int, const char*, int, ...)>("openat");
  int fd = real(dirfd, path, flags, mode);
  Look(fd, path);
  return fd;
}

FILE* fopen(const char* path, const char* mode) {
  static auto real = Next<FILE* (*)(const char*, const char*)>("fopen");
  FILE* file = real(path, mode);
  // The flag belongs to the descriptor inside the stream, so that is what gets judged; a failed
  // fopen has no stream to ask.
  if (file != nullptr) Look(fileno(file), path);
  return file;
}

FILE* fopen64(const char* path, const char* mode) {
  static auto real = Next<FILE* (*)(const char*, const char*)>("fopen64");
  FILE* file = real(path, mode);
  if (file != nullptr) Look(fileno(file), path);
  return file;
}

}  // extern "C"

namespace {

namespace fs = std::filesystem;

HANDLE CreatePosix(const std::string& posix, ACCESS_MASK access, ULONG share, ULONG disposition,
                   ULONG options) {
  std::u16string name = u"\\??\\" + platform::PosixToDosPath(posix);
  // Lengths are in bytes: a name of 20 characters gives 40. The structure only points into name,
  // which therefore has to outlive the call below.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  HANDLE handle = INVALID_HANDLE_VALUE;
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtCreateFile(&handle, access, &attributes, &io, nullptr, 0, share, disposition,
                         options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0),
            STATUS_SUCCESS)
      << posix;
  return handle;
}

// Works in three stages: fixtures are written with the watch off, so the test's own streams are
// not judged; the layer's calls run with it on; then the collected paths are checked. The calls
// use EXPECT, so one failure does not hide the rest.
TEST(CloseOnExec, EveryDescriptorTheLayerOpens) {
  char pattern[] = "/tmp/cloexec_test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string dir = pattern;
  ASSERT_EQ(setenv("HOME", dir.c_str(), 1), 0);
  ASSERT_EQ(setenv("XDG_CONFIG_HOME", dir.c_str(), 1), 0);
  std::ofstream(dir + "/user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  std::ofstream(dir + "/text.dll") << std::string(100, 'x');
  std::ofstream(dir + "/file") << "content";
  std::ofstream(dir + "/target") << "replaced";
  constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

  Watch& watch = Watched();
  watch.on = true;

  // Reads of /proc and of settings.
  EXPECT_NE(GetCommandLineW()[0], 0);
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  EXPECT_TRUE(CloseHandle(snapshot));
  OutputDebugStringA("probe\n");
  PWSTR documents = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &documents), S_OK);
  CoTaskMemFree(documents);

  // Libraries: one that is not ELF (its header is read), one that loads.
  EXPECT_EQ(LoadLibraryW(platform::PosixToDosPath(dir + "/text.dll").c_str()), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_BAD_EXE_FORMAT);
  HMODULE probe = LoadLibraryW(u"layer_probe.dll");
  EXPECT_NE(probe, nullptr);
  if (probe) FreeLibrary(probe);

  // Files, folders, listings, mappings, renames, deletion, processes.
  HANDLE file = CreatePosix(dir + "/file", FILE_READ_DATA | DELETE, kShareAll, FILE_OPEN, 0);
  HANDLE created = CreatePosix(dir + "/new", FILE_WRITE_DATA, kShareAll, FILE_CREATE, 0);
  // List access serves the query below and DELETE the disposition; the folder stays empty, as a
  // folder must be to be deleted.
  HANDLE folder = CreatePosix(dir + "/sub", FILE_LIST_DIRECTORY | DELETE, kShareAll, FILE_CREATE,
                              FILE_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE);
  alignas(8) unsigned char listing[4096];
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryDirectoryFile(folder, nullptr, nullptr, nullptr, &io, listing, sizeof listing,
                                 FileDirectoryInformation, FALSE, nullptr, TRUE),
            STATUS_SUCCESS);
  FILE_DISPOSITION_INFORMATION disposition{TRUE};
  EXPECT_EQ(NtSetInformationFile(folder, &io, &disposition, sizeof disposition,
                                 FileDispositionInformation),
            STATUS_SUCCESS);
  // Zero sizes mean the file's current size, here the 7 bytes of "content"; an empty file could
  // not be mapped this way.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  EXPECT_NE(mapping, nullptr);
  std::u16string target = u"\\??\\" + platform::PosixToDosPath(dir + "/target");
  // The new name follows the fixed fields in the same buffer, so the size grows with it: 30
  // characters add 60 bytes. FileNameLength carries the length, so no terminator is written.
  std::vector<unsigned char> rename(sizeof(FILE_RENAME_INFORMATION) + target.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(rename.data());
  // The target was created during set-up, so the rename has to be allowed to replace it.
  info->ReplaceIfExists = TRUE;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::copy(target.begin(), target.end(), info->FileName);
  EXPECT_EQ(NtSetInformationFile(file, &io, info, static_cast<ULONG>(rename.size()),
                                 FileRenameInformation),
            STATUS_SUCCESS);
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId());
  EXPECT_NE(process, nullptr);
  int pidfds = 0;  // opened by a system call of its own, so looked at here
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // The error overload yields an empty path instead of throwing, so an entry that cannot be read
    // is just skipped.
    if (fs::read_symlink(entry.path(), error).string() != "anon_inode:[pidfd]") continue;
    ++pidfds;
    EXPECT_NE(fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC, 0);
  }
  // Without this, the loop would pass even if it had found no pidfd to check.
  EXPECT_GE(pidfds, 1);
  int fd = _open_osfhandle(reinterpret_cast<LONG_PTR>(created), 0);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }

  // created is left out because its descriptor now stands for it and is closed on the next line.
  for (HANDLE handle : {file, folder, mapping, process}) CloseHandle(handle);
  if (fd >= 0) close(fd);
  // Must come before the lock: Look takes the same non-recursive mutex, so an open on this thread
  // while holding it, for instance in remove_all, would deadlock if the watch were still on.
  watch.on = false;

  std::lock_guard lock(watch.mutex);
  // The replacements saw the reads that matter (else this test proves nothing).
  for (const std::string& path :
       {std::string("/proc/self/cmdline"), std::string("/proc/self/status"),
        dir + "/user-dirs.dirs", dir + "/text.dll", dir + "/file"}) {
    EXPECT_EQ(watch.opened.count(path), 1u) << path << " was not seen";
  }
  EXPECT_EQ(watch.inheritable, std::vector<std::string>{});
  fs::remove_all(dir);
}

}  // namespace
