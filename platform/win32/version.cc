/*
 * Reads the version resource of a PE file and answers queries about the block it holds. Both file
 * functions go through LoadVersionBlock, which finds and opens the file and lets
 * ReadVersionResource parse the headers and walk the type, name and language levels of the
 * resource tree; one runtime library can be answered from a block built in memory instead.
 * VerQueryValueW needs no file: it walks a block the caller has already filled and returns a
 * pointer into it. Nothing is cached between calls.
 */
#include "platform/win32/version.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/settings.h"
#include "platform/win32/errors.h"
#include "platform/win32/file_object.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/internal.h"
#include "platform/win32/text.h"

namespace platform {
namespace {

constexpr std::uint32_t kResourceDirectoryIndex = 2;
constexpr std::uint32_t kVersionResourceType = 16;
constexpr std::uint32_t kVersionResourceName = 1;
constexpr std::uint32_t kSubdirectoryFlag = 0x80000000u;
// A version block's length is a 16-bit field.
constexpr std::size_t kMaxVersionBlock = 0xFFFF;
constexpr std::size_t kNodeHeader = 6;  // wLength, wValueLength, wType

// Fields may lie at odd addresses, so they are copied out instead of read through a cast pointer.
// The bytes are taken in the machine's order, which matches PE data on a little-endian host.
std::uint16_t U16(const void* p) {
  std::uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
std::uint32_t U32(const void* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
// Rounds up to a multiple of 4: 30 becomes 32, 32 stays 32.
std::size_t Align4(std::size_t offset) { return (offset + 3) & ~std::size_t{3}; }

// ---------------------------------------------------------------------------------------------
// RVAs and the resource tree

// The file offset of `size` bytes at `rva`: inside the headers or inside one section's raw data.
bool RvaToOffset(const PeHeaders& pe, std::uint32_t rva, std::uint32_t size, std::uint64_t* out) {
  // The sum is made in 64 bits because two large 32-bit values would wrap to a small end.
  const std::uint64_t end = std::uint64_t{rva} + size;
  // Headers are mapped at the image's start, so here RVA and file offset are the same.
  if (end <= pe.sizeOfHeaders && end <= pe.fileSize) {
    *out = rva;
    return true;
  }
  for (const PeSection& s : pe.sections) {
    // Keeps the subtraction below from wrapping.
    if (rva < s.virtualAddress) continue;
    const std::uint64_t inside = rva - s.virtualAddress;
    // Only raw data counts: the zero-filled tail that a section may have in memory has no bytes in
    // the file.
    if (inside + size > s.rawSize) continue;
    // With virtualAddress 0x3000 and rawOffset 0x1200, rva 0x3010 is at file offset 0x1210.
    const std::uint64_t offset = std::uint64_t{s.rawOffset} + inside;
    if (offset + size > pe.fileSize) return false;
    *out = offset;
    return true;
  }
  return false;
}

bool ReadRva(int fd, const PeHeaders& pe, std::uint32_t rva, std::uint32_t size, void* out) {
  std::uint64_t offset;
  return RvaToOffset(pe, rva, size, &offset) && ReadExactlyAt(fd, offset, size, out);
}

struct DirectoryEntry {
  std::uint32_t name;
  std::uint32_t target;  // kSubdirectoryFlag | offset of a directory, or offset of a data entry
};

// The entries of the resource directory at `offset` within the resource section.
bool ReadDirectory(int fd, const PeHeaders& pe, std::uint32_t base, std::uint32_t offset,
                   std::vector<DirectoryEntry>* entries) {
  const std::uint64_t rva = std::uint64_t{base} + offset;
  if (rva + 16 > 0xFFFFFFFFu) return false;
  unsigned char header[16];
  if (!ReadRva(fd, pe, static_cast<std::uint32_t>(rva), sizeof header, header)) return false;
  // Named entries and id entries are counted apart but share one array after the header. The two
  // 16-bit counts can add up to 131070, hence the wider type; the buffer below stays near 1 MB at
  // most.
  const std::uint32_t count = std::uint32_t{U16(header + 12)} + U16(header + 14);
  if (rva + 16 + std::uint64_t{count} * 8 > 0xFFFFFFFFu) return false;
  std::vector<unsigned char> raw(std::size_t{count} * 8);
  if (count > 0 && !ReadRva(fd, pe, static_cast<std::uint32_t>(rva + 16),
                            static_cast<std::uint32_t>(raw.size()), raw.data())) {
    return false;
  }
  // Replaced only once the reads have succeeded, so a failure leaves the old entries. Pointers
  // from PickEntry become invalid here.
  entries->clear();
  for (std::uint32_t i = 0; i < count; ++i)
    entries->push_back({U32(&raw[i * 8]), U32(&raw[i * 8 + 4])});
  return true;
}

// The entry with the numeric id `id`, else (with `anyWhenMissing`) the first one.
const DirectoryEntry* PickEntry(const std::vector<DirectoryEntry>& entries, std::uint32_t id,
                                bool anyWhenMissing) {
  for (const DirectoryEntry& e : entries)
    if (e.name == id) return &e;  // a name offset has its high bit set, so it never equals an id
  return anyWhenMissing && !entries.empty() ? &entries.front() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Version blocks: wLength, wValueLength, wType, a terminated UTF-16 key, the value and the
// children, each aligned to 4 bytes from the start of the root block.

struct Node {
  std::size_t end = 0;  // start + wLength
  std::size_t keyOffset = 0;
  std::size_t keyChars = 0;  // without the terminator
  std::uint16_t type = 0;    // 1: text
  std::size_t valueOffset = 0;
  std::size_t valueBytes = 0;  // as far as the block holds them
  std::size_t childrenOffset = 0;
};

// The node at `start`, which must lie wholly before `limit`.
bool ParseNode(const unsigned char* data, std::size_t limit, std::size_t start, Node* node) {
  if (start > limit || limit - start < kNodeHeader) return false;
  const std::size_t length = U16(data + start);
  // The minimum of one header also means no node has length zero, which FindChild relies on to
  // move forward.
  if (length < kNodeHeader || length > limit - start) return false;
  node->end = start + length;
  node->type = U16(data + start + 4);
  node->keyOffset = start + kNodeHeader;
  std::size_t p = node->keyOffset;
  while (p + 2 <= node->end && U16(data + p) != 0) p += 2;
  if (p + 2 > node->end) return false;  // no terminator inside the block
  node->keyChars = (p - node->keyOffset) / 2;
  // The padding is clamped because a node without a value may end right after its key. For a
  // "Translation" node at 0 the key takes bytes 6 to 27, the terminator ends at 30, the value
  // starts at 32 and, with 4 bytes, ends at 36.
  node->valueOffset = std::min(Align4(p + 2), node->end);
  const std::size_t declared = std::size_t{U16(data + start + 2)} * (node->type == 1 ? 2 : 1);
  node->valueBytes = std::min(declared, node->end - node->valueOffset);
  node->childrenOffset = std::min(Align4(node->valueOffset + node->valueBytes), node->end);
  return true;
}

bool KeyEquals(const unsigned char* data, const Node& node, std::u16string_view key) {
  if (node.keyChars != key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char16_t a = static_cast<char16_t>(U16(data + node.keyOffset + 2 * i));
    char16_t b = key[i];
    if (a >= u'a' && a <= u'z') a = static_cast<char16_t>(a - u'a' + u'A');
    if (b >= u'a' && b <= u'z') b = static_cast<char16_t>(b - u'a' + u'A');
    if (a != b) return false;
  }
  return true;
}

bool FindChild(const unsigned char* data, const Node& parent, std::u16string_view key,
               Node* child) {
  // Takes the first match. `child` is overwritten at each step, so after a false result it may
  // hold some other node.
  std::size_t offset = parent.childrenOffset;
  while (offset < parent.end) {
    if (!ParseNode(data, parent.end, offset, child)) return false;
    if (KeyEquals(data, *child, key)) return true;
    // Padding lies outside the child's own length, so it is added here; if that passes parent.end
    // the loop stops.
    offset = Align4(child->end);
  }
  return false;
}

// A root block: long enough, its key VS_VERSION_INFO.
bool IsVersionBlock(const unsigned char* data, std::size_t size) {
  Node root;
  return ParseNode(data, size, 0, &root) && KeyEquals(data, root, u"VS_VERSION_INFO");
}

// Reads the version resource of the PE image `fd`: 0, or the Win32 error.
DWORD ReadVersionResource(int fd, std::string* block) {
  PeHeaders pe;
  if (!ReadPeHeaders(fd, &pe)) return ERROR_BAD_EXE_FORMAT;
  if (pe.dataDirectoryCount <= kResourceDirectoryIndex) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  unsigned char directory[8];
  if (!ReadExactlyAt(fd, pe.dataDirectoryOffset + 8 * kResourceDirectoryIndex, 8, directory)) {
    return ERROR_BAD_EXE_FORMAT;
  }
  const std::uint32_t base = U32(directory);
  if (base == 0) return ERROR_RESOURCE_TYPE_NOT_FOUND;

  // Type, then name, then language; the last level points at a data entry.
  std::vector<DirectoryEntry> entries;
  if (!ReadDirectory(fd, pe, base, 0, &entries)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  // The type must match, while the name falls back to the first entry and the language is simply
  // the first.
  const DirectoryEntry* type = PickEntry(entries, kVersionResourceType, false);
  if (type == nullptr || !(type->target & kSubdirectoryFlag)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  // `type` points into `entries`, which this call refills. Its target is passed by value, and
  // `type` must not be used afterwards.
  if (!ReadDirectory(fd, pe, base, type->target & ~kSubdirectoryFlag, &entries)) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  const DirectoryEntry* name = PickEntry(entries, kVersionResourceName, true);
  if (name == nullptr || !(name->target & kSubdirectoryFlag)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (!ReadDirectory(fd, pe, base, name->target & ~kSubdirectoryFlag, &entries) ||
      entries.empty() || (entries.front().target & kSubdirectoryFlag)) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  // Offsets in the tree count from `base`, but the data entry's own first field is an RVA from the
  // start of the image, so `base` is not added to it below.
  const std::uint64_t dataEntry = std::uint64_t{base} + entries.front().target;
  unsigned char data[16];
  if (dataEntry + sizeof data > 0xFFFFFFFFu ||
      !ReadRva(fd, pe, static_cast<std::uint32_t>(dataEntry), sizeof data, data)) {
    return ERROR_RESOURCE_TYPE_NOT_FOUND;
  }
  const std::uint32_t rva = U32(data);
  const std::uint32_t size =
      static_cast<std::uint32_t>(std::min<std::size_t>(U32(data + 4), kMaxVersionBlock));
  if (size < kNodeHeader) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  std::string bytes(size, '\0');
  if (!ReadRva(fd, pe, rva, size, bytes.data())) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!IsVersionBlock(raw, bytes.size())) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  // Drops anything after the root node, so callers see wLength as the size. IsVersionBlock has
  // shown that it lies between 6 and the number of bytes read.
  bytes.resize(U16(raw));
  *block = std::move(bytes);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// The built-in C++ runtime's version resource

struct VersionNode {
  std::u16string key;
  std::uint16_t type;  // 1: the value is text
  std::string value;
  std::vector<VersionNode> children;
};

void PutU16(std::string& out, std::size_t at, std::uint16_t value) {
  std::memcpy(out.data() + at, &value, sizeof value);
}
void Pad4(std::string& out) { out.resize(Align4(out.size()), '\0'); }
std::string Text(std::u16string_view text) {
  std::string bytes(reinterpret_cast<const char*>(text.data()), text.size() * 2);
  return bytes + std::string(2, '\0');
}

void AppendNode(std::string& out, const VersionNode& node) {
  // An offset, not a pointer, because appending children may move the string's storage.
  const std::size_t start = out.size();
  out.append(kNodeHeader, '\0');
  out += Text(node.key);
  // Pad4 aligns to the start of `out`, so the root has to be written into an empty string for
  // ParseNode to find the values again.
  Pad4(out);
  out += node.value;
  for (const VersionNode& child : node.children) {
    // Padding goes before each child, so it counts in this node's length, while none follows the
    // last child.
    Pad4(out);
    AppendNode(out, child);
  }
  // The header is filled in last, when the children's sizes are known. wLength has 16 bits, so the
  // whole tree has to stay under 64 KB.
  PutU16(out, start, static_cast<std::uint16_t>(out.size() - start));
  // "14.44.35211.0" has 13 characters and a terminator: 28 bytes, stored as 14.
  PutU16(out, start + 2,
         static_cast<std::uint16_t>(node.type == 1 ? node.value.size() / 2 : node.value.size()));
  PutU16(out, start + 4, node.type);
}

std::string BuiltInRuntimeBlock() {
  // 14.44.35211.0: a current Visual C++ 2015-2022 runtime.
  VS_FIXEDFILEINFO fixed{};
  fixed.dwSignature = VS_FFI_SIGNATURE;
  fixed.dwStrucVersion = 0x00010000;
  fixed.dwFileVersionMS = fixed.dwProductVersionMS = (14u << 16) | 44u;
  fixed.dwFileVersionLS = fixed.dwProductVersionLS = 35211u << 16;
  fixed.dwFileFlagsMask = 0x3F;
  fixed.dwFileOS = 0x00040004;  // VOS_NT_WINDOWS32
  fixed.dwFileType = 2;         // VFT_DLL
  std::string fixedBytes(reinterpret_cast<const char*>(&fixed), sizeof fixed);

  // US English and code page 1200 (UTF-16). Callers turn this pair into the string table's key, so
  // it must agree with "040904B0" below.
  const std::uint16_t languageAndCodePage[] = {0x0409, 0x04B0};
  const std::string translation(reinterpret_cast<const char*>(languageAndCodePage),
                                sizeof languageAndCodePage);
  VersionNode strings{u"040904B0", 1, {}, {}};
  strings.children.push_back({u"FileDescription", 1, Text(u"C++ runtime of the system"), {}});
  strings.children.push_back({u"FileVersion", 1, Text(u"14.44.35211.0"), {}});
  strings.children.push_back({u"ProductVersion", 1, Text(u"14.44.35211.0"), {}});
  VersionNode root{u"VS_VERSION_INFO", 0, fixedBytes, {}};
  root.children.push_back({u"StringFileInfo", 1, {}, {strings}});
  root.children.push_back({u"VarFileInfo", 1, {}, {{u"Translation", 0, translation, {}}}});
  std::string out;
  AppendNode(out, root);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Finding the file

// The regular file a DOS path names, its components matched without regard to case.
bool ResolveFile(const std::u16string& dos, std::string* posix) {
  UNICODE_STRING nt{};
  if (!NT_SUCCESS(RtlDosPathNameToNtPathName_U_WithStatus(dos.c_str(), &nt, nullptr, nullptr))) {
    return false;
  }
  ResolvedPath resolved;
  NTSTATUS status = ResolveNtPath(nt, true, &resolved);
  // Freed before the status is tested, so the failing paths do not leak it.
  RtlFreeUnicodeString(&nt);
  if (!NT_SUCCESS(status) || !resolved.exists || !S_ISREG(resolved.st.st_mode)) return false;
  *posix = std::move(resolved.posix);
  return true;
}

bool FindInFolder(const std::string& folder, const std::u16string& name, std::string* posix) {
  return !folder.empty() && ResolveFile(PosixToDosPath(folder) + u"\\" + name, posix);
}

std::string ExecutableFolder() {
  std::u16string path(32768, u'\0');
  DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
  // Zero means failure, and a count equal to the buffer size means the path was cut off; both give
  // an empty folder, which FindInFolder counts as a miss.
  if (n == 0 || n >= path.size()) return {};
  path.resize(n);
  std::string posix;
  if (!DosPathToPosix(path, &posix)) return {};
  std::size_t slash = posix.rfind('/');
  // "/opt/a/b.exe" gives "/opt/a"; for "/b.exe" the slash itself is kept, since an empty result
  // would mean no folder.
  return slash == std::string::npos ? std::string() : posix.substr(0, slash == 0 ? 1 : slash);
}

// The version block `fileName` names: 0 and the block, or the Win32 error.
DWORD LoadVersionBlock(LPCWSTR fileName, std::string* block) {
  if (fileName == nullptr) return ERROR_INVALID_PARAMETER;
  const std::u16string name(fileName);
  if (name.empty()) return ERROR_FILE_NOT_FOUND;
  std::string path;
  const bool hasFolder = name.find_first_of(u"\\/:") != std::u16string::npos;
  if (hasFolder) {
    if (!ResolveFile(name, &path)) return ERROR_FILE_NOT_FOUND;
  } else if (!FindInFolder(ExecutableFolder(), name, &path)) {
    const std::string system = SystemLibraryFolder();
    if (system.empty()) {
      // The built-in block stands in only when there is no system folder, and for this one name.
      if (_wcsicmp(name.c_str(), u"msvcp140_1.dll") != 0) return ERROR_FILE_NOT_FOUND;
      *block = BuiltInRuntimeBlock();
      return 0;
    }
    if (!FindInFolder(system, name, &path)) return ERROR_FILE_NOT_FOUND;
  }
  // ResolveFile saw a regular file, but it may have been replaced since. O_NONBLOCK keeps the open
  // from hanging on a FIFO, and ReadPeHeaders checks the type again on the descriptor.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? ERROR_FILE_NOT_FOUND : Win32FromErrno(errno);
  const DWORD error = ReadVersionResource(fd, block);
  close(fd);
  return error;
}

}  // namespace

bool ReadExactlyAt(int fd, std::uint64_t offset, std::size_t size, void* out) {
  auto* p = static_cast<char*>(out);
  // pread may return fewer bytes than asked, so it is repeated until `size` is used up. End of
  // file counts as failure, and `out` may then be partly filled.
  while (size > 0) {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return false;
    ssize_t n = pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<std::uint64_t>(n);
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

bool ReadPeHeaders(int fd, PeHeaders* headers) {
  // Filled locally and moved out at the end, so *headers is unchanged on failure.
  PeHeaders pe;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  pe.fileSize = static_cast<std::uint64_t>(st.st_size);

  unsigned char dos[64];
  if (pe.fileSize < sizeof dos || !ReadExactlyAt(fd, 0, sizeof dos, dos)) return false;
  if (dos[0] != 'M' || dos[1] != 'Z') return false;
  const std::uint64_t peOffset = U32(dos + 0x3C);

  // Signature and file header.
  unsigned char file[24];
  if (peOffset + sizeof file > pe.fileSize || !ReadExactlyAt(fd, peOffset, sizeof file, file)) {
    return false;
  }
  if (std::memcmp(file, "PE\0\0", 4) != 0) return false;
  const std::uint32_t sectionCount = U16(file + 6);
  const std::uint32_t optionalSize = U16(file + 20);

  // Optional header: magic, then (PE32 / PE32+) the fields up to the data directories.
  const std::uint64_t optional = peOffset + sizeof file;
  unsigned char magic[2];
  if (optionalSize < 2 || optional + optionalSize > pe.fileSize ||
      !ReadExactlyAt(fd, optional, 2, magic)) {
    return false;
  }
  const std::uint16_t kind = U16(magic);
  if (kind != 0x10B && kind != 0x20B) return false;
  pe.pe32Plus = kind == 0x20B;
  const std::uint32_t directories = pe.pe32Plus ? 112 : 96;  // within the optional header
  // Makes the fixed reads below fit: offsets 60 and directories - 4 each need 4 bytes.
  if (optionalSize < directories) return false;
  std::vector<unsigned char> header(optionalSize);
  if (!ReadExactlyAt(fd, optional, header.size(), header.data())) return false;
  pe.checksumOffset = optional + 64;
  pe.sizeOfHeaders = U32(&header[60]);
  pe.dataDirectoryOffset = optional + directories;
  const std::uint32_t declared = U32(&header[directories - 4]);
  // The smallest of the stated count, the format's 16 and what fits: a PE32+ header of 240 bytes
  // has room for (240 - 112) / 8 = 16.
  pe.dataDirectoryCount = std::min({declared, std::uint32_t{16}, (optionalSize - directories) / 8});

  // Section table.
  const std::uint64_t table = optional + optionalSize;
  if (table + std::uint64_t{sectionCount} * 40 > pe.fileSize) return false;
  std::vector<unsigned char> sections(std::size_t{sectionCount} * 40);
  if (sectionCount > 0 && !ReadExactlyAt(fd, table, sections.size(), sections.data())) return false;
  for (std::uint32_t i = 0; i < sectionCount; ++i) {
    const unsigned char* s = &sections[std::size_t{i} * 40];
    // The table stores the virtual size (8) before the virtual address (12), so the order here
    // follows PeSection's members and not the file.
    pe.sections.push_back({U32(s + 12), U32(s + 8), U32(s + 16), U32(s + 20)});
  }
  *headers = std::move(pe);
  return true;
}

}  // namespace platform

DWORD GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle) {
  if (handle != nullptr) *handle = 0;
  try {
    std::string block;
    DWORD error = platform::LoadVersionBlock(fileName, &block);
    if (error != 0) {
      SetLastError(error);
      return 0;
    }
    return static_cast<DWORD>(block.size());
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return 0;
  }
}

BOOL GetFileVersionInfoW(LPCWSTR fileName, DWORD, DWORD length, LPVOID data) {
  if (data == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  try {
    std::string block;
    DWORD error = platform::LoadVersionBlock(fileName, &block);
    // The file is read anew here and may have grown since the size call, so the length is checked
    // against the fresh block. Nothing is copied when it is too short.
    if (error == 0 && block.size() > length) error = ERROR_INSUFFICIENT_BUFFER;
    if (error != 0) {
      SetLastError(error);
      return FALSE;
    }
    std::memcpy(data, block.data(), block.size());
    return TRUE;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return FALSE;
  }
}

BOOL VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* buffer, PUINT length) {
  if (block == nullptr || subBlock == nullptr || buffer == nullptr || length == nullptr) {
    return FALSE;
  }
  const auto* data = static_cast<const unsigned char*>(block);
  // The root block's own length bounds every read.
  platform::Node node;
  if (!platform::ParseNode(data, platform::U16(data), 0, &node)) return FALSE;
  bool atRoot = true;
  std::u16string_view path(subBlock);
  while (!path.empty()) {
    const std::size_t separator = path.find(u'\\');
    const std::u16string_view key = path.substr(0, separator);
    path =
        separator == std::u16string_view::npos ? std::u16string_view() : path.substr(separator + 1);
    // Skips the leading separator and doubled ones; "\" alone therefore stays at the root.
    if (key.empty()) continue;
    // A separate node, because FindChild writes to `child` while it still reads `parent`.
    platform::Node child;
    if (!platform::FindChild(data, node, key, &child)) return FALSE;
    node = child;
    atRoot = false;
  }
  // The root's value is read as a whole VS_FIXEDFILEINFO.
  if (node.valueBytes < (atRoot ? sizeof(VS_FIXEDFILEINFO) : 1)) return FALSE;
  *buffer = const_cast<unsigned char*>(data + node.valueOffset);
  *length = static_cast<UINT>(node.type == 1 ? node.valueBytes / 2 : node.valueBytes);
  // The result points into `block` and is valid as long as `block` is. For text the length is in
  // UTF-16 units.
  return TRUE;
}
