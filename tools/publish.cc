/*
 * Turns a game folder into a patch that a launcher can install: chunk files holding the data, plus
 * a zstd-compressed manifest saying where each file or archive entry lies in them. Publish drives
 * the run: it lists the tree, maps one file at a time and passes it to the plain-file or the
 * archive path, which both store their bytes through one ChunkWriter and one table of pieces
 * already written. The chunks must be closed before the manifest is written, because the manifest
 * points into them. The tree is then hashed in a separate pass that gives the installation hash.
 * Other functions build packed entries, archives and their manifest records directly from memory.
 */
#include "tools/publish.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "patcher/wz_archive.h"
#include "shell/content_hash.h"

namespace publish {

namespace {

// Used for file pieces, packed entries and the manifest alike. Another level changes the
// compressed bytes, and with them the piece sizes and the manifest hash.
constexpr int kZstdLevel = 3;

// Builds the byte-wise table of the reflected CRC-32 polynomial 0xEDB88320. For i = 128, seven
// shifts bring c down to 1 and the eighth step turns it into the polynomial itself, so table[128]
// is 0xEDB88320.
std::array<std::uint32_t, 256> MakeCrcTable() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

// Returns an empty vector when compression fails. That result is unambiguous, since even empty
// content compresses to a frame with a header, so callers can test for emptiness or size instead
// of an error code.
std::vector<std::uint8_t> CompressFrame(std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> frame(ZSTD_compressBound(content.size()));
  // ZSTD_compress records the content size in the frame header.
  const std::size_t size =
      ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), kZstdLevel);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

}  // namespace

std::uint32_t Crc32(std::span<const std::uint8_t> data) {
  // Built on the first call and shared by later ones; the language makes this initialisation
  // happen once even with several threads.
  static const std::array<std::uint32_t, 256> table = MakeCrcTable();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::uint8_t byte : data) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
  // The final inversion undoes the initial one for empty input, so the CRC of no bytes is 0.
  return crc ^ 0xFFFFFFFFu;
}

// Lays out one ZIP entry as local header, name, extra field and data in a single buffer, then
// hashes the header part. The name must be no longer than kMaxEntryNameLength if the entry is to
// go through BuildArchive, whose record buffer is sized for that.
PackedEntry MakePackedEntry(std::string_view name, std::span<const std::uint8_t> content,
                            bool compress) {
  std::vector<std::uint8_t> compressed;
  // Views either the caller's content or the compressed buffer, which is declared outside the if
  // so that it outlives the view.
  std::span<const std::uint8_t> data = content;
  if (compress) {
    compressed = CompressFrame(content);
    data = compressed;
  }
  const auto nameLength = static_cast<std::uint32_t>(name.size());
  const std::uint32_t headerSize = LocalHeaderSize(nameLength);

  PackedEntry entry;
  entry.nameLength = nameLength;
  // Zero-filling matters: the general-purpose flags at offset 6 and the payload of the extra field
  // are not stored below and must read as 0.
  entry.bytes.assign(headerSize + data.size(), 0);
  std::uint8_t* header = entry.bytes.data();
  StoreU32(header, kLocalHeaderSignature);
  // The ZIP "version needed" is ten times the version number: 63 means 6.3, which Zstandard
  // entries require, and 10 means 1.0 for stored ones.
  StoreU16(header + 4, compress ? 63 : 10);
  StoreU16(header + 8, compress ? kZstdMethod : 0);
  // A fixed time and date make the header, and so its hash, depend only on the name, the content
  // and the compression. DOS time keeps the hour from bit 11 up: 12 << 11 = 0x6000.
  StoreU16(header + 10, 0x6000);  // 12:00:00
  // DOS dates count years from 1980 in the top seven bits: 0x5A21 >> 9 is 45, giving 2025, and the
  // low bits hold month 1 and day 1.
  StoreU16(header + 12, 0x5A21);  // 2025-01-01
  // ZIP takes the CRC over the uncompressed content, whatever the method. The next two fields are
  // the stored size and then the uncompressed size, in that order.
  StoreU32(header + 14, Crc32(content));
  StoreU32(header + 18, static_cast<std::uint32_t>(data.size()));
  StoreU32(header + 22, static_cast<std::uint32_t>(content.size()));
  StoreU16(header + 26, static_cast<std::uint16_t>(nameLength));
  StoreU16(header + 28, kLocalExtraFieldSize);
  std::memcpy(header + kLocalHeaderFixedSize, name.data(), nameLength);
  // An unknown extra field (id 0xCAFE) of 8 zero bytes: never the reservation's id 3.
  std::uint8_t* extra = header + kLocalHeaderFixedSize + nameLength;
  StoreU16(extra, 0xCAFE);
  StoreU16(extra + 2, 8);
  // Empty content may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (!data.empty()) std::memcpy(header + headerSize, data.data(), data.size());
  // Taken last, once the header fields, name and extra field are in place. The data bytes are left
  // out; they count only through the CRC and sizes in the header.
  entry.headerHash = ankerl::unordered_dense::detail::wyhash::hash(header, headerSize);
  return entry;
}

