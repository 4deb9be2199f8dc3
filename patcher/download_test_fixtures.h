// Fixtures of the download tests: patch chunks laid out from file pieces and archive entries, the
// files and archive they are written to, easy handles that announce a chosen Content-Length, and
// the issues the downloads report.
#pragma once

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "logging.pb.h"
#include "patcher/download_handler.h"
#include "patcher/download_queue.h"
#include "patcher/wz_archive.h"
#include "shell/nt_file.h"
#include "telemetry/remote_logger.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"
#include "tools/publish.h"

namespace download_test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

inline Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A zstd frame of `content` in raw blocks that declares `declaredSize` as its content size.
inline Bytes RawFrame(const Bytes& content, std::uint64_t declaredSize) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};  // single segment, 8-byte content size
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(declaredSize >> (8 * i)));
  std::size_t offset = 0;
  do {
    const std::size_t size = std::min<std::size_t>(content.size() - offset, 128 * 1024);
    const bool last = offset + size == content.size();
    const std::uint32_t header = static_cast<std::uint32_t>(size << 3) | (last ? 1 : 0);
    for (int i = 0; i < 3; ++i) frame.push_back(static_cast<std::uint8_t>(header >> (8 * i)));
    frame.insert(frame.end(), content.begin() + static_cast<std::ptrdiff_t>(offset),
                 content.begin() + static_cast<std::ptrdiff_t>(offset + size));
    offset += size;
  } while (offset < content.size());
  return frame;
}

// A zstd frame of `blocks` RLE blocks of 128 KiB of `value`, declaring `declaredSize`.
inline Bytes RleFrame(std::uint8_t value, std::size_t blocks, std::uint64_t declaredSize) {
  Bytes frame = {0x28, 0xB5, 0x2F, 0xFD, 0xE0};
  for (int i = 0; i < 8; ++i) frame.push_back(static_cast<std::uint8_t>(declaredSize >> (8 * i)));
  for (std::size_t i = 0; i < blocks; ++i) {
    const std::uint32_t header = (128u * 1024u << 3) | (1u << 1) | (i + 1 == blocks ? 1 : 0);
    for (int b = 0; b < 3; ++b) frame.push_back(static_cast<std::uint8_t>(header >> (8 * b)));
    frame.push_back(value);
  }
  return frame;
}

// A zstd frame of `content` whose header does not record the content size.
inline Bytes FrameWithoutSize(const Bytes& content) {
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  Bytes frame(ZSTD_compressBound(content.size()));
  const std::size_t size =
      ZSTD_compress2(cctx, frame.data(), frame.size(), content.data(), content.size());
  ZSTD_freeCCtx(cctx);
  frame.resize(ZSTD_isError(size) ? 0 : size);
  return frame;
}

// A file piece: 4 bytes that are not read, then `frame`.
inline Bytes PieceOfFrame(const Bytes& frame) { return Concat({Bytes{9, 9, 9, 9}, frame}); }

inline Bytes FilePiece(const Bytes& content) { return publish::MakeFilePiece(content); }

// A stored (or zstd-compressed) archive entry named `name` holding `content`.
inline publish::PackedEntry Entry(const std::string& name, const Bytes& content,
                                  bool compress = false) {
  return publish::MakePackedEntry(name, content, compress);
}

// An easy handle that has read bytes [first, last] of `url` (a file:// url): its Content-Length
// and effective url are those of that read, as they are for the handler's own transfer. With
// `first` < 0 the whole file is read, as from a server that ignores the range.
inline CURL* EasyAfterRead(const std::string& url, std::int64_t first, std::int64_t last) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  const std::string range = std::to_string(first) + "-" + std::to_string(last);
  if (first >= 0) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  curl_easy_setopt(
      easy, CURLOPT_WRITEFUNCTION,
      +[](char*, std::size_t size, std::size_t count, void*) { return size * count; });
  EXPECT_EQ(curl_easy_perform(easy), CURLE_OK) << url;
  return easy;
}

// The multi handle of the window: at most 4 connections in total.
class Multi {
 public:
  Multi() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, 4L);
  }
  ~Multi() { curl_multi_cleanup(multi_); }
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;
  CURLM* get() const { return multi_; }

 private:
  CURLM* multi_;
};

// One piece of a chunk and where it goes.
struct Placed {
  std::int64_t start;
  std::int64_t end;
  std::string file;  // a file piece's target (POSIX path); empty for an entry
  std::int64_t writeOffset = 0;
  std::int64_t directoryOffset = 0;
};

// A patch chunk laid out piece after piece from `base`, the files its file pieces go to and one
// archive for its entries. The archive's handle is opened for writing over `archiveContent`.
class ChunkLayout {
 public:
  ChunkLayout(const test_support::TempDir& temp, std::int64_t base)
      : temp_(temp), base_(base), chunk_(static_cast<std::size_t>(base), 0xEE) {}

