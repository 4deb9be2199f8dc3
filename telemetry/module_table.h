// The process's module table and the native stack blob of an issue.
//
// An issue carries its captured return addresses together with a record of every module they
// fall into, so the logging service can symbolise them. The table is rebuilt whole, through the
// symbol handler, whenever an address lies in no known module (a library loaded since).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/win32/sync.h"

// One loaded module, 44 bytes with no padding. The record's memory is its form in the blob
// (little-endian numbers).
#pragma pack(push, 1)
struct ModuleRecord {
  char name[15];  // file name without extension; a NUL follows when shorter than 15 bytes
  std::uint8_t pdbAge;
  std::uint8_t pdbGuid[16];  // the GUID's bytes: Data1..Data3 little-endian, then Data4
  std::uint64_t base;
  std::uint32_t imageSize;
};
#pragma pack(pop)
static_assert(sizeof(ModuleRecord) == 44);
static_assert(std::endian::native == std::endian::little,
              "records are copied to the blob as they are");

// Sorted by base. Read under g_moduleTableLock held shared, rebuilt under it held exclusively.
extern std::vector<ModuleRecord> g_moduleTable;
extern SRWLOCK g_moduleTableLock;

// The record whose module holds `address` (base < address <= base + imageSize: a return
// address may lie just past its module's end, never at its first byte), or null. The caller
// holds g_moduleTableLock.
const ModuleRecord* FindModuleForAddress(std::uint64_t address);

// Rebuilds g_moduleTable from the symbol handler. The caller holds g_moduleTableLock exclusively.
void RefreshModuleTable();

// The records of the modules that hold `addresses`, each module once, sorted by base. Takes
// g_moduleTableLock itself; an address found in no module, even after a rebuild, adds nothing.
std::vector<ModuleRecord> CollectModuleRecords(const std::uint64_t* addresses, std::size_t count);

// Native stack blob: module count (u8), frame count (u8, at most 64), the module records, then
// the addresses as u64, innermost first.
constexpr std::size_t kMaxStackFrames = 64;

constexpr std::size_t NativeStackBlobSize(std::size_t moduleCount, std::size_t frameCount) {
  return 2 + sizeof(ModuleRecord) * moduleCount + 8 * frameCount;
}

// Writes the blob into `out`, which holds NativeStackBlobSize(moduleCount, frameCount) bytes.
// moduleCount <= frameCount <= kMaxStackFrames.
void WriteNativeStackBlob(const ModuleRecord* modules, std::size_t moduleCount,
                          const std::uint64_t* frames, std::size_t frameCount, unsigned char* out);

struct NativeStack {
  std::vector<ModuleRecord> modules;
  std::vector<std::uint64_t> frames;
};

// Reads a blob back. False when its counts break the rules above or its length does not match
// them.
bool ParseNativeStackBlob(std::string_view blob, NativeStack* out);