// Joins the entries without gaps, then appends one directory record per entry and the footer. This
// is the same layout that ReadArchiveEntries rebuilds and compares byte for byte.
std::vector<std::uint8_t> BuildArchive(const std::vector<PackedEntry>& entries) {
  std::vector<std::uint8_t> archive;
  std::vector<std::uint64_t> offsets;
  for (const PackedEntry& entry : entries) {
    // Recorded before the insert, while the archive's size is still this entry's starting offset;
    // the directory record needs it.
    offsets.push_back(archive.size());
    archive.insert(archive.end(), entry.bytes.begin(), entry.bytes.end());
  }
  const std::uint64_t sizeOfArchiveEntries = archive.size();
  std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::uint8_t* header = entries[i].bytes.data();
    const std::size_t size = MakeDirectoryRecord(ReadDirectoryRecordFields(header),
                                                 header + kLocalHeaderFixedSize, offsets[i], record);
    archive.insert(archive.end(), record, record + size);
  }
  // Only directory records have been added since sizeOfArchiveEntries was taken, so the difference
  // is the directory's size. It must be computed before the footer goes in.
  const auto directorySize = static_cast<std::uint32_t>(archive.size() - sizeOfArchiveEntries);
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(entries.size(), directorySize, sizeOfArchiveEntries, footer);
  archive.insert(archive.end(), footer, footer + sizeof footer);
  return archive;
}

// Describes an archive made of `entries` without building it, taking the pieces to lie in chunk
// `chunkIndex`. An entry beyond the end of `chunkOffsets` gets offset 0. The stated size is the
// sum of entries, directory and footer, as BuildArchive lays them out.
void AddArchiveToManifest(Manifest& manifest, std::string_view filename,
                          const std::vector<PackedEntry>& entries, std::int32_t chunkIndex,
                          const std::vector<std::int64_t>& chunkOffsets) {
  VkzArchive* archive = manifest.add_vkz_archive();
  archive->set_filename(std::string(filename));
  std::uint64_t entriesSize = 0;
  std::uint64_t directorySize = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PackedEntry& entry = entries[i];
    VkzArchiveEntry* out = archive->add_entry();
    out->set_filename_length(static_cast<std::int32_t>(entry.nameLength));
    out->set_header_hash(entry.headerHash);
    out->set_patch_chunk_index(chunkIndex);
    out->set_data_offset_inside_patch_chunk(i < chunkOffsets.size() ? chunkOffsets[i] : 0);
    out->set_data_size_inside_patch_chunk(static_cast<std::int32_t>(entry.bytes.size()));
    // Here entriesSize is still the offset of this entry, which is what the record size is
    // computed from, so the addition to it must come after.
    directorySize += DirectoryRecordSize(entry.nameLength, entriesSize);
    entriesSize += entry.bytes.size();
  }
  archive->set_size(static_cast<std::int64_t>(entriesSize + directorySize + kZip64FooterSize));
}

// A file piece is four zero bytes followed by a zstd frame. If compression fails only the four
// bytes remain, which FilePieceProblem recognises by the size.
std::vector<std::uint8_t> MakeFilePiece(std::span<const std::uint8_t> content) {
  std::vector<std::uint8_t> piece(4, 0);
  const std::vector<std::uint8_t> frame = CompressFrame(content);
  piece.insert(piece.end(), frame.begin(), frame.end());
  return piece;
}

namespace {

namespace fs = std::filesystem;

// Must not be 0: Fold multiplies, so a zero start would stay zero whatever files followed.
constexpr std::uint64_t kHashSeed = 0x9e3779b97f4a7c15ULL;
// Bounds the recursion of WalkFolder, which follows symbolic links and would otherwise descend
// without end through a link to a parent folder.
constexpr int kMaxFolderDepth = 128;
// The launcher matches a local file to its manifest name through a key of at most this many
// characters, one per byte of the name.
constexpr std::size_t kMaxNameUnits = 160;
// In lower case because it is compared with manifest names, not with the spelling on disk.
constexpr char kRunnerName[] = "bin/orvix.exe";

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Formats into a stack buffer first and into a string of the exact length only if that is too
// small. A formatting error gives an empty string.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char small[256];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it works on a copy and leaves `args` for a
  // possible second pass.
  va_copy(copy, args);
  const int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  std::string text;
  if (length >= 0 && static_cast<std::size_t>(length) < sizeof small) {
    text.assign(small, static_cast<std::size_t>(length));
  } else if (length >= 0) {
    // One extra byte for the terminator that vsnprintf writes; the second resize drops it again.
    text.resize(static_cast<std::size_t>(length) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<std::size_t>(length));
  }
  va_end(args);
  return text;
}

// Matches the %llu in the messages, since std::uint64_t may be unsigned long rather than unsigned
// long long, depending on the platform.
unsigned long long Ull(std::uint64_t value) { return static_cast<unsigned long long>(value); }

