/*
 * Describes the current process's loaded objects and call stack through Windows-style calls.
 * ListModules walks the loader's list, and AddModule turns an object's program headers into a
 * Module. K32EnumProcessModules takes a new list on each call, whereas SymInitialize stores a
 * snapshot in the shared session that SymGetModuleInfo64 searches and SymCleanup drops, with the
 * session's mutex held throughout. Lookups therefore need SymInitialize first, and an object
 * loaded later stays unknown until the session is closed and opened again.
 * RtlCaptureStackBackTrace is independent of the session; its addresses can be passed to the
 * lookup.
 */
#include "platform/win32/modules.h"

#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/library.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

namespace {

// What the symbol handler knows of one mapped object.
struct Module {
  std::uintptr_t start = 0;  // lowest mapped address: the module handle
  std::uintptr_t end = 0;    // end of the highest segment
  std::string path;          // POSIX path; empty for the executable
  // Zeros when there is no id, and behind an id shorter than 16 bytes.
  std::uint8_t buildId[16] = {};
  bool hasBuildId = false;
};

// The GNU build-id note among the object's note segments (already mapped).
void ReadBuildId(const dl_phdr_info& info, Module* module) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_NOTE) continue;
    const std::size_t align = segment.p_align == 8 ? 8 : 4;
    // p_vaddr is relative to the load bias in dlpi_addr; the sum is the address in memory.
    const auto* p = reinterpret_cast<const unsigned char*>(info.dlpi_addr + segment.p_vaddr);
    std::size_t left = segment.p_filesz;
    auto padded = [align](std::size_t n) { return (n + align - 1) & ~(align - 1); };
    while (left >= sizeof(ElfW(Nhdr))) {
      ElfW(Nhdr) note;
      std::memcpy(&note, p, sizeof note);
      std::size_t nameSize = padded(note.n_namesz);
      std::size_t descSize = padded(note.n_descsz);
      // Compared by subtraction from what is left: the loop condition and the first half of this
      // test keep both differences from going below zero. A note that runs past its segment ends
      // the scan of that segment only.
      if (nameSize > left - sizeof note || descSize > left - sizeof note - nameSize) break;
      const unsigned char* name = p + sizeof note;
      const unsigned char* desc = name + nameSize;
      // The name size of 4 counts the terminating null of "GNU", and memcmp compares it too.
      if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        // A 20-byte id is cut to its first 16 bytes.
        std::memcpy(module->buildId, desc, std::min<std::size_t>(note.n_descsz, 16));
        module->hasBuildId = true;
        return;
      }
      p += sizeof note + nameSize + descSize;
      left -= sizeof note + nameSize + descSize;
    }
  }
}

// State carried through the void pointer of dl_iterate_phdr.
struct Listing {
  std::vector<Module>* modules;
  // False skips path and build id for callers that need only addresses.
  bool details;
  bool first = true;
};

int AddModule(dl_phdr_info* info, std::size_t, void* data) {
  auto* listing = static_cast<Listing*>(data);
  bool executable = listing->first;
  // Cleared before any return, so a later object is not taken for the executable.
  listing->first = false;
  const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  std::uintptr_t low = UINTPTR_MAX;
  std::uintptr_t high = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    // Mappings start on page boundaries: with 4096-byte pages, a segment at 0x3d80 gives 0x3000.
    // The end below is left unrounded.
    low = std::min<std::uintptr_t>(low, segment.p_vaddr & ~(page - 1));
    high = std::max<std::uintptr_t>(high, segment.p_vaddr + segment.p_memsz);
  }
  if (high == 0) return 0;  // maps nothing

  Module module;
  module.start = info->dlpi_addr + low;
  module.end = info->dlpi_addr + high;
  if (listing->details) {
    if (!executable) module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    ReadBuildId(*info, &module);
  }
  listing->modules->push_back(std::move(module));
  // A nonzero result would stop the iteration.
  return 0;
}

// The loaded objects, the executable first. Everything that depends on the mapping is read
// inside dl_iterate_phdr, which keeps objects from being unloaded meanwhile.
std::vector<Module> ListModules(bool details) {
  std::vector<Module> modules;
  Listing listing{&modules, details};
  dl_iterate_phdr(AddModule, &listing);
  return modules;
}

