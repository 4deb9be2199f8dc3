/*
 * Finds the loaded modules that a list of return addresses falls into, and packs their records
 * with the addresses into a byte blob or unpacks such a blob. Lookup is a binary search in a
 * global table sorted by base; an address it misses makes the collector rebuild the table from the
 * symbol handler and search once more. Threads share the table under a reader/writer lock, while
 * the blob functions touch only what their caller passes in.
 */
#include "telemetry/module_table.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/win32/modules.h"
#include "platform/win32/ntfile.h"

std::vector<ModuleRecord> g_moduleTable;
constinit SRWLOCK g_moduleTableLock = SRWLOCK_INIT;

namespace {

bool ByBase(const ModuleRecord& a, const ModuleRecord& b) { return a.base < b.base; }

}  // namespace

// Modules do not overlap, so sorting by base also sorts the ends, which the search relies on. With
// base 0x1000 and size 0x1000, 0x2000 is found, but 0x1000 is not, as the base must lie below the
// address.
const ModuleRecord* FindModuleForAddress(std::uint64_t address) {
  // The first record that does not end below the address.
  auto found = std::lower_bound(g_moduleTable.begin(), g_moduleTable.end(), address,
                                [](const ModuleRecord& record, std::uint64_t a) {
                                  return record.base + record.imageSize < a;
                                });
  if (found == g_moduleTable.end() || found->base >= address) return nullptr;
  return &*found;
}

void RefreshModuleTable() {
  g_moduleTable.clear();
  HANDLE process = GetCurrentProcess();
  // TRUE makes the symbol handler list the process's modules. SymCleanup below drops that list, so
  // the next rebuild sees libraries loaded since.
  SymInitialize(process, nullptr, TRUE);

  HMODULE modules[1024];
  DWORD needed = 0;
  if (K32EnumProcessModules(process, modules, sizeof modules, &needed)) {
    // needed is the size for all modules and may exceed the array: with 1100 modules only the
    // first 1024 handles are there to read.
    const std::size_t count = std::min<std::size_t>(needed / sizeof(HMODULE), 1024);
    for (std::size_t i = 0; i < count; ++i) {
      IMAGEHLP_MODULE64 info;
      std::memset(&info, 0, sizeof info);
      info.SizeOfStruct = sizeof info;
      const auto base = reinterpret_cast<std::uintptr_t>(modules[i]);
      if (!SymGetModuleInfo64(process, base, &info)) continue;

      ModuleRecord record;
      std::memset(&record, 0, sizeof record);
      // With its NUL when shorter than the field, else cut to the field without one.
      const std::size_t length = std::strlen(info.ModuleName);
      std::memcpy(record.name, info.ModuleName, std::min(length + 1, sizeof record.name));
      record.pdbAge = static_cast<std::uint8_t>(info.PdbAge);
      static_assert(sizeof record.pdbGuid == sizeof info.PdbSig70);
      std::memcpy(record.pdbGuid, &info.PdbSig70, sizeof record.pdbGuid);
      record.base = base;
      record.imageSize = info.ImageSize;
      g_moduleTable.push_back(record);
    }
  }
  std::sort(g_moduleTable.begin(), g_moduleTable.end(), ByBase);
  SymCleanup(process);
}

std::vector<ModuleRecord> CollectModuleRecords(const std::uint64_t* addresses, std::size_t count) {
  std::unordered_map<std::uint64_t, ModuleRecord> found;  // by base: each module once
  found.reserve(count);
  AcquireSRWLockShared(&g_moduleTableLock);
  for (std::size_t i = 0; i < count; ++i) {
    const ModuleRecord* record = FindModuleForAddress(addresses[i]);
    if (record == nullptr) {
      // No upgrade of a shared hold: let go, rebuild alone, then look again.
      ReleaseSRWLockShared(&g_moduleTableLock);
      // Another thread may rebuild the table between the two holds, so no record pointer is
      // carried across the gap.
      AcquireSRWLockExclusive(&g_moduleTableLock);
      RefreshModuleTable();
      ReleaseSRWLockExclusive(&g_moduleTableLock);
      AcquireSRWLockShared(&g_moduleTableLock);
      record = FindModuleForAddress(addresses[i]);
    }
    if (record != nullptr) {
      const std::uint64_t base = record->base;  // the packed field is not aligned for a reference
      found.try_emplace(base, *record);         // copied: no pointer kept
    }
  }
  ReleaseSRWLockShared(&g_moduleTableLock);

  std::vector<ModuleRecord> records;
  records.reserve(found.size());
  for (const auto& entry : found) records.push_back(entry.second);
  std::sort(records.begin(), records.end(), ByBase);
  return records;
}

void WriteNativeStackBlob(const ModuleRecord* modules, std::size_t moduleCount,
                          const std::uint64_t* frames, std::size_t frameCount, unsigned char* out) {
  out[0] = static_cast<unsigned char>(moduleCount);
  out[1] = static_cast<unsigned char>(frameCount);
  unsigned char* p = out + 2;
  // An empty vector may pass a null pointer, which memcpy must not get even for zero bytes.
  if (moduleCount != 0) std::memcpy(p, modules, sizeof(ModuleRecord) * moduleCount);
  p += sizeof(ModuleRecord) * moduleCount;
  if (frameCount != 0) std::memcpy(p, frames, 8 * frameCount);
}

bool ParseNativeStackBlob(std::string_view blob, NativeStack* out) {
  if (blob.size() < 2) return false;
  const auto moduleCount = static_cast<unsigned char>(blob[0]);
  const auto frameCount = static_cast<unsigned char>(blob[1]);
  // A capture holds at most 64 addresses, and every record holds at least one of them.
  if (frameCount > kMaxStackFrames || moduleCount > frameCount) return false;
  // The exact match keeps both copies below inside the blob: one module and three frames need 2 +
  // 44 + 24 = 70 bytes.
  if (blob.size() != NativeStackBlobSize(moduleCount, frameCount)) return false;
  out->modules.resize(moduleCount);
  out->frames.resize(frameCount);
  const char* p = blob.data() + 2;
  if (moduleCount != 0) std::memcpy(out->modules.data(), p, sizeof(ModuleRecord) * moduleCount);
  p += sizeof(ModuleRecord) * moduleCount;
  // The addresses begin at 2 + 44 * moduleCount, never a multiple of 8, so they are copied and not
  // read in place.
  if (frameCount != 0) std::memcpy(out->frames.data(), p, 8 * frameCount);
  return true;
}
