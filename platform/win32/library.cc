#include "platform/win32/library.h"

#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/messages.h"
#include "platform/win32/text.h"

extern "C" {
// The linker defines it at the executable's ELF header.
extern const ElfW(Ehdr) __ehdr_start __attribute__((weak, visibility("hidden")));
}

namespace {

bool IsNtdll(std::u16string_view name) {
  return _wcsicmp(std::u16string(name).c_str(), u"NTDLL.DLL") == 0 ||
         _wcsicmp(std::u16string(name).c_str(), u"NTDLL") == 0;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && _memicmp(a.data(), b.data(), a.size()) == 0;
}

std::string ExecutableFolder() {
  std::vector<char> buffer(PATH_MAX);
  ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return {};
  std::string path(buffer.data(), static_cast<std::size_t>(n));
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash == 0 ? 1 : slash);
}

// `name` in `folder`: the exact spelling first, else the first file whose name matches it with
// ASCII letters folded. Empty when there is none.
std::string FindInFolder(const std::string& folder, const std::string& name) {
  std::string exact = folder + "/" + name;
  if (IsRegularFile(exact)) return exact;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  if (dir == nullptr) return {};
  while (dirent* item = readdir(dir.get())) {
    if (!EqualsIgnoringAsciiCase(item->d_name, name)) continue;
    std::string candidate = folder + "/" + item->d_name;
    if (IsRegularFile(candidate)) return candidate;
  }
  return {};
}

// Whether `path` starts like a shared object dlopen could load into this process: an ELF header of
// this process's class, byte order and machine.
bool IsLoadableElf(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  ElfW(Ehdr) header;
  ssize_t n = pread(fd, &header, sizeof header, 0);
  close(fd);
  if (n != static_cast<ssize_t>(sizeof header)) return false;
  const auto* own = reinterpret_cast<const ElfW(Ehdr)*>(GetModuleHandleW(nullptr));
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == own->e_ident[EI_CLASS] &&
         header.e_ident[EI_DATA] == own->e_ident[EI_DATA] && header.e_machine == own->e_machine;
}

// The Win32 error for a failed dlopen of `path` (empty when the search path was used).
DWORD LoadError(const std::string& path, const char* message) {
  if (!path.empty() && !IsLoadableElf(path)) return ERROR_BAD_EXE_FORMAT;
  std::string text = message != nullptr ? message : "";
  for (const char* format : {"invalid ELF header", "file too short", "wrong ELF class",
                             "ELF file", "ELF load command"}) {
    if (text.find(format) != std::string::npos) return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_MOD_NOT_FOUND;  // not found, or a library it depends on is missing
}

// The modules LoadLibraryW handed out, with how often each is loaded: a handle that is not
// (or no longer) loaded never reaches dlsym or dlclose, which would touch freed memory.
struct ModuleTable {
  std::mutex mutex;
  std::map<void*, long> loads;
};

ModuleTable& Modules() {
  static ModuleTable* table = new ModuleTable;  // outlives static destructors of other units
  return *table;
}

bool IsLoaded(void* module) {
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  return table.loads.count(module) != 0;
}

HMODULE Load(const std::string& path, const std::string& checked) {
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    SetLastError(LoadError(checked, dlerror()));
    return nullptr;
  }
  ModuleTable& table = Modules();
  std::lock_guard lock(table.mutex);
  ++table.loads[handle];
  return handle;
}

void* ExecutableHandle() {
  static void* const handle = dlopen(nullptr, RTLD_NOW);
  return handle;
}

}  // namespace

HMODULE LoadLibraryW(LPCWSTR fileName) {
  if (fileName == nullptr || fileName[0] == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  try {
    std::u16string_view wide(fileName);
    if (IsNtdll(wide)) return platform::NtdllMessageModule();

    bool hasFolder = wide.find_first_of(u"\\/") != std::u16string_view::npos ||
                     (wide.size() >= 2 && wide[1] == u':');
    if (hasFolder) {
      std::string path;
      if (!platform::DosPathToPosix(wide, &path)) {
        // A relative path: taken from the current folder, as dlopen does with a "/".
        if (!platform::Utf16ToUtf8(wide, &path) || (wide.size() >= 2 && wide[1] == u':')) {
          SetLastError(ERROR_MOD_NOT_FOUND);
          return nullptr;
        }
        for (char& c : path)
          if (c == '\\') c = '/';
        if (path.find('/') == std::string::npos) path = "./" + path;
      }
      if (!IsRegularFile(path)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      return Load(path, path);
    }

    std::string name;
    if (!platform::Utf16ToUtf8(wide, &name)) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return nullptr;
    }
    // The executable's own folder first, then the normal search path.
    std::string folder = ExecutableFolder();
    if (!folder.empty()) {
      std::string found = FindInFolder(folder, name);
      if (!found.empty()) return Load(found, found);
    }
    return Load(name, std::string());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
}

FARPROC GetProcAddress(HMODULE module, LPCSTR procName) {
  if (module == platform::NtdllMessageModule()) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  // Exports by ordinal (a small number in place of the name) do not exist in ELF.
  if (procName == nullptr || reinterpret_cast<std::uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  void* handle = module == nullptr || module == GetModuleHandleW(nullptr) ? ExecutableHandle()
                                                                         : module;
  if (handle != ExecutableHandle() && !IsLoaded(handle)) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  dlerror();
  void* symbol = dlsym(handle, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL FreeLibrary(HMODULE module) {
  if (module == nullptr) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (module == platform::NtdllMessageModule() || module == GetModuleHandleW(nullptr)) return TRUE;
  {
    ModuleTable& table = Modules();
    std::lock_guard lock(table.mutex);
    auto it = table.loads.find(module);
    if (it == table.loads.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    if (--it->second == 0) table.loads.erase(it);
  }
  if (dlclose(module) != 0) {  // outside the lock: destructors may load or free libraries
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

HMODULE GetModuleHandleW(LPCWSTR moduleName) {
  if (moduleName != nullptr) {
    if (IsNtdll(moduleName)) return platform::NtdllMessageModule();
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (&__ehdr_start != nullptr) return const_cast<ElfW(Ehdr)*>(&__ehdr_start);
  // Without the linker's symbol: the first object dl_iterate_phdr reports is the executable.
  static HMODULE const base = [] {
    HMODULE found = nullptr;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) {
          for (int i = 0; i < info->dlpi_phnum; ++i) {
            if (info->dlpi_phdr[i].p_type == PT_LOAD) {
              *static_cast<HMODULE*>(data) =
                  reinterpret_cast<HMODULE>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
              break;
            }
          }
          return 1;
        },
        &found);
    return found;
  }();
  return base;
}