// "/usr/lib/libc.so.6" becomes "libc.so.6"; a name without a slash is kept whole.
std::string FileName(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "qv.dll" -> "qv", "libc.so.6" -> "libc", "telemetry_tests" -> itself.
std::string WithoutExtension(const std::string& name) {
  // ".so" counts only at the end or before another dot. In "a.sock.so" the first hit is followed
  // by "c", so the search goes on and gives "a.sock".
  for (std::size_t at = name.find(".so"); at != std::string::npos; at = name.find(".so", at + 1)) {
    if (at > 0 && (at + 3 == name.size() || name[at + 3] == '.')) return name.substr(0, at);
  }
  std::size_t dot = name.rfind('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string ExecutableDosPath() {
  std::vector<WCHAR> buffer(32768);
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A length that fills the buffer is treated as a cut path and, like a failure, gives an empty
  // string.
  if (n == 0 || n >= buffer.size()) return {};
  return platform::Utf16ToUtf8Lossy(std::u16string_view(buffer.data(), n));
}

std::string DosPath(const std::string& posix) {
  if (posix.empty() || posix[0] != '/') return posix;  // the vDSO's name is no path
  std::string dos = "Z:" + posix;
  std::replace(dos.begin(), dos.end(), '/', '\\');
  return dos;
}

// N includes the terminator: a 32-byte field takes at most 31 bytes of text and is always
// terminated.
template <std::size_t N>
void CopyCut(const std::string& text, CHAR (&out)[N]) {
  std::size_t n = std::min(text.size(), N - 1);
  std::memcpy(out, text.data(), n);
  out[n] = 0;
}

// One process runs code for one machine, so the executable's header answers for its libraries too.
DWORD OwnMachine() {
  const auto* header = static_cast<const ElfW(Ehdr)*>(GetModuleHandleW(nullptr));
  if (header == nullptr) return IMAGE_FILE_MACHINE_UNKNOWN;
  switch (header->e_machine) {
    case EM_X86_64:
      return IMAGE_FILE_MACHINE_AMD64;
    case EM_AARCH64:
      return IMAGE_FILE_MACHINE_ARM64;
    case EM_386:
      return IMAGE_FILE_MACHINE_I386;
    default:
      return IMAGE_FILE_MACHINE_UNKNOWN;
  }
}

// The symbol handler's one session (for the current process).
struct SymbolSession {
  std::mutex mutex;
  // No value means no session; an empty list is an open session that knows no modules. Lookups
  // report the two differently.
  std::optional<std::vector<Module>> modules;
};

SymbolSession& Session() {
  static SymbolSession* session = new SymbolSession;  // outlives static destructors
  return *session;
}

}  // namespace

// Must stay a real call: inlined, its return address would be that of an outer function and the
// skip count would be off.
[[gnu::noinline]] USHORT RtlCaptureStackBackTrace(ULONG framesToSkip, ULONG framesToCapture,
                                                  PVOID* backTrace, PULONG backTraceHash) {
  if (backTraceHash != nullptr) *backTraceHash = 0;
  if (backTrace == nullptr || framesToCapture == 0) return 0;
  // The count is returned in 16 bits.
  const std::size_t capture = std::min<std::size_t>(framesToCapture, 0xFFFF);
  // A skip of 0 starts with the return address into our caller. backtrace() reports this
  // function's own frame before it (and a sanitizer's interceptor frame before that), so the
  // capture starts where that address turns up among the first few. The buffer grows until it
  // holds the whole stack or everything asked for.
  void* const caller = __builtin_return_address(0);
  constexpr std::size_t kOwnFrames = 4;
  // Skipping 2 and capturing 10 asks for 16 entries.
  const std::size_t wanted = kOwnFrames + static_cast<std::size_t>(framesToSkip) + capture;
  void* local[256];  // enough for most stacks; deeper ones grow on the heap
  std::vector<void*> grown;
  void** frames = local;
  std::size_t size = std::min(wanted, std::size(local));
  int got = 0;
  for (;;) {
    got = backtrace(frames, static_cast<int>(size));
    if (got < 0) got = 0;
    // Stops when the stack ended before the buffer did, when everything wanted was requested, or
    // at the size limit. Otherwise the buffer doubles, 256 to 512 and so on, and the whole stack
    // is read again.
    if (static_cast<std::size_t>(got) < size || size == wanted || size >= (std::size_t{1} << 24))
      break;
    size = std::min(wanted, size * 2);
    try {
      grown.resize(size);
    } catch (...) {
      return 0;  // no memory for the addresses
    }
    // Growing may have moved the storage.
    frames = grown.data();
  }
  // Used when the caller's address is not among the first frames: only this function's own frame
  // is dropped.
  std::size_t own = 1;
  for (std::size_t i = 0; i < kOwnFrames && i < static_cast<std::size_t>(got); ++i) {
    if (frames[i] == caller) {
      own = i;
      break;
    }
  }
  const std::size_t first = own + static_cast<std::size_t>(framesToSkip);
  // Also keeps the subtraction below from wrapping. With the caller at index 1, a skip of 2 and 10
  // frames, copying starts at index 3 and at most 7 remain.
  if (static_cast<std::size_t>(got) <= first) return 0;
  const std::size_t count = std::min(capture, static_cast<std::size_t>(got) - first);
  ULONG hash = 0;
  for (std::size_t i = 0; i < count; ++i) {
    backTrace[i] = frames[first + i];
    hash += static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(frames[first + i]));
  }
  if (backTraceHash != nullptr) *backTraceHash = hash;
  return static_cast<USHORT>(count);
}