  void AddFile(const std::string& name, const Bytes& piece) {
    const std::string path = temp_.path() + "/" + name;
    WriteFile(path, BytesOf("stale content"));
    Add(piece, {0, 0, path, 0, 0});
  }
  void AddEntry(const Bytes& piece, std::int64_t writeOffset, std::int64_t directoryOffset) {
    Add(piece, {0, 0, "", writeOffset, directoryOffset});
  }
  // Bytes of the chunk that no WriteJob asks for.
  void AddGap(std::size_t size) { chunk_.insert(chunk_.end(), size, 0xEE); }

  void OpenArchive(const Bytes& archiveContent) {
    archivePath_ = temp_.path() + "/archive.wz";
    WriteFile(archivePath_, archiveContent);
    ErrorInfo error;
    archive_ = CreateFileForWriting(test_support::TestPath(archivePath_), true, &error);
    ASSERT_TRUE(archive_.valid()) << error.code;
  }

  // The WriteJobs of pieces [first, last), in ascending order; file targets are emptied now.
  std::vector<WriteJob> Jobs(std::size_t first = 0, std::size_t last = SIZE_MAX) {
    std::vector<WriteJob> jobs;
    last = std::min(last, placed_.size());
    for (std::size_t i = first; i < last; ++i) {
      const Placed& p = placed_[i];
      WriteJob job;
      job.start = p.start;
      job.end = p.end;
      if (p.file.empty()) {
        job.archiveFile = archive_.get();
        job.writeOffset = p.writeOffset;
        job.directoryOffset = p.directoryOffset;
      } else {
        ErrorInfo error;
        job.file = CreateFileForWriting(test_support::TestPath(p.file), false, &error);
        EXPECT_TRUE(job.file.valid()) << p.file;
      }
      jobs.push_back(std::move(job));
    }
    return jobs;
  }

  // Writes the chunk to a file and returns its file:// url.
  std::string Save() const {
    const std::string path = temp_.path() + "/chunk.bin";
    WriteFile(path, chunk_);
    return "file://" + path;
  }

  const Bytes& chunk() const { return chunk_; }
  const std::vector<Placed>& placed() const { return placed_; }
  const std::string& archivePath() const { return archivePath_; }
  // The chunk bytes a request for pieces [first, last) receives.
  Bytes Span(std::size_t first, std::size_t last) const {
    return Bytes(chunk_.begin() + placed_[first].start, chunk_.begin() + placed_[last - 1].end);
  }
  std::int64_t base() const { return base_; }

 private:
  void Add(const Bytes& piece, Placed placed) {
    placed.start = static_cast<std::int64_t>(chunk_.size());
    chunk_.insert(chunk_.end(), piece.begin(), piece.end());
    placed.end = static_cast<std::int64_t>(chunk_.size());
    placed_.push_back(std::move(placed));
  }

  const test_support::TempDir& temp_;
  std::int64_t base_;
  Bytes chunk_;
  std::vector<Placed> placed_;
  std::string archivePath_;
  NtHandle archive_;
};

// An archive as the publisher builds it, where each entry's local header and directory record lie.
struct ArchiveTarget {
  std::vector<publish::PackedEntry> entries;
  Bytes bytes;
  std::vector<std::int64_t> entryOffsets;
  std::vector<std::int64_t> directoryOffsets;

  explicit ArchiveTarget(std::vector<publish::PackedEntry> packed) : entries(std::move(packed)) {
    bytes = publish::BuildArchive(entries);
    std::int64_t offset = 0;
    for (const publish::PackedEntry& entry : entries) {
      entryOffsets.push_back(offset);
      offset += static_cast<std::int64_t>(entry.bytes.size());
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
      directoryOffsets.push_back(offset);
      offset += static_cast<std::int64_t>(
          DirectoryRecordSize(entries[i].nameLength, static_cast<std::uint64_t>(entryOffsets[i])));
    }
  }

  // The archive before its entries arrive: every entry a reservation over stale bytes, the
  // directory records zero, the footer in place.
  Bytes Reserved() const {
    Bytes reserved = bytes;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      auto* at = reserved.data() + entryOffsets[i];
      std::fill(at, at + entries[i].bytes.size(), 0x5A);
      MakeReservationHeader(entries[i].nameLength, entries[i].bytes.size(), at);
    }
    const std::size_t directoryEnd = bytes.size() - kZip64FooterSize;
    std::fill(reserved.begin() + directoryOffsets.front(),
              reserved.begin() + static_cast<std::ptrdiff_t>(directoryEnd), 0);
    return reserved;
  }
};

// The events queued since the last drain, oldest first.
inline std::vector<std::unique_ptr<proto::logging::Event>> DrainEvents() {
  std::vector<std::unique_ptr<proto::logging::Event>> events;
  proto::logging::Event* event = nullptr;
  while (g_eventQueue.try_dequeue(event)) events.emplace_back(event);
  return events;
}

// An issue's breadcrumbs as "category=message", without the closing "session" one.
inline std::vector<std::string> Breadcrumbs(const proto::logging::Event& event) {
  std::vector<std::string> crumbs;
  for (const auto& crumb : event.issue_event().breadcrumb()) {
    if (crumb.category() != "session") crumbs.push_back(crumb.category() + "=" + crumb.message());
  }
  return crumbs;
}

}  // namespace download_test
