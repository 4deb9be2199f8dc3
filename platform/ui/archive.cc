// The packed-resource archive: "OXAR", version, item count, an index of (path, offset, length) and
// the items' data, all integers 32-bit little-endian.
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/sciter.h"
#include "platform/win32/text.h"

// Reads a packed block into an index and answers path lookups from it. Opening checks the header
// first, then each index entry against the block's length, and gives up with null on the first one
// that does not fit. Items point into the caller's bytes instead of copying them, so the block
// must outlive the archive and any pointer a lookup returned. Closing frees the index alone.
struct SciterArchive {
  struct Item {
    std::string path;  // lower case
    LPCBYTE data;
    UINT length;
  };
  std::vector<Item> items;
};

namespace {

constexpr std::uint32_t kVersion = 1;

bool ReadU32(LPCBYTE data, UINT size, UINT* at, std::uint32_t* value) {
  // Needs *at <= size, which the callers keep; the subtraction then cannot wrap, where *at + 4
  // could.
  if (size - *at < 4) return false;
  *value = static_cast<std::uint32_t>(data[*at]) | static_cast<std::uint32_t>(data[*at + 1]) << 8 |
           static_cast<std::uint32_t>(data[*at + 2]) << 16 |
           static_cast<std::uint32_t>(data[*at + 3]) << 24;
  *at += 4;
  return true;
}

// Letters outside ASCII stay as they are, so those match only in the same case.
char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

HSARCHIVE SciterOpenArchive(LPCBYTE data, UINT dataLength) {
  if (data == nullptr || dataLength < 12 || std::memcmp(data, "OXAR", 4) != 0) return nullptr;
  UINT at = 4;
  std::uint32_t version = 0;
  std::uint32_t count = 0;
  // These two results can be ignored: the 12-byte minimum above covers both reads.
  ReadU32(data, dataLength, &at, &version);
  ReadU32(data, dataLength, &at, &count);
  if (version != kVersion) return nullptr;
  // Every index entry takes at least 12 bytes: a count beyond that is a forged header.
  if (count > (dataLength - at) / 12) return nullptr;
  auto* archive = new (std::nothrow) SciterArchive;
  if (archive == nullptr) return nullptr;
  archive->items.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t pathLength = 0;
    std::uint32_t offset = 0;
    std::uint32_t length = 0;
    if (!ReadU32(data, dataLength, &at, &pathLength) || pathLength > dataLength - at) {
      delete archive;
      return nullptr;
    }
    std::string path(reinterpret_cast<const char*>(data + at), pathLength);
    at += pathLength;
    // Checking the offset first keeps the subtraction from wrapping. In a 40-byte block, offset 30
    // allows a length of at most 10.
    if (!ReadU32(data, dataLength, &at, &offset) || !ReadU32(data, dataLength, &at, &length) ||
        offset > dataLength || length > dataLength - offset) {
      delete archive;
      return nullptr;
    }
    for (char& c : path) c = AsciiLower(c);
    archive->items.push_back({std::move(path), data + offset, length});
  }
  return archive;
}

BOOL SciterGetArchiveItem(HSARCHIVE archive, LPCWSTR path, LPCBYTE* data, UINT* dataLength) {
  // Outputs are cleared before any check, so a failed lookup leaves null and 0.
  if (data != nullptr) *data = nullptr;
  if (dataLength != nullptr) *dataLength = 0;
  if (archive == nullptr || path == nullptr) return FALSE;
  std::string name = platform::Utf16ToUtf8Lossy(path);
  for (char& c : name) c = AsciiLower(c);
  for (const SciterArchive::Item& item : archive->items) {
    // With duplicate paths the first entry wins.
    if (item.path != name) continue;
    if (data != nullptr) *data = item.data;
    if (dataLength != nullptr) *dataLength = item.length;
    return TRUE;
  }
  return FALSE;
}

BOOL SciterCloseArchive(HSARCHIVE archive) {
  if (archive == nullptr) return FALSE;
  delete archive;
  return TRUE;
}