bool EndsWith(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Changes only A-Z and ignores the locale, so the bytes of multi-byte UTF-8 characters stay as
// they are and the length does not change.
std::string AsciiLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Appends the UTF-16LE bytes of UTF-8 `text` to `out`; false on an invalid sequence (overlong
// forms, surrogates and values above U+10FFFF included).
bool Utf8ToUtf16Le(std::string_view text, std::string* out) {
  auto unit = [out](std::uint32_t u) {
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>(u >> 8));
  };
  // Decodes one code point per round. On failure `out` keeps the units already appended, so
  // callers must go by the return value.
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<std::uint8_t>(text[i]);
    std::uint32_t cp;
    std::uint32_t minimum;
    std::size_t length;
    if (lead < 0x80) {
      cp = lead, minimum = 0, length = 1;
    } else if ((lead & 0xE0) == 0xC0) {
      cp = lead & 0x1F, minimum = 0x80, length = 2;
    } else if ((lead & 0xF0) == 0xE0) {
      cp = lead & 0x0F, minimum = 0x800, length = 3;
    } else if ((lead & 0xF8) == 0xF0) {
      cp = lead & 0x07, minimum = 0x10000, length = 4;
    } else {
      return false;
    }
    // Checked before the continuation bytes are read, so a sequence cut off at the end of the text
    // fails instead of reading past it.
    if (text.size() - i < length) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<std::uint8_t>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // `minimum` is the smallest value that needs this many bytes. The bytes C0 AF decode to 0x2F,
    // below the 0x80 of a two-byte form, and are refused as overlong.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp < 0x10000) {
      unit(cp);
    } else {
      // Splits a value above U+FFFF into a surrogate pair. U+1F600 becomes 0xF600 here, whose top
      // bits 0x3D give D83D and whose low ten bits 0x200 give DE00.
      cp -= 0x10000;
      unit(0xD800 | (cp >> 10));
      unit(0xDC00 | (cp & 0x3FF));
    }
    i += length;
  }
  return true;
}

// A name for messages: control bytes, and every byte above 0x7F of a name that is not UTF-8, as
// \xNN.
std::string Printable(std::string_view name) {
  // The conversion serves only as a validity test; its output is dropped.
  std::string ignored;
  const bool utf8 = Utf8ToUtf16Le(name, &ignored);
  std::string out;
  for (char c : name) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte < 0x20 || byte == 0x7F || (byte >= 0x80 && !utf8)) {
      out += Format("\\x%02x", byte);
    } else {
      out += c;
    }
  }
  return out;
}

// Why `name` ("/" separated, below the game root) cannot be installed as it is; empty when it can.
std::string UnsafeNameReason(std::string_view name) {
  std::string utf16;
  if (!Utf8ToUtf16Le(name, &utf16)) return "it is not UTF-8";
  if (name.size() > kMaxNameUnits) {
    return Format("it is longer than %zu bytes", kMaxNameUnits);
  }
  for (char c : name) {
    const auto byte = static_cast<std::uint8_t>(c);
    // Must come before the strchr below, which would also match a zero byte through the terminator
    // of its own list.
    if (byte < 0x20 || byte == 0x7F) return "it holds a control character";
    if (std::strchr("\\:*?\"<>|", c) != nullptr) return Format("it holds the character '%c'", c);
  }
  std::size_t start = 0;
  for (;;) {
    // With no further slash, find returns npos and min turns it into the end of the name. An empty
    // name, a leading or trailing slash and a double slash each yield an empty part and are
    // refused.
    const std::size_t end = std::min(name.find('/', start), name.size());
    const std::string_view part = name.substr(start, end - start);
    if (part.empty()) return "it has an empty component";
    // Windows drops trailing dots and blanks from a component, so the installed file would end up
    // under another name.
    if (part.back() == '.' || part.back() == ' ') return "a component ends in \".\" or a blank";
    if (end == name.size()) return {};
    start = end + 1;
  }
}

