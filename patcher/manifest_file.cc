#include "patcher/manifest_file.h"

#include <zstd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "patcher/zstd_frame.h"
#include "shell/content_hash.h"
#include "shell/log.h"
#include "shell/nt_file.h"

namespace {

// ParseFromArray takes an int size.
constexpr unsigned long long kMaxManifestSize = INT32_MAX;

bool IsControlCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F;
}

// The name becomes a file directly in the cache folder.
bool IsPlainCacheFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (c == '\\' || c == ':' || IsControlCharacter(c)) return false;
  }
  return true;
}

// Reason, method, code and details; the attempted action is the caller's.
void SetDecompressFailure(UpdateFailure* failure, const char* method, std::int32_t code,
                          std::string details) {
  if (failure == nullptr) return;
  failure->cannotProceedReason = UnableToDecompressData;
  failure->failedMethod = method;
  failure->errorCode = code;
  failure->errorDetails = std::move(details);
}

}  // namespace

NtPath CreateManifestFilePath(const std::string& manifestUrl, const UNICODE_STRING& cacheRoot,
                              ErrorInfo* error) {
  const std::size_t slash = manifestUrl.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view()
                                    : std::string_view(manifestUrl).substr(slash + 1);
  if (slash == std::string::npos || !IsPlainCacheFileName(name)) {
    LogError("CreateManifestFilePath failed, invalid manifestUrl %s", manifestUrl.c_str());
    error->SetText("CreateManifestFilePath", -1, ("Invalid manifestUrl: " + manifestUrl).c_str());
    return NtPath();
  }
  NtPath path = JoinNtPath(cacheRoot, name.data(), name.size());
  if (path.Buffer == nullptr) error->SetNtStatus("JoinNtPath", STATUS_NAME_TOO_LONG);
  return path;
}

bool LoadManifestFromDisk(Manifest& manifest, std::uint64_t expectedHash,
                          const UNICODE_STRING& path) {
  ErrorInfo error;
  MappedView view = MapFileByPath(path, &error);
  if (!view) return false;

  const std::uint64_t hash = ankerl::unordered_dense::detail::wyhash::hash(view.data, view.size);
  if (expectedHash != 0 && hash != expectedHash) {
    LogError(
        "LoadManifestFromDisk couldn't validate local manifest hash, local manifest hash "
        "0x%016llx didn't match expected hash 0x%016llx.",
        hash, expectedHash);
    return false;
  }
  return DecompressAndParseManifest(nullptr, manifest, view.data, view.size);
}

bool DecompressAndParseManifest(UpdateFailure* failure, Manifest& manifest, const void* data,
                                std::size_t size) {
  const auto contentSize = static_cast<std::size_t>(ZSTD_getFrameContentSize(data, size));
  if (ZSTD_isError(contentSize)) {
    LogError(
        "DecompressAndParseManifest() failed, ZSTD_getFrameContentSize() returned invalid value "
        "%zd, error: %s",
        contentSize, ZSTD_getErrorName(contentSize));
    SetDecompressFailure(failure, "ZSTD_getFrameContentSize", 1, ZSTD_getErrorName(contentSize));
    return false;
  }
  // The declared size is untrusted: nothing is allocated for more than a message can hold or
  // than the frame's blocks can make.
  const auto* frame = static_cast<const std::uint8_t*>(data);
  if (CheckedContentSize(frame, size, kMaxManifestSize) != contentSize) {
    LogError(
        "DecompressAndParseManifest() failed, declared content size %zu is more than a manifest "
        "holds or the frame's blocks make",
        contentSize);
    SetDecompressFailure(failure, "CheckedContentSize", 0,
                         "Declared content size " + std::to_string(contentSize) +
                             " is more than a manifest holds or the frame's blocks make.");
    return false;
  }

  // One byte at least, so that an empty manifest is not taken for a failed allocation.
  void* buffer = std::malloc(contentSize != 0 ? contentSize : 1);
  if (buffer == nullptr) {
    const int allocationErrno = errno;
    LogError("DecompressAndParseManifest() failed, malloc() couldn't allocate %zd bytes",
             contentSize);
    SetDecompressFailure(failure, "malloc", allocationErrno,
                         FormatAllocationFailure(static_cast<std::int64_t>(contentSize)));
    return false;
  }

  const std::size_t decompressed = ZSTD_decompress(buffer, contentSize, data, size);
  if (decompressed != contentSize) {
    LogError(
        "DecompressAndParseManifest failed(), decompressed size %zd didn't match decompressed "
        "capacity %zd, error: %s.",
        decompressed, contentSize, ZSTD_getErrorName(decompressed));
    std::free(buffer);
    if (ZSTD_isError(decompressed)) {
      SetDecompressFailure(failure, "ZSTD_decompress", static_cast<std::int32_t>(decompressed),
                           ZSTD_getErrorName(decompressed));
    } else {
      SetDecompressFailure(failure, "ZSTD_decompress", 0,
                           "Mismatch between uncompressedBufferCapacity and uncompressedDataSize.");
    }
    return false;
  }

  manifest.Clear();
  const bool parsed = decompressed <= static_cast<std::size_t>(INT32_MAX) &&
                      manifest.ParseFromArray(buffer, static_cast<int>(decompressed));
  std::free(buffer);
  if (!parsed) {
    LogError("DecompressAndParseManifest() failed, failed to deserialize local manifest.");
    if (failure != nullptr) {
      failure->cannotProceedReason = UnableToDecompressData;
      failure->failedMethod = "ParseFromArray";
      failure->errorCode = 0;
    }
    return false;
  }
  return true;
}