BOOL K32EnumProcessModules(HANDLE process, HMODULE* modules, DWORD cb, LPDWORD cbNeeded) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A null array with a size of 0 is allowed: it asks only for the space needed.
  if (cbNeeded == nullptr || (modules == nullptr && cb != 0)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::vector<Module> list = ListModules(false);
    std::size_t room = cb / sizeof(HMODULE);
    // Fills what fits and still succeeds; the full size reported afterwards tells the caller
    // whether the list was cut.
    for (std::size_t i = 0; i < list.size() && i < room; ++i)
      modules[i] = reinterpret_cast<HMODULE>(list[i].start);
    *cbNeeded = static_cast<DWORD>(list.size() * sizeof(HMODULE));
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL SymInitialize(HANDLE process, LPCSTR, BOOL invadeProcess) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SymbolSession& session = Session();
  std::lock_guard lock(session.mutex);
  // An open session is not replaced; SymCleanup has to come first.
  if (session.modules) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    session.modules = invadeProcess ? ListModules(true) : std::vector<Module>();
    return TRUE;
  } catch (...) {
    session.modules.reset();
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL SymGetModuleInfo64(HANDLE process, DWORD64 address, PIMAGEHLP_MODULE64 moduleInfo) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // The caller must fill in SizeOfStruct before the call.
  if (moduleInfo == nullptr || moduleInfo->SizeOfStruct != sizeof(IMAGEHLP_MODULE64)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SymbolSession& session = Session();
  std::lock_guard lock(session.mutex);
  if (!session.modules) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  try {
    const std::vector<Module>& modules = *session.modules;
    auto found = std::find_if(modules.begin(), modules.end(), [address](const Module& m) {
      // The end is exclusive, so an address equal to it does not belong to the module.
      return m.start <= address && address < m.end;
    });
    if (found == modules.end()) {
      SetLastError(ERROR_MOD_NOT_FOUND);
      return FALSE;
    }
    // Relies on ListModules keeping the loader's order.
    const bool executable = found == modules.begin();
    std::string imagePath = executable ? ExecutableDosPath() : DosPath(found->path);
    std::string fileName =
        executable ? std::string(program_invocation_short_name) : FileName(found->path);
    if (fileName.empty()) {
      std::size_t separator = imagePath.rfind('\\');
      fileName = separator == std::string::npos ? imagePath : imagePath.substr(separator + 1);
    }

    // A failed lookup leaves the caller's structure untouched; from here its old content, size
    // included, is gone.
    std::memset(moduleInfo, 0, sizeof *moduleInfo);
    moduleInfo->SizeOfStruct = sizeof *moduleInfo;
    moduleInfo->BaseOfImage = found->start;
    moduleInfo->ImageSize = static_cast<DWORD>(found->end - found->start);
    // A build id stands in for a PDB signature; its bytes are copied unchanged further down.
    moduleInfo->SymType = found->hasBuildId ? SymPdb : SymExport;
    CopyCut(WithoutExtension(fileName), moduleInfo->ModuleName);
    CopyCut(imagePath, moduleInfo->ImageName);
    CopyCut(imagePath, moduleInfo->LoadedImageName);
    static_assert(sizeof moduleInfo->PdbSig70 == sizeof found->buildId);
    std::memcpy(&moduleInfo->PdbSig70, found->buildId, sizeof found->buildId);
    moduleInfo->PdbAge = 0;
    moduleInfo->MachineType = OwnMachine();
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL SymCleanup(HANDLE process) {
  if (process != GetCurrentProcess()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SymbolSession& session = Session();
  std::lock_guard lock(session.mutex);
  if (!session.modules) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // Frees the snapshot; another cleanup without a new SymInitialize fails.
  session.modules.reset();
  return TRUE;
}