// A whole file mapped read-only; an empty file has no mapping.
class MappedFile {
 public:
  MappedFile() = default;
  // A copy would unmap the same memory a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) munmap(data_, size_);
  }

  // To be called once per object, as it does not release an earlier mapping. The mapping stays
  // valid after the descriptor is closed.
  bool Open(const fs::path& path, std::string* error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      *error = Format("cannot open %s: %s", path.c_str(), std::strerror(errno));
      return false;
    }
    struct stat info;
    bool ok = fstat(fd, &info) == 0;
    // mmap rejects a length of 0, so an empty file succeeds with no mapping and bytes() returns an
    // empty span.
    if (ok && info.st_size > 0) {
      void* data =
          mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      ok = data != MAP_FAILED;
      if (ok) {
        data_ = data;
        size_ = static_cast<std::size_t>(info.st_size);
      }
    }
    // Reads errno before close, which could overwrite it.
    if (!ok) *error = Format("cannot read %s: %s", path.c_str(), std::strerror(errno));
    close(fd);
    return ok;
  }

  // The view is valid only while this object lives.
  std::span<const std::uint8_t> bytes() const {
    return {static_cast<const std::uint8_t*>(data_), size_};
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// One file of the tree to publish.
struct TreeFile {
  std::string source;  // the path below the game root as the file system spells it
  std::string name;    // the manifest name: `source` with A-Z in lower case
  fs::path path;
  // Taken from the spelling in `source`; AddTreeFile refuses files for which `name` would give
  // another answer.
  bool archive;
};

bool AddTreeFile(const fs::path& path, std::string source, std::vector<TreeFile>* files,
                 std::string* error) {
  // Skips without an error, but only for this exact spelling. "a.OLD" goes on and is refused
  // below, because its installed name would be "a.old".
  if (EndsWith(source, ".old")) return true;
  const std::string reason = UnsafeNameReason(source);
  if (!reason.empty()) {
    *error = Format("cannot publish \"%s\": %s", Printable(source).c_str(), reason.c_str());
    return false;
  }
  std::string name = AsciiLower(source);
  const bool archive = EndsWith(source, ".wz");
  // The launcher classifies the installed (lower-case) name, case-sensitively.
  if (EndsWith(name, ".old")) {
    *error = Format(
        "cannot publish \"%s\": installed as \"%s\" it would be deleted as a \".old\" "
        "file",
        source.c_str(), name.c_str());
    return false;
  }
  // Catches names such as "x.WZ", which is a plain file by its spelling here but would be
  // installed as "x.wz".
  if (EndsWith(name, ".wz") != archive) {
    *error = Format(
        "cannot publish \"%s\": installed as \"%s\" it would be taken for a packed "
        "archive",
        source.c_str(), name.c_str());
    return false;
  }
  files->push_back(TreeFile{std::move(source), std::move(name), path, archive});
  return true;
}

// Collects files depth first, building each source name from the spelling on disk. It stops at the
// first entry that cannot be published, so `files` may then hold a partial list.
bool WalkFolder(const fs::path& folder, const std::string& source, int depth,
                std::vector<TreeFile>* files, std::string* error) {
  if (depth > kMaxFolderDepth) {
    *error = Format("%s: folders nested more than %d deep (a symbolic link loop?)", folder.c_str(),
                    kMaxFolderDepth);
    return false;
  }
  std::error_code ec;
  // The error-code forms report listing failures without exceptions. Such a failure ends the loop
  // just like the last entry does, which is why `ec` is tested after it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    const std::string child = source + "/" + path.filename().string();
    std::error_code statusError;
    // Follows symbolic links, so a linked file or folder is treated as its target. A dangling link
    // is neither kind and fails the walk.
    const fs::file_status status = it->status(statusError);
    if (fs::is_directory(status)) {
      if (!WalkFolder(path, child, depth + 1, files, error)) return false;
    } else if (fs::is_regular_file(status)) {
      if (!AddTreeFile(path, child, files, error)) return false;
    } else {
      *error = Format("%s is neither a regular file nor a folder", path.c_str());
      return false;
    }
  }
  if (ec) {
    *error = Format("cannot list %s: %s", folder.c_str(), ec.message().c_str());
    return false;
  }
  return true;
}

// The files below the game root's "bin" and "vantorix" (in any letter case), sorted by manifest
// name; ".old" files and the launcher "bin/orvix.exe" left out. Fails on names the launcher could not install as published.
bool ListTree(const std::string& gameRoot, std::vector<TreeFile>* files, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(gameRoot, ec)) {
    *error = Format("game root %s is not a folder", gameRoot.c_str());
    return false;
  }
  for (fs::directory_iterator it(gameRoot, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string top = it->path().filename().string();
    const std::string lower = AsciiLower(top);
    std::error_code statusError;
    // Other top-level entries are passed over silently, including a plain file called "bin".
    if ((lower != "bin" && lower != "vantorix") || !it->is_directory(statusError)) continue;
    if (!WalkFolder(it->path(), top, 0, files, error)) return false;
  }
  if (ec) {
    *error = Format("cannot list %s: %s", gameRoot.c_str(), ec.message().c_str());
    return false;
  }
  // The launcher's own executable comes through its self-update, never through a patch.
  std::erase_if(*files, [](const TreeFile& file) { return file.name == kRunnerName; });
  // Later steps rely on this order: equal names become neighbours, and the names below a folder
  // can be found by binary search.
  std::sort(files->begin(), files->end(),
            [](const TreeFile& a, const TreeFile& b) { return a.name < b.name; });
  for (std::size_t i = 0; i < files->size(); ++i) {
    const TreeFile& file = (*files)[i];
    if (i + 1 < files->size() && (*files)[i + 1].name == file.name) {
      *error = Format("\"%s\" and \"%s\" are both installed as \"%s\"", file.source.c_str(),
                      (*files)[i + 1].source.c_str(), file.name.c_str());
      return false;
    }
    // A file whose name is also a folder of another file's name.
    const std::string folder = file.name + "/";
    // Looking at the next file is not enough: with "bin/a", "bin/a.txt" and "bin/a/b", the "."
    // sorts before "/", so "bin/a.txt" stands between the two that clash.
    const auto below =
        std::lower_bound(files->begin(), files->end(), folder,
                         [](const TreeFile& a, const std::string& key) { return a.name < key; });
    if (below != files->end() && below->name.starts_with(folder)) {
      *error = Format("\"%s\" and \"%s\" are installed as a file and a folder of the same name",
                      file.source.c_str(), below->source.c_str());
      return false;
    }
  }
  return true;
}