std::string FormatAllocationFailure(std::int64_t size) {
  char text[49];
  std::snprintf(text, sizeof(text), "Failed to allocate %lld bytes.", static_cast<long long>(size));
  return text;
}

bool IsSafeManifestFileName(std::string_view name) {
  if (name.empty() || name.size() > RelativePathKey::kCapacity) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    const std::string_view component = name.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (component.empty() || component == "." || component == "..") return false;
    for (char c : component) {
      if (c == '\\' || c == ':' || IsControlCharacter(c)) return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

namespace {

// Letter case folded as the file system folds it: A-Z only.
std::string FoldCase(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return folded;
}

bool RefuseName(UpdateFailure& failure, const std::string& details) {
  LogError("CheckManifestFileNames() failed, %s", details.c_str());
  failure.Set(AddTopLevelFileToDownloadQueue, UnableToOpenOutputFileForWriting,
              "CheckManifestFileNames", 0, details);
  failure.subject = NtPath();
  return false;
}

}  // namespace

bool CheckManifestFileNames(const Manifest& manifest, UpdateFailure& failure) {
  // Folded name -> the name as the manifest spells it.
  std::unordered_map<std::string, std::string_view> names;
  names.reserve(static_cast<std::size_t>(manifest.file_size() + manifest.vkz_archive_size()));
  const auto add = [&](const std::string& name, bool archive) {
    if (!IsSafeManifestFileName(name)) {
      return RefuseName(failure, "Invalid file name in the manifest: " + name);
    }
    std::string folded = FoldCase(name);
    if (!folded.starts_with("bin/") && !folded.starts_with("vantorix/")) {
      return RefuseName(failure, "File name outside bin/ and vantorix/ in the manifest: " + name);
    }
    if (folded == "bin/orvix.exe") {
      return RefuseName(failure, "The launcher's own executable in the manifest: " + name);
    }
    const auto [found, inserted] = names.emplace(std::move(folded), name);
    if (!inserted && found->second != name) {
      return RefuseName(failure, "File names that differ only in letter case in the manifest: " +
                                     std::string(found->second) + " and " + name);
    }
    // An archive is rewritten in place: a second archive or a file of its name would be written
    // into the same file.
    if (!inserted && archive) {
      return RefuseName(failure, "Archive name used more than once in the manifest: " + name);
    }
    return true;
  };
  for (const File& file : manifest.file()) {
    if (!add(file.filename(), false)) return false;
  }
  for (const VkzArchive& archive : manifest.vkz_archive()) {
    if (!add(archive.filename(), true)) return false;
  }

  // Every folder of a name (after its top folder) must not be a file of the manifest.
  for (const auto& [folded, name] : names) {
    for (std::size_t slash = folded.find('/', folded.find('/') + 1); slash != std::string::npos;
         slash = folded.find('/', slash + 1)) {
      const auto file = names.find(folded.substr(0, slash));
      if (file != names.end()) {
        return RefuseName(failure, "File name that is also a folder of another in the manifest: " +
                                       std::string(file->second) + " and " + std::string(name));
      }
    }
  }
  return true;
}

const std::string* PatchChunkUrl(const Manifest& manifest, std::int64_t index) {
  if (index < 0 || index >= manifest.patch_chunk_size()) return nullptr;
  return &manifest.patch_chunk(static_cast<int>(index)).url();
}

FirstFileMap FirstFilesByHash(const Manifest& manifest) {
  FirstFileMap first;
  first.reserve(static_cast<std::size_t>(manifest.file_size()));
  for (const File& file : manifest.file()) first.try_emplace(file.data_hash(), &file);
  return first;
}