// Multiplies to 128 bits and XORs the halves. With 2^32 and 2^33 the product is 2^65, so the low
// half is 0, the high half is 2 and the result is 2.
std::uint64_t Fold(std::uint64_t hash, std::uint64_t value) {
  const unsigned __int128 product = static_cast<unsigned __int128>(hash) * value;
  return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

// Reads a little-endian number of up to 8 bytes, starting from the highest: 50 4B 06 06 becomes
// 0x06064b50.
std::uint64_t ReadLe(const std::uint8_t* p, int bytes) {
  std::uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

// Where a piece lies in the patch chunks.
struct PieceRef {
  // An index into the manifest's list of patch chunks.
  std::int32_t chunk;
  std::int64_t offset;
  std::uint32_t size;  // at most kMaxPieceSize
};

// The manifest's 32-bit size fields hold a piece's size unsigned.
std::int32_t ManifestSize(std::uint32_t size) { return static_cast<std::int32_t>(size); }

// Identifies a piece already written, so that equal content is stored once. Hash, size and kind
// decide alone; the bytes are not compared.
struct PieceKey {
  std::uint64_t hash;
  std::uint64_t size;
  bool filePiece;  // keyed by its content, not by its own bytes
  bool operator==(const PieceKey&) const = default;
};

struct PieceKeyHash {
  std::size_t operator()(const PieceKey& key) const {
    // Only picks the bucket. The multiplication spreads small differences in size over the whole
    // word before they are mixed in.
    return static_cast<std::size_t>(key.hash ^ (key.size * 0x9E3779B97F4A7C15ULL) ^ key.filePiece);
  }
};

using PieceTable = std::unordered_map<PieceKey, PieceRef, PieceKeyHash>;

// Writes pieces one after the other into "chunk-%04u.bin" files, starting the next chunk once the
// current one has reached the chunk size.
class ChunkWriter {
 public:
  // Keeps a reference to the options and a pointer to the manifest, so both must outlive the
  // writer.
  ChunkWriter(const PublishOptions& options, Manifest* manifest)
      : options_(options), manifest_(manifest) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;
  // Covers early returns only. It cannot report a failed flush, so a successful run must call
  // Close itself.
  ~ChunkWriter() {
    if (file_ != nullptr) std::fclose(file_);
  }

  // Opens a chunk only when there is a piece to put in it, so no empty trailing chunk appears. On
  // success `ref` tells where the piece begins; a piece is not split over two chunks.
  bool Append(std::span<const std::uint8_t> piece, PieceRef* ref, std::string* error) {
    if (file_ == nullptr) {
      const auto index = static_cast<unsigned>(manifest_->patch_chunk_size());
      const std::string name = Format("chunk-%04u.bin", index);
      path_ = (fs::path(options_.outputDir) / name).string();
      file_ = std::fopen(path_.c_str(), "wb");
      if (file_ == nullptr) {
        *error = Format("cannot create %s: %s", path_.c_str(), std::strerror(errno));
        return false;
      }
      // Added only after the file exists. The chunk's number is the count of chunks before it,
      // which keeps file names and manifest indexes in step.
      manifest_->add_patch_chunk()->set_url(options_.baseUrl + "/" + name);
      size_ = 0;
    }
    if (!piece.empty() && std::fwrite(piece.data(), 1, piece.size(), file_) != piece.size()) {
      *error = Format("cannot write %s: %s", path_.c_str(), std::strerror(errno));
      return false;
    }
    ref->chunk = manifest_->patch_chunk_size() - 1;
    ref->offset = static_cast<std::int64_t>(size_);
    ref->size = static_cast<std::uint32_t>(piece.size());
    size_ += piece.size();
    // The limit is tested after writing, so a chunk may pass it by part of its last piece. With a
    // chunk size of 100 and pieces of 60, 60 and 10, the first two fill chunk 0 to 120 bytes and
    // the third starts chunk 1 at offset 0.
    return size_ >= options_.chunkSize ? Close(error) : true;
  }

  // Does nothing when no chunk is open, so it may follow an Append that has just closed one.
  // Buffered bytes reach the file here, so write errors can first show up at this point.
  bool Close(std::string* error) {
    if (file_ == nullptr) return true;
    const bool closed = std::fclose(file_) == 0;
    // Cleared even on failure, since fclose gives up the stream either way and a second close
    // would be invalid.
    file_ = nullptr;
    if (!closed) *error = Format("cannot write %s: %s", path_.c_str(), std::strerror(errno));
    return closed;
  }

 private:
  const PublishOptions& options_;
  Manifest* manifest_;
  std::FILE* file_ = nullptr;
  std::string path_;
  std::uint64_t size_ = 0;
};

// Returns the place of a known piece or writes a new one. The table is updated only after a
// successful write, so it does not refer to bytes that failed to reach a chunk.
bool StorePiece(ChunkWriter& chunks, PieceTable& pieces, const PieceKey& key,
                std::span<const std::uint8_t> piece, PieceRef* ref, std::string* error) {
  if (const auto found = pieces.find(key); found != pieces.end()) {
    *ref = found->second;
    return true;
  }
  if (!chunks.Append(piece, ref, error)) return false;
  pieces.emplace(key, *ref);
  return true;
}

bool PublishFile(const TreeFile& file, std::span<const std::uint8_t> content, Manifest& manifest,
                 ChunkWriter& chunks, PieceTable& pieces, std::string* error) {
  // The launcher writes a file's content with one 32-bit write.
  if (content.size() > 0xFFFFFFFFu) {
    *error = Format("cannot publish \"%s\": %zu bytes is more than one file may hold",
                    file.source.c_str(), content.size());
    return false;
  }
  // Hash of the uncompressed content; it goes into the manifest and also serves as the piece key.
  const std::uint64_t dataHash =
      ankerl::unordered_dense::detail::wyhash::hash(content.data(), content.size());
  const PieceKey key{dataHash, content.size(), true};
  PieceRef ref;
  // Looked up before compressing, so a duplicate file costs only its hash. It still gets its own
  // manifest record, pointing to the shared piece.
  if (const auto found = pieces.find(key); found != pieces.end()) {
    ref = found->second;
  } else {
    const std::vector<std::uint8_t> piece = MakeFilePiece(content);
    if (const std::string problem = FilePieceProblem(piece.size()); !problem.empty()) {
      *error = Format("cannot publish \"%s\": %s", file.source.c_str(), problem.c_str());
      return false;
    }
    if (!StorePiece(chunks, pieces, key, piece, &ref, error)) return false;
  }
  File* out = manifest.add_file();
  out->set_filename(file.name);
  out->set_data_hash(dataHash);
  out->set_patch_chunk_index(ref.chunk);
  out->set_data_offset_inside_patch_chunk(ref.offset);
  out->set_data_size_inside_patch_chunk(ManifestSize(ref.size));
  return true;
}

}  // namespace

// Accepts an archive only if its directory and footer can be rebuilt exactly from its local
// headers, and returns its entries in file order. `entries` must be empty on entry, because its
// whole content is used for the rebuild.
bool ReadArchiveEntries(std::string_view source, std::span<const std::uint8_t> bytes,
                        std::vector<ArchiveEntry>* entries, std::string* error) {
  const std::uint8_t* data = bytes.data();
  const std::uint64_t size = bytes.size();
  auto fail = [&](const std::string& reason) {
    *error = Format("packed archive \"%.*s\" cannot be published: %s",
                    static_cast<int>(source.size()), source.data(), reason.c_str());
    return false;
  };
  std::unordered_map<std::uint64_t, std::uint64_t> offsetByHeaderHash;
  std::uint64_t offset = 0;
  // `offset` never exceeds `size`, since a span is checked against the remaining bytes before it
  // is added; the subtraction therefore cannot wrap. The loop ends at the first bytes that are not
  // a local header, normally the central directory.
  while (size - offset >= 4 && LoadU32(data + offset) == kLocalHeaderSignature) {
    const std::uint8_t* header = data + offset;
    // Must precede the reads at offsets 18 to 28, as the loop condition only guarantees four
    // bytes.
    if (size - offset < kLocalHeaderFixedSize) {
      return fail(Format("the entry at offset %llu runs past the end of the file", Ull(offset)));
    }
    const std::uint32_t nameLength = LoadU16(header + 26);
    const std::uint32_t headerSize = LocalHeaderSize(nameLength);
    if (nameLength > kMaxEntryNameLength) {
      return fail(Format("the entry at offset %llu has a name of %u bytes (at most %u)",
                         Ull(offset), nameLength, kMaxEntryNameLength));
    }
    if (LoadU16(header + 28) != kLocalExtraFieldSize) {
      return fail(Format("the entry at offset %llu has an extra field of %u bytes (must be %u)",
                         Ull(offset), LoadU16(header + 28), kLocalExtraFieldSize));
    }
    // Added in 64 bits, because the stored size alone can come close to 2^32. Once the span fits,
    // the header, name and extra field are known to lie inside the file too.
    const std::uint64_t span = std::uint64_t{headerSize} + LoadU32(header + 18);
    if (span > size - offset) {
      return fail(Format("the entry at offset %llu runs past the end of the file", Ull(offset)));
    }
    if (IsReservationHeader(header)) {
      return fail(
          Format("the entry at offset %llu is a reservation header (CRC-32 0 and an "
                 "extra field of id 3)",
                 Ull(offset)));
    }
    if (span > kMaxPieceSize) {
      return fail(
          Format("the entry at offset %llu spans %llu bytes (a manifest entry states at most %llu)",
                 Ull(offset), Ull(span), Ull(kMaxPieceSize)));
    }
    const std::uint64_t headerHash =
        ankerl::unordered_dense::detail::wyhash::hash(header, headerSize);
    // Header hashes must be unique within an archive; the map keeps the offset of the first holder
    // for the message.
    const auto [seen, inserted] = offsetByHeaderHash.emplace(headerHash, offset);
    if (!inserted) {
      return fail(Format("the entries at offsets %llu and %llu have identical local headers",
                         Ull(seen->second), Ull(offset)));
    }
    entries->push_back(
        ArchiveEntry{offset, static_cast<std::uint32_t>(span), nameLength, headerHash});
    offset += span;
  }

  // Builds the directory and footer the archive should have, using the same helpers as
  // BuildArchive. An archive with no entries is just the footer.
  std::vector<std::uint8_t> tail;
  std::uint8_t record[kCentralHeaderFixedSize + kMaxEntryNameLength + kCentralExtraFieldSize];
  for (const ArchiveEntry& entry : *entries) {
    const std::uint8_t* header = data + entry.offset;
    const std::size_t length = MakeDirectoryRecord(
        ReadDirectoryRecordFields(header), header + kLocalHeaderFixedSize, entry.offset, record);
    tail.insert(tail.end(), record, record + length);
  }
  // The footer is given the directory's size as a 32-bit number.
  if (tail.size() > 0xFFFFFFFFu) return fail("its central directory exceeds 4 GiB");
  std::uint8_t footer[kZip64FooterSize];
  MakeZip64Footer(entries->size(), static_cast<std::uint32_t>(tail.size()), offset, footer);
  tail.insert(tail.end(), footer, footer + sizeof footer);

  const std::uint64_t rest = size - offset;
  const std::uint64_t common = std::min<std::uint64_t>(rest, tail.size());
  const auto mismatch = std::mismatch(
      tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(common), data + offset);
  // Both the length and the shared bytes must agree. If 320 bytes are expected and only 300
  // matching ones are found, the lengths differ and the reported difference is at offset + 300,
  // the end of the file.
  if (rest != tail.size() || mismatch.first != tail.begin() + static_cast<std::ptrdiff_t>(common)) {
    const std::uint64_t at = offset + static_cast<std::uint64_t>(mismatch.first - tail.begin());
    return fail(
        Format("it is not its entries from offset 0 without gaps followed by their "
               "central directory and the footer (after %zu entries, %zu bytes expected "
               "from offset %llu, %llu found; first difference at offset %llu)",
               entries->size(), tail.size(), Ull(offset), Ull(rest), Ull(at)));
  }
  return true;
}

namespace {

// Archive entries are stored as they are, header included and without a second compression, unlike
// plain files. Entries that are equal in different archives share one piece.
bool PublishArchive(const TreeFile& file, std::span<const std::uint8_t> bytes, Manifest& manifest,
                    ChunkWriter& chunks, PieceTable& pieces, std::string* error) {
  std::vector<ArchiveEntry> entries;
  if (!ReadArchiveEntries(file.source, bytes, &entries, error)) return false;
  VkzArchive* archive = manifest.add_vkz_archive();
  archive->set_filename(file.name);
  archive->set_size(static_cast<std::int64_t>(bytes.size()));
  for (const ArchiveEntry& entry : entries) {
    const std::span<const std::uint8_t> piece = bytes.subspan(entry.offset, entry.span);
    // Hashes header and data together, whereas the entry's headerHash covers the header alone. The
    // false flag keeps these keys apart from those of file pieces.
    const PieceKey key{ankerl::unordered_dense::detail::wyhash::hash(piece.data(), piece.size()),
                       piece.size(), false};
    PieceRef ref;
    if (!StorePiece(chunks, pieces, key, piece, &ref, error)) return false;
    VkzArchiveEntry* out = archive->add_entry();
    out->set_filename_length(static_cast<std::int32_t>(entry.nameLength));
    out->set_header_hash(entry.headerHash);
    out->set_patch_chunk_index(ref.chunk);
    out->set_data_offset_inside_patch_chunk(ref.offset);
    out->set_data_size_inside_patch_chunk(ManifestSize(ref.size));
  }
  return true;
}

bool WriteWholeFile(const std::string& path, std::span<const std::uint8_t> bytes,
                    std::string* error) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  bool ok = file != nullptr;
  if (ok && !bytes.empty()) ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  // Closes the file even after a failed write, and counts a failed close as an error because
  // buffered data may be lost there.
  if (file != nullptr && std::fclose(file) != 0) ok = false;
  if (!ok) *error = Format("cannot write %s: %s", path.c_str(), std::strerror(errno));
  return ok;
}

}  // namespace

std::string FilePieceProblem(std::uint64_t size) {
  // Four bytes is the bare prefix from MakeFilePiece, meaning that no frame was produced.
  if (size <= 4) return "its content cannot be compressed";
  if (size > kMaxPieceSize) {
    return Format(
        "its compressed piece of %llu bytes is larger than a manifest entry can state (at most "
        "%llu)",
        Ull(size), Ull(kMaxPieceSize));
  }
  return {};
}

// Folds the content hashes of the tree in a fixed order; names affect only that order. It returns
// 0 on failure, but callers should test `error`, since 0 is not reserved as a hash.
std::uint64_t InstallationHashOfTree(const std::string& gameRoot, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  std::vector<TreeFile> files;
  if (!ListTree(gameRoot, &files, error)) return 0;

  // The installed paths in the order of the bytes of their UTF-16LE text with "\" separators;
  // plain files first, then the archives. The launcher installs a name byte by byte, each byte
  // widened to one UTF-16 unit, so a name's UTF-8 bytes are its units.
  struct Ordered {
    std::string key;
    const TreeFile* file;
  };
  std::vector<Ordered> plain;
  std::vector<Ordered> archives;
  for (const TreeFile& file : files) {
    if (!file.archive && file.name == kRunnerName) continue;
    Ordered ordered{{}, &file};
    for (const char c : file.name) {
      // The separator changes the order, so the list has to be sorted again: "bin/a/b" comes
      // before "bin/a0" with "/", but after it with "\".
      ordered.key.push_back(c == '/' ? '\\' : c);
      ordered.key.push_back('\0');
    }
    (file.archive ? archives : plain).push_back(std::move(ordered));
  }
  const auto byKey = [](const Ordered& a, const Ordered& b) { return a.key < b.key; };
  std::sort(plain.begin(), plain.end(), byKey);
  std::sort(archives.begin(), archives.end(), byKey);

  std::uint64_t hash = kHashSeed;
  for (const Ordered& ordered : plain) {
    MappedFile mapped;
    if (!mapped.Open(ordered.file->path, error)) return 0;
    const auto bytes = mapped.bytes();
    hash = Fold(hash, ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size()));
  }
  // An archive counts with its central directory and footer: the bytes from the directory's
  // offset (footer offset 48) to the end.
  constexpr std::size_t kFooterSize = 98;
  for (const Ordered& ordered : archives) {
    MappedFile mapped;
    if (!mapped.Open(ordered.file->path, error)) return 0;
    const auto bytes = mapped.bytes();
    const std::uint8_t* footer =
        bytes.size() < kFooterSize ? nullptr : bytes.data() + bytes.size() - kFooterSize;
    // The size test comes first through the null pointer. 0x06064b50 is the signature of the ZIP64
    // end record that opens the footer, and the limit on the directory offset keeps the range
    // hashed below inside the file.
    if (footer == nullptr || ReadLe(footer, 4) != 0x06064b50 ||
        ReadLe(footer + 48, 8) > bytes.size() - kFooterSize) {
      *error = Format("packed archive \"%s\" has no valid footer", ordered.file->source.c_str());
      return 0;
    }
    const std::uint64_t start = ReadLe(footer + 48, 8);
    hash = Fold(hash, ankerl::unordered_dense::detail::wyhash::hash(bytes.data() + start,
                                                                    bytes.size() - start));
  }
  return hash;
}

// Works on a local result and hands it over only at the end, so `publication` is untouched on
// failure. Chunk files already written stay in the output folder.
bool Publish(const PublishOptions& options, Publication* publication, std::string* error) {
  std::string ignored;
  if (error == nullptr) error = &ignored;
  error->clear();
  std::vector<TreeFile> files;
  // Done before the output folder is created, so a tree with a name that cannot be published fails
  // without writing anything.
  if (!ListTree(options.gameRoot, &files, error)) return false;
  std::error_code ec;
  fs::create_directories(options.outputDir, ec);
  if (ec) {
    *error = Format("cannot create %s: %s", options.outputDir.c_str(), ec.message().c_str());
    return false;
  }

  Publication out;
  ChunkWriter chunks(options, &out.manifest);
  PieceTable pieces;
  for (const TreeFile& file : files) {
    MappedFile mapped;
    if (!mapped.Open(file.path, error)) return false;
    const bool published =
        file.archive ? PublishArchive(file, mapped.bytes(), out.manifest, chunks, pieces, error)
                     : PublishFile(file, mapped.bytes(), out.manifest, chunks, pieces, error);
    if (!published) return false;
  }
  // The last chunk is usually below the size limit and still open. Closing it here flushes it and
  // reports errors before a manifest refers to it.
  if (!chunks.Close(error)) return false;

  out.installationHash = InstallationHashOfTree(options.gameRoot, error);
  // Tests the text rather than the hash value; InstallationHashOfTree clears `error` at its start.
  if (!error->empty()) return false;

  std::string serialized;
  if (!out.manifest.SerializeToString(&serialized)) {
    *error = "cannot serialise the manifest";
    return false;
  }
  const std::vector<std::uint8_t> compressed =
      CompressFrame({reinterpret_cast<const std::uint8_t*>(serialized.data()), serialized.size()});
  if (compressed.empty()) {
    *error = "cannot compress the manifest";
    return false;
  }
  // Written under a temporary name first, so that a manifest is only ever complete.
  out.manifestPath = (fs::path(options.outputDir) / options.manifestName).string();
  const std::string temporary = out.manifestPath + ".tmp";
  if (!WriteWholeFile(temporary, compressed, error)) return false;
  // The temporary file is in the same folder, so the rename replaces an existing manifest in one
  // step.
  fs::rename(temporary, out.manifestPath, ec);
  if (ec) {
    *error = Format("cannot write %s: %s", out.manifestPath.c_str(), ec.message().c_str());
    return false;
  }
  // Covers the compressed bytes as written to disk, not the serialised manifest inside them.
  out.manifestHash =
      ankerl::unordered_dense::detail::wyhash::hash(compressed.data(), compressed.size());
  if (publication != nullptr) *publication = std::move(out);
  return true;
}

}  // namespace publish
