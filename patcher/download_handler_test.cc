/*
 * Feeds a DownloadHandler the bytes of a chunk built by a ChunkLayout and compares what it leaves
 * behind: files, archive, recorded failure, log text and byte counter. Except after the restart,
 * no transfer runs; the tests call onIncomingData themselves, so they decide where one call ends
 * and the next begins. StartHandler and Feed are the usual path in, and Finalize or the handler's
 * own fields are the way out. The handler borrows the Window's decompression context, cache and
 * counter and, in some tests, a DiskWriter, so those are declared before it and outlive it.
 * Expected error codes and texts are mostly computed with the same zstd and system calls instead
 * of being spelled out.
 */
#include "patcher/download_handler.h"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "patcher/download_test_fixtures.h"
#include "patcher/http_transfer.h"
#include "platform/win32/text.h"
#include "shell/content_hash.h"
#include "shell/error_info.h"
#include "shell/nt_file_testing.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_support.h"
#include "tests/support/transfer_pump.h"
#include "tests/support/xorshift.h"

namespace {

using download_test::ArchiveTarget;
using download_test::Bytes;
using download_test::BytesOf;
using download_test::ChunkLayout;
using download_test::Concat;
using download_test::EasyAfterRead;
using download_test::Entry;
using download_test::FilePiece;
using download_test::PieceOfFrame;
using download_test::ReadFile;
using test_support::LogCapture;
using test_support::TempDir;

// The generator is seeded anew on each call, so equal arguments give equal bytes. Tests rely on
// this when they build the same content twice, once for the piece and once for its expected hash.
Bytes Random(std::uint64_t seed, std::size_t size) {
  test_support::XorShift rng{seed};
  Bytes bytes(size);
  rng.Fill(bytes);
  return bytes;
}

// The shared parts of the window a handler borrows.
struct Window {
  // Handlers hold this context as a bare pointer, so a Window must be declared before its
  // handlers. Locals are destroyed in reverse order, which ends the handler, and its wait for
  // writes in progress, before the context is freed.
  ~Window() { ZSTD_freeDCtx(dctx); }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  ChunkCache cache;
  std::int64_t counter = 0;
};

// A started handler for the WriteJobs (ascending) of one request. Without a multi handle the
// transfer is never run: the test feeds the callback itself.
std::unique_ptr<DownloadHandler> StartHandler(Window& window, CURL* easy,
                                              std::vector<WriteJob> jobs, const std::string& url,
                                              CURLM* multi = nullptr,
                                              DiskWriter* writer = nullptr) {
  // The handler works from the back of its list, so the range that arrives first has to be the
  // last element. Jobs for bytes 0-9, 10-19 and 20-29 are passed as 20-29, 10-19, 0-9.
  std::reverse(jobs.begin(), jobs.end());
  auto handler = std::make_unique<DownloadHandler>(easy, multi, &window.counter, window.dctx,
                                                   std::move(jobs), &window.cache, writer);
  // Start has to come before the first callback, because it sets up the request for the ranges
  // held, against which the announced length is later checked.
  handler->Start(url);
  return handler;
}

// One callback per piece of `bytes` between the cuts; every call returns its own size. Returns
// false at the first call that does not.
bool Feed(DownloadHandler& handler, Bytes bytes, std::vector<std::size_t> cuts) {
  // Adding both ends lets callers list only the inner cuts, and removing duplicates prevents calls
  // of zero bytes. For 12 bytes and cuts {5, 5} the list becomes 0, 5, 12, giving calls of 5 and 7
  // bytes. Empty input leaves the single cut 0 and makes no call. A cut must not exceed
  // bytes.size(), or the call would read past the buffer.
  cuts.push_back(0);
  cuts.push_back(bytes.size());
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
    const std::size_t n = cuts[i + 1] - cuts[i];
    const std::size_t taken = DownloadHandler::onIncomingData(
        reinterpret_cast<char*>(bytes.data() + cuts[i]), 1, n, &handler);
    // A count other than the one offered makes libcurl abort a transfer, so feeding stops here as
    // well. The test fails at this point with the offset of the call, which identifies the cut
    // that caused it.
    EXPECT_EQ(taken, n) << "call at " << cuts[i] << " of " << n << " bytes";
    if (taken != n) return false;
  }
  return true;
}

// The text comes from ErrorInfo for the same status the write hook produces, so the expectation
// follows the wording of the system the test runs on.
std::string DiskFullText() {
  ErrorInfo error;
  error.SetNtStatus("NtWriteFile", STATUS_DISK_FULL);
  return error.MessageText();
}

// Every split of the callbacks, at any byte, must leave the same files and archive.
TEST(DownloadHandlerDelivery, EveryCutOfTheBytesLeavesTheSamePiecesOnDisk) {
  const Bytes f1 = Random(1, 3000);
  // 100 + 1 + 23 characters make 124, the longest name the handler accepts; the failure cases
  // below show that 125 is refused. This entry therefore has the largest local header that must be
  // collected across calls.
  const std::string longName = std::string(100, 'c') + "/" + std::string(23, 'n');
  ASSERT_EQ(longName.size(), 124u);
  Bytes compressible(2000);
  // Runs of seven equal bytes; the cast wraps the value back to 0 at index 1792 (256 * 7).
  for (std::size_t i = 0; i < compressible.size(); ++i)
    compressible[i] = static_cast<std::uint8_t>(i / 7);
  // Archive order differs from chunk order: the offsets come from the WriteJobs.
  const ArchiveTarget target({Entry(longName, compressible, true),
                              Entry("data/a.bin", Random(2, 500)), Entry("d", {0x42}),
                              Entry("empty", {})});
  // Indexes into target.entries, named after the order in the chunk: A, B, C, D arrive in that
  // order, while the archive holds C, A, D, B. The enumerators must stay in the order of the
  // entries above.
  enum { kC, kA, kD, kB };

  // The cuts are a function because piece positions are known only after the layout of the current
  // round has been filled.
  struct Plan {
    std::string label;
    std::function<std::vector<std::size_t>(const ChunkLayout&)> cuts;
  };
  // Offset `offset` into piece `i` of the chunk, relative to the first byte requested.
  const auto at = [](const ChunkLayout& layout, std::size_t i, std::int64_t offset) {
    // Span starts at the first piece, not at the start of the chunk file, so that piece's start is
    // subtracted. The offset is signed: -2 for piece 1 means the last two bytes of piece 0.
    return static_cast<std::size_t>(layout.placed()[i].start + offset - layout.placed()[0].start);
  };
  std::vector<Plan> plans = {
      {"one call", [](const ChunkLayout&) { return std::vector<std::size_t>{}; }},
      {"byte by byte",
       [](const ChunkLayout& layout) {
         std::vector<std::size_t> cuts;
         // Only inner cuts are listed, since Feed adds 0 and the total size. The result is one
         // call per byte, so each piece of state has to survive from one callback to the next.
         for (std::size_t i = 1; i < layout.Span(0, layout.placed().size()).size(); ++i)
           cuts.push_back(i);
         return cuts;
       }},
      {"chosen",
       [&](const ChunkLayout& l) {
         // The piece indexes are 0 for f1, 1 to 3 for A, B and C, 4 for f2 and 5 for D. In C, the
         // fixed 30 header bytes are followed by the 124-byte name at 30 to 153 and the extra
         // field at 154 to 165, so 100 cuts the name and 160 the extra field.
         return std::vector<std::size_t>{
             at(l, 1, -2),  at(l, 1, 10),   // end of f1 and the first fixed bytes of A
             at(l, 1, 35),                  // inside A's name
             at(l, 1, 45),  at(l, 2, 29),   // A's data end and B's fixed bytes but one
             at(l, 3, 3),                   // B (no data) whole, the start of C
             at(l, 3, 100), at(l, 3, 160),  // inside C's name, inside its extra field
             at(l, 4, 2),   at(l, 5, 0)};   // inside f2's prefix, exactly at D
       }},
  };
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    // The seed is captured by value because the function runs after this loop has ended. Repeated
    // positions among the 25, or a 0, do no harm, as Feed removes duplicates.
    plans.push_back({"random " + std::to_string(seed), [seed](const ChunkLayout& layout) {
                       test_support::XorShift rng{seed * 7919};
                       const std::size_t size = layout.Span(0, layout.placed().size()).size();
                       std::vector<std::size_t> cuts;
                       for (int i = 0; i < 25; ++i) cuts.push_back(rng.Below(size));
                       return cuts;
                     }});
  }

  for (const Plan& plan : plans) {
    SCOPED_TRACE(plan.label);
    // Each plan works in its own directory, so a file or archive written correctly under one plan
    // cannot hide a failure under the next.
    TempDir temp;
    ChunkLayout layout(temp, 7);
    layout.AddFile("f1.bin", FilePiece(f1));
    // Entries enter the chunk in an order different from the archive's, each with its own target
    // offsets. A handler that wrote entries one behind another as they arrive would fail the final
    // comparison of the archive.
    for (int i : {kA, kB, kC}) {
      layout.AddEntry(target.entries[i].bytes, target.entryOffsets[i], target.directoryOffsets[i]);
    }
    // The file is empty but its piece is not: it still has a prefix and a frame. The handler must
    // get through those bytes without mistaking the piece for an empty range.
    layout.AddFile("f2.bin", FilePiece({}));
    layout.AddEntry(target.entries[kD].bytes, target.entryOffsets[kD], target.directoryOffsets[kD]);
    layout.OpenArchive(target.Reserved());
    const std::string url = layout.Save();
    const Bytes span = layout.Span(0, layout.placed().size());

    Window window;
    // The easy handle must report the length of exactly this range, otherwise the callback refuses
    // the first bytes. An HTTP range includes its last byte, hence end - 1. The handler takes the
    // handle over and cleans it up.
    auto handler = StartHandler(
        window, EasyAfterRead(url, layout.placed().front().start, layout.placed().back().end - 1),
        layout.Jobs(), url);
    EXPECT_EQ(handler->_bytesRequested, static_cast<std::int64_t>(span.size()));
    ASSERT_TRUE(Feed(*handler, span, plan.cuts(layout)));

    // The counter covers every byte received, prefixes and headers included, not just the bytes
    // that end up on disk.
    EXPECT_EQ(window.counter, static_cast<std::int64_t>(span.size()));
    EXPECT_TRUE(handler->_writeJobs.empty());
    UpdateFailure failure;
    EXPECT_TRUE(handler->Finalize(failure));
    EXPECT_TRUE(failure.IsEmpty());
    EXPECT_EQ(ReadFile(temp.path() + "/f1.bin"), f1);
    EXPECT_EQ(ReadFile(temp.path() + "/f2.bin"), Bytes{});
    EXPECT_EQ(ReadFile(layout.archivePath()), target.bytes);
  }
}

// Behind the transfer, pieces and runs of entry data are held in the writer's buffers: new ones
// or spares of other sizes, given back and taken again from one piece to the next. Runs cut at
// any buffer's end, and pieces in buffers larger than they are, leave the same files and archive.
TEST(DownloadHandlerDelivery, BuffersOfTheWriterLeaveTheSamePiecesOnDisk) {
  // 2621447 bytes, seven more than 2.5 MiB, so the last run is only partly filled and ends on no
  // round boundary.
  const Bytes big = Random(11, (5 << 20) / 2 + 7);  // a stored entry over two runs
  const Bytes small = Random(12, 70000);
  const Bytes f1 = Random(13, (3 << 20) / 2);
  const Bytes f2 = Random(14, 3000);
  const ArchiveTarget target({Entry("big.bin", big), Entry("small.bin", small, true)});

  struct Case {
    std::string label;
    std::vector<std::size_t> spares;  // capacities returned to the writer before the transfer
  };
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<Case> cases = {
      {"new buffers", {}},
      {"a run buffer larger by an odd size", {DiskWriter::kHugeStep + 4097}},
      {"the largest spare a run takes", {4 * DiskWriter::kHugeStep + DiskWriter::kBufferStep}},
      {"spares of every size", {100, 70000, kMiB - 1, kMiB + 1, 2 * kMiB, 3 * kMiB, 5 * kMiB}},
  };
  for (const Case& c : cases) {
    // 16384 is the largest block libcurl passes to a write callback by default. 99991 shares no
    // alignment with the buffers. With 3 MiB the span of roughly 4.2 MB arrives in two calls, so
    // one call completes several steps of work at once.
    for (const std::size_t cutEvery : {std::size_t{16384}, std::size_t{99991}, kMiB * 3}) {
      SCOPED_TRACE(c.label + ", calls of " + std::to_string(cutEvery) + " bytes");
      TempDir temp;
      ChunkLayout layout(temp, 3);
      layout.AddFile("f1.bin", FilePiece(f1));
      layout.AddEntry(target.entries[0].bytes, target.entryOffsets[0],
                      target.directoryOffsets[0]);
      layout.AddFile("f2.bin", FilePiece(f2));
      layout.AddEntry(target.entries[1].bytes, target.entryOffsets[1],
                      target.directoryOffsets[1]);
      layout.OpenArchive(target.Reserved());
      const std::string url = layout.Save();
      const Bytes span = layout.Span(0, layout.placed().size());

      DiskWriter writer;
      for (const std::size_t capacity : c.spares) {
        // The writer owns the allocation once ReturnBuffer is called, which is why the test never
        // frees it. The capacity has to be the true size of the allocation, since the writer later
        // decides from it what fits.
        DiskWriter::Buffer spare{static_cast<std::uint8_t*>(std::malloc(capacity)), capacity};
        std::memset(spare.data, 0xA5, capacity);  // stale bytes that must never reach the disk
        writer.ReturnBuffer(spare);
      }
      Window window;
      auto handler = StartHandler(
          window, EasyAfterRead(url, layout.placed().front().start, layout.placed().back().end - 1),
          layout.Jobs(), url, nullptr, &writer);
      std::vector<std::size_t> cuts;
      for (std::size_t at = cutEvery; at < span.size(); at += cutEvery) cuts.push_back(at);
      ASSERT_TRUE(Feed(*handler, span, cuts));
      // Some writes may still be queued on the writer's threads when Feed returns. Finalize
      // answers only for completed work, so its result has to be taken before the files are
      // compared.
      UpdateFailure failure;
      EXPECT_TRUE(handler->Finalize(failure));
      EXPECT_TRUE(failure.IsEmpty()) << failure.errorDetails;
      // Destroying the handler ends its use of the files and of the writer's buffers before the
      // contents are read back.
      handler.reset();
      EXPECT_TRUE(ReadFile(temp.path() + "/f1.bin") == f1);
      EXPECT_TRUE(ReadFile(temp.path() + "/f2.bin") == f2);
      EXPECT_TRUE(ReadFile(layout.archivePath()) == target.bytes);
    }
  }
}

// An entry's header and directory record arrive after its last data byte; a file stays empty
// until its whole piece is there.
TEST(DownloadHandlerDelivery, NothingLooksCompleteBeforeItsLastByte) {
  const Bytes content = Random(3, 4000);
  const ArchiveTarget target({Entry("x/entry.bin", Random(4, 300))});
  const std::uint32_t headerSize = LocalHeaderSize(target.entries[0].nameLength);
  TempDir temp;
  ChunkLayout layout(temp, 0);
  layout.AddEntry(target.entries[0].bytes, target.entryOffsets[0], target.directoryOffsets[0]);
  layout.AddFile("file.bin", FilePiece(content));
  layout.OpenArchive(target.Reserved());
  const std::string url = layout.Save();
  Bytes span = layout.Span(0, 2);
  // The layout starts at 0, so positions in the chunk are also indexes into span, and entryEnd - 1
  // is the index of the entry's last byte.
  const auto entryEnd = static_cast<std::size_t>(layout.placed()[0].end);

  Window window;
  auto handler =
      StartHandler(window, EasyAfterRead(url, 0, layout.placed()[1].end - 1), layout.Jobs(), url);
  // Stops one byte short of the entry's end. The header was received long before, so finding it in
  // the archive now would mean that it had been written too early.
  ASSERT_TRUE(Feed(*handler, Bytes(span.begin(), span.begin() + entryEnd - 1), {}));
  Bytes archive = ReadFile(layout.archivePath());
  const Bytes reserved = target.Reserved();
  const auto directory = static_cast<std::size_t>(target.directoryOffsets[0]);
  EXPECT_TRUE(std::equal(archive.begin(), archive.begin() + headerSize, reserved.begin()))
      << "header written before the last data byte";
  // The data itself is already in place, all but its last byte, because entry data is written as
  // it arrives. The same offsets work on both sides since the single entry starts at the beginning
  // of the archive as well as of the chunk.
  EXPECT_TRUE(std::equal(archive.begin() + headerSize, archive.begin() + entryEnd - 1,
                         target.bytes.begin() + headerSize));
  EXPECT_TRUE(std::equal(archive.begin() + directory, archive.end(), reserved.begin() + directory))
      << "directory record written before the last data byte";

  // Finishes the entry and goes on to one byte before the end of the file piece. The handler
  // continues from the state of the previous call, so the split of the last entry byte from the
  // rest is covered too.
  ASSERT_TRUE(Feed(*handler, Bytes(span.begin() + entryEnd - 1, span.end() - 1), {}));
  EXPECT_EQ(ReadFile(layout.archivePath()), target.bytes);
  EXPECT_EQ(ReadFile(temp.path() + "/file.bin"), Bytes{});

  ASSERT_TRUE(Feed(*handler, Bytes(span.end() - 1, span.end()), {}));
  EXPECT_EQ(ReadFile(temp.path() + "/file.bin"), content);
}

// Where the entries of the failure cases go in their archive.
constexpr std::int64_t kEntryAt = 100;
// Entry and directory record lie far apart: 200 data bytes plus a header from offset 100 end long
// before 3000. The checks can thus tell which of the two has been written.
constexpr std::int64_t kDirectoryAt = 3000;
constexpr std::size_t kArchiveSize = 4096;

// Cases are filled by position, so a new field in the middle shifts the values of the existing
// cases. Only `also` comes last and may be left out.
struct FailureCase {
  std::string label;
  std::function<void(ChunkLayout&)> lay;
  // Chooses what length the easy handle reports: that of the requested range, none, or that of the
  // whole chunk, as from a server that ignores the Range header.
  enum { kRange, kNoLength, kWholeChunk } announce = kRange;
  Bytes extra;  // bytes after the requested span in the same call
  // Bytes that may be written before NtWriteFile starts to fail with STATUS_DISK_FULL; 0 fails the
  // first write and -1 sets no limit.
  std::int64_t writeBudget = -1;
  std::int32_t reason;
  std::string method;
  std::int32_t code;
  std::string details;
  std::string log;
  // Checked after the failure.
  std::function<void(const DownloadHandler&, const ChunkLayout&)> also;
};

// The output buffer of a handler without a writer must still be in its initial state, which shows
// that a bad declared size was refused before memory was reserved for it.
void NothingAllocatedForOutput(const DownloadHandler& handler, const ChunkLayout&) {
  EXPECT_EQ(handler._outputBuffer.data, nullptr);
  EXPECT_EQ(handler._outputBuffer.capacity, 0u);
}

// The archive is created as kArchiveSize zero bytes, so one written byte other than zero makes
// this fail.
void ArchiveUntouched(const DownloadHandler&, const ChunkLayout& layout) {
  EXPECT_EQ(ReadFile(layout.archivePath()), Bytes(kArchiveSize, 0));
}

TEST(DownloadHandlerFailure, EachFailureIsRecordedAndAbortsTheTransfer) {
  const publish::PackedEntry entry = Entry("entry.bin", Random(5, 200));
  const std::uint32_t headerSize = LocalHeaderSize(entry.nameLength);
  const auto addEntry = [](const Bytes& bytes) {
    // The bytes are captured by value because the function is stored in a case and runs after its
    // argument, often a temporary, is gone.
    return [bytes](ChunkLayout& layout) { layout.AddEntry(bytes, kEntryAt, kDirectoryAt); };
  };
  const auto addFile = [](const Bytes& piece) {
    return [piece](ChunkLayout& layout) { layout.AddFile("file.bin", piece); };
  };
  const std::string onIncomingData = "DownloadHandler::onIncomingData";
  const std::string failed = "ERROR: DownloadHandler::onIncomingData() failed, ";
  // zstd defines the two special results as 0ULL - 1 (unknown) and 0ULL - 2 (error). The failure
  // keeps them cut to 32 bits, so the codes expected here are -1 and -2.
  const auto contentSizeRow = [&](unsigned long long value) {
    return std::tuple{
        std::string("ZSTD_getFrameContentSize"), static_cast<std::int32_t>(value),
        std::string(ZSTD_getErrorName(value)),
        failed + platform::Format("ZSTD_getFrameContentSize returned error %zu / %s\n",
                                  static_cast<std::size_t>(value), ZSTD_getErrorName(value))};
  };

  Bytes badSignature = entry.bytes;
  // Flipping all bits of the first byte breaks the signature and leaves the rest of the header
  // valid, so no other check can be the cause of the refusal.
  badSignature[0] ^= 0xFF;
  Bytes longName = Entry(std::string(124, 'n'), Random(6, 50)).bytes;
  // Offset 26 is the low byte of the name length in a ZIP local header. The value was 124 and the
  // entry's real bytes stay unchanged; only the announced length passes the limit.
  longName[26] = 125;  // one byte more than any name may have
  const Bytes content = Random(7, 100);
  // A frame that says 50 bytes but holds 100: zstd refuses it for a 50-byte output.
  const Bytes tooShort = download_test::RawFrame(content, 50);
  Bytes scratch(50);
  // The expected error comes from zstd itself, decompressing into the 50 bytes the frame declares.
  // A zstd release that reports this frame with another code does not invalidate the case.
  const std::size_t tooShortResult =
      ZSTD_decompress(scratch.data(), scratch.size(), tooShort.data(), tooShort.size());
  ASSERT_TRUE(ZSTD_isError(tooShortResult));
  const std::string diskFull = DiskFullText();
  const std::string writeFailed =
      failed + platform::Format("NtWriteFile returned error code %d / %s\n", STATUS_DISK_FULL,
                                diskFull.c_str());

  std::vector<FailureCase> cases;
  const auto add = [&](FailureCase c) { cases.push_back(std::move(c)); };
  add({"no length announced",
       addEntry(entry.bytes),
       FailureCase::kNoLength,
       {},
       -1,
       InvalidHttpResponse,
       onIncomingData,
       0,
       "Content-Length doesn't match the requested by range.",
       failed + "Content-Length doesn't match the requested by range.\n",
       ArchiveUntouched});
  add({"range ignored by the server",
       addEntry(entry.bytes),
       FailureCase::kWholeChunk,
       {},
       -1,
       InvalidHttpResponse,
       onIncomingData,
       0,
       "Content-Length doesn't match the requested by range.",
       failed + "Content-Length doesn't match the requested by range.\n",
       ArchiveUntouched});
  // The five extra bytes come in the same call as the entry. The entry is finished first and its
  // job removed, so the failure arises only when bytes remain and no job does, and the entry stays
  // written.
  add({"bytes beyond the last WriteJob", addEntry(entry.bytes), FailureCase::kRange,
       BytesOf("extra"), -1, DownloadedTooMuchData, onIncomingData, 0,
       "Don't have any WriteJobs left to perform.", failed + "_writeJobs is empty\n",
       [&](const DownloadHandler&, const ChunkLayout& layout) {
         const Bytes archive = ReadFile(layout.archivePath());
         EXPECT_TRUE(std::equal(entry.bytes.begin(), entry.bytes.end(), archive.begin() + kEntryAt))
             << "the complete entry before the extra bytes is written";
       }});
  // The job in the middle has size 0, so no byte can ever complete it, while bytes for the third
  // entry are waiting. The handler must report this instead of looping on a job that makes no
  // progress.
  add({"empty range before more bytes",
       [&](ChunkLayout& layout) {
         layout.AddEntry(entry.bytes, kEntryAt, kDirectoryAt);
         layout.AddEntry({}, 1000, 3500);
         layout.AddEntry(entry.bytes, 2000, 3800);
       },
       FailureCase::kRange,
       {},
       -1,
       DownloadedTooMuchData,
       onIncomingData,
       0,
       "bytesDownloaded 0 >= downloadSize 0",
       failed + "bytesDownloaded 0 >= downloadSize 0\n"});
  // The empty log text is an expectation too: this failure is recorded in the handler without an
  // error line. The same holds for the overlong name below.
  add({"signature",
       addEntry(badSignature),
       FailureCase::kRange,
       {},
       -1,
       InvalidHttpResponse,
       onIncomingData,
       0,
       "Invalid t4z entry has been downloaded, signature check failed.",
       "",
       ArchiveUntouched});
  // 29 bytes is one less than the fixed part of a ZIP local header, so not even the name length
  // check can be reached.
  add({"range shorter than the fixed header",
       addEntry(Bytes(entry.bytes.begin(), entry.bytes.begin() + 29)),
       FailureCase::kRange,
       {},
       -1,
       InvalidDownloadJob,
       onIncomingData,
       0,
       "Job size is smaller than the size of Zip64LocalDirectoryHeader",
       failed + "job size 29 is smaller than the size of Zip64LocalDirectoryHeader.\n",
       ArchiveUntouched});
  // One byte less than the whole header: the fixed part is complete, so the refusal can come only
  // after the name and extra field lengths have been read and compared with the job's size.
  add({"range shorter than name and extra field",
       addEntry(Bytes(entry.bytes.begin(), entry.bytes.begin() + headerSize - 1)),
       FailureCase::kRange,
       {},
       -1,
       InvalidDownloadJob,
       onIncomingData,
       0,
       "Job size is smaller than the size of Zip64LocalDirectoryHeader",
       failed + platform::Format("job size %u is smaller than the size of "
                                 "Zip64LocalDirectoryHeader.\n",
                                 headerSize - 1),
       ArchiveUntouched});
  add({"name above 124 bytes",
       addEntry(longName),
       FailureCase::kRange,
       {},
       -1,
       InvalidDownloadJob,
       onIncomingData,
       0,
       "Invalid t4z entry has been downloaded, file name too long.",
       "",
       ArchiveUntouched});

  // These cases share one outcome: the piece is refused because of its frame's declared size, and
  // NothingAllocatedForOutput confirms that this happens before the output buffer exists.
  const auto addContentSizeCase = [&](std::string label, Bytes piece, unsigned long long value) {
    auto [method, code, details, log] = contentSizeRow(value);
    add({std::move(label),
         addFile(std::move(piece)),
         FailureCase::kRange,
         {},
         -1,
         UnableToDecompressData,
         method,
         code,
         details,
         log,
         NothingAllocatedForOutput});
  };
  addContentSizeCase("frame without content size",
                     PieceOfFrame(download_test::FrameWithoutSize(content)),
                     ZSTD_CONTENTSIZE_UNKNOWN);
  addContentSizeCase("not a frame", PieceOfFrame(BytesOf("no zstd frame here")),
                     ZSTD_CONTENTSIZE_ERROR);
  addContentSizeCase("piece shorter than its prefix", {1, 2, 3}, ZSTD_CONTENTSIZE_ERROR);
  // Declared sizes that the blocks cannot produce are refused before the output is allocated.
  addContentSizeCase("declared size beyond the blocks",
                     PieceOfFrame(download_test::RawFrame(content, 0xF0000000ull)),
                     ZSTD_CONTENTSIZE_ERROR);
  // The last ten bytes are cut off, so the blocks no longer add up to a whole frame even though
  // its header can still be read.
  addContentSizeCase("declared size beyond a truncated frame",
                     PieceOfFrame(Bytes(tooShort.begin(), tooShort.end() - 10)),
                     ZSTD_CONTENTSIZE_ERROR);
  // 32768 RLE blocks of 128 KiB do make 4 GiB, which one 32-bit write cannot take.
  addContentSizeCase("declared size of 4 GiB",
                     PieceOfFrame(download_test::RleFrame('x', 32768, 1ull << 32)),
                     ZSTD_CONTENTSIZE_ERROR);

  add({"decompression error",
       addFile(PieceOfFrame(tooShort)),
       FailureCase::kRange,
       {},
       -1,
       UnableToDecompressData,
       "ZSTD_decompressDCtx",
       static_cast<std::int32_t>(tooShortResult),
       ZSTD_getErrorName(tooShortResult),
       failed +
           platform::Format("uncompressedSize 50 != uncompressedSize2 %zu\n", tooShortResult)});
  // The output buffer left by a bigger piece takes the second frame too.
  add({"decompressed size differs",
       [&](ChunkLayout& layout) {
         // The first piece leaves an output buffer of at least 1000 bytes. The next one declares
         // 100, the size of its first frame, but its two frames give 200. Thanks to the larger
         // buffer zstd succeeds, and the handler's own comparison of 100 with 200 has to catch it;
         // in a 100-byte buffer zstd would report an error instead.
         layout.AddFile("big.bin", FilePiece(Random(8, 1000)));
         layout.AddFile("file.bin", PieceOfFrame(Concat({download_test::RawFrame(content, 100),
                                                         download_test::RawFrame(content, 100)})));
       },
       FailureCase::kRange,
       {},
       -1,
       UnableToDecompressData,
       "ZSTD_decompressDCtx",
       0,
       "Mismatch between uncompressedSize and uncompressedSize2.",
       failed + "uncompressedSize 100 != uncompressedSize2 200\n"});

  add({"file write",
       addFile(FilePiece(content)),
       FailureCase::kRange,
       {},
       0,
       UnableToSaveDataToDisk,
       "NtWriteFile",
       static_cast<std::int32_t>(STATUS_DISK_FULL),
       diskFull,
       writeFailed});
  add({"entry data write",
       addEntry(entry.bytes),
       FailureCase::kRange,
       {},
       0,
       UnableToSaveDataToDisk,
       "NtWriteFile",
       static_cast<std::int32_t>(STATUS_DISK_FULL),
       diskFull,
       writeFailed,
       ArchiveUntouched});
  // An entry is written as data, header, directory record, so the budget selects the write that
  // fails. With 200 data bytes and a 51-byte header, a budget of 200 lets the data pass and fails
  // the header, and 251 fails only the directory record.
  const auto dataSize = static_cast<std::int64_t>(entry.bytes.size() - headerSize);
  add({"entry header write",
       addEntry(entry.bytes),
       FailureCase::kRange,
       {},
       dataSize,
       UnableToSaveDataToDisk,
       "NtWriteFile",
       static_cast<std::int32_t>(STATUS_DISK_FULL),
       diskFull,
       writeFailed,
       [&](const DownloadHandler&, const ChunkLayout& layout) {
         const Bytes archive = ReadFile(layout.archivePath());
         EXPECT_EQ(Bytes(archive.begin() + kEntryAt, archive.begin() + kEntryAt + headerSize),
                   Bytes(headerSize, 0));
       }});
  // Two log lines are expected, in this order: UpdateDirectory reports the failed write first,
  // then the callback reports the failure it records.
  add({"directory record write",
       addEntry(entry.bytes),
       FailureCase::kRange,
       {},
       dataSize + headerSize,
       UnableToSaveDataToDisk,
       "NtWriteFile",
       static_cast<std::int32_t>(STATUS_DISK_FULL),
       diskFull,
       platform::Format("ERROR: UpdateDirectory() failed, NtWriteFile returned error code %d / "
                        "%s\n",
                        STATUS_DISK_FULL, diskFull.c_str()) +
           writeFailed});

  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    ChunkLayout layout(temp, 11);
    c.lay(layout);
    layout.OpenArchive(Bytes(kArchiveSize, 0));
    const std::string url = layout.Save();
    const std::size_t pieces = layout.placed().size();
    const std::int64_t first = layout.placed().front().start;
    const std::int64_t last = layout.placed().back().end - 1;
    CURL* easy = c.announce == FailureCase::kNoLength     ? curl_easy_init()
                 : c.announce == FailureCase::kWholeChunk ? EasyAfterRead(url, -1, 0)
                                                          : EasyAfterRead(url, first, last);
    Window window;
    auto handler = StartHandler(window, easy, layout.Jobs(), url);
    // The extra bytes are appended to the span so that they reach the handler in the same call,
    // after the last job is complete.
    Bytes bytes = Concat({layout.Span(0, pieces), c.extra});

    LogCapture log;
    // The budget is limited only around the call under test. Left in place, it would make writes
    // of the following cases fail as well.
    SetWriteBudgetForTesting(c.writeBudget);
    // Size and count are swapped compared with Feed: the handler must work with their product,
    // here bytes.size() * 1.
    const std::size_t taken = DownloadHandler::onIncomingData(reinterpret_cast<char*>(bytes.data()),
                                                              bytes.size(), 1, handler.get());
    SetWriteBudgetForTesting(-1);

    EXPECT_EQ(taken, 0u);
    const UpdateFailure& failure = handler->_failure;
    // The action is still unset at this point, because the callback records only the cause.
    // Finalize adds DownloadPatch when it passes the failure on.
    EXPECT_EQ(failure.attemptedAction, kAttemptedActionCount);
    EXPECT_EQ(failure.cannotProceedReason, c.reason);
    EXPECT_EQ(failure.failedMethod, c.method);
    EXPECT_EQ(failure.errorCode, c.code);
    EXPECT_EQ(failure.errorDetails, c.details);
    EXPECT_EQ(log.Text(), c.log);
    // Once the announced length is accepted, the whole call is counted, even if a later byte of it
    // causes the failure. With a wrong length the call is refused before anything is counted.
    EXPECT_EQ(window.counter,
              c.announce == FailureCase::kRange ? static_cast<std::int64_t>(bytes.size()) : 0);
    if (c.also) c.also(*handler, layout);
  }
}

TEST(DownloadHandlerFinalize, ReportsWhatTheTransferLeftUndone) {
  const publish::PackedEntry entry = Entry("e.bin", Random(9, 64));
  Bytes badSignature = entry.bytes;
  badSignature[1] = 0;

  struct Case {
    std::string label;
    Bytes second;           // the second of three entries
    std::size_t delivered;  // pieces fed
    bool result;
    std::int32_t reason;
    std::string method;
    std::string details;  // "%s" is the chunk's url
  };
  // The name "e.bin" and 64 data bytes give an entry of 111 bytes, so the three make 333. In the
  // second case only 111 of them are fed, but the request and the announced length are still 333,
  // and two jobs remain.
  const auto spanOf3 = static_cast<long long>(3 * entry.bytes.size());
  const std::vector<Case> cases = {
      {"everything delivered", entry.bytes, 3, true, kCannotProceedReasonCount, "", ""},
      {"two pieces missing", entry.bytes, 1, false, DownloadFinishedBeforeTheJobIsComplete,
       "DownloadHandler::Finalize",
       platform::Format("Remaining jobs: 2, bytes requested: %lld, contentLength: %lld, file url: ",
                        spanOf3, spanOf3) +
           "%s"},
      {"handler failure", badSignature, 3, false, InvalidHttpResponse,
       "DownloadHandler::onIncomingData",
       "Invalid t4z entry has been downloaded, signature check failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir temp;
    ChunkLayout layout(temp, 0);
    layout.AddEntry(entry.bytes, 0, 1000);
    layout.AddEntry(c.second, 200, 1100);
    layout.AddEntry(entry.bytes, 400, 1200);
    layout.OpenArchive(Bytes(2000, 0));
    const std::string url = layout.Save();
    Window window;
    auto handler = StartHandler(window, EasyAfterRead(url, 0, spanOf3 - 1), layout.Jobs(), url);
    Bytes bytes = layout.Span(0, c.delivered);
    LogCapture log;
    // The result is not checked here, since it differs between the cases; what matters is that
    // Finalize reports the state the call left behind.
    DownloadHandler::onIncomingData(reinterpret_cast<char*>(bytes.data()), 1, bytes.size(),
                                    handler.get());

    UpdateFailure failure;
    // The subject belongs to the caller. It is set first to show that Finalize keeps it, and that
    // a failure with nothing but a subject still counts as empty.
    failure.SetSubject(test_support::TestPath(temp.path()));
    EXPECT_EQ(handler->Finalize(failure), c.result);
    if (c.result) {
      EXPECT_TRUE(failure.IsEmpty());
      continue;
    }
    std::string details = c.details;
    // The url contains the temporary directory of this round, so it can be filled in only now.
    if (const auto at = details.find("%s"); at != std::string::npos) details.replace(at, 2, url);
    EXPECT_EQ(failure.attemptedAction, DownloadPatch);
    EXPECT_EQ(failure.cannotProceedReason, c.reason);
    EXPECT_EQ(failure.failedMethod, c.method);
    EXPECT_EQ(failure.errorCode, 0);
    EXPECT_EQ(failure.errorDetails, details);
    EXPECT_NE(failure.subject.Buffer, nullptr) << "the subject is left as it was";
  }
}

// A restart in the middle of an entry asks again from the entry's first byte and writes its data
// again at the same offsets.
TEST(DownloadHandlerRestart, RequestsAgainFromTheFirstIncompletePiece) {
  const ArchiveTarget target({Entry("big/entry.bin", Random(10, 5000))});
  const Bytes content = Random(11, 700);
  const std::uint32_t headerSize = LocalHeaderSize(target.entries[0].nameLength);
  TempDir temp;
  ChunkLayout layout(temp, 0);
  layout.AddFile("first.bin", FilePiece(Random(12, 300)));
  layout.AddEntry(target.entries[0].bytes, target.entryOffsets[0], target.directoryOffsets[0]);
  layout.AddFile("last.bin", FilePiece(content));
  layout.OpenArchive(target.Reserved());
  const std::string url = layout.Save();

  // Declared before the handler, because the handler's destructor takes its easy handle off this
  // multi handle and needs it to exist.
  download_test::Multi multi;
  Window window;
  auto handler = StartHandler(window, EasyAfterRead(url, 0, layout.placed()[2].end - 1),
                              layout.Jobs(), url, multi.get());
  // The first piece whole, the entry's header and 1000 bytes of wrong data.
  Bytes wrong = layout.Span(0, 2);
  const auto entryStart = static_cast<std::size_t>(layout.placed()[1].start);
  // Ends 1000 bytes into the entry's 5000 data bytes. The value 0x77 makes these bytes differ from
  // the real content, so the archive can match at the end only if they are written a second time.
  wrong.resize(entryStart + headerSize + 1000);
  std::fill(wrong.begin() + static_cast<std::ptrdiff_t>(entryStart + headerSize), wrong.end(),
            0x77);
  ASSERT_TRUE(Feed(*handler, wrong, {}));
  ASSERT_EQ(handler->_writeJobs.size(), 2u);
  const auto dataAt = static_cast<std::size_t>(target.entryOffsets[0]) + headerSize;
  // Confirms that the wrong data has reached the archive, down to the last byte fed. Without this
  // check the test could pass although there was nothing to overwrite.
  ASSERT_EQ(ReadFile(layout.archivePath())[dataAt + 999], 0x77);

  // The new easy handle reads the chunk from a file:// url.
  AllowFileUrlsForTesting(true);
  // File urls are permitted just while Restart sets up the new easy handle; the setting is
  // withdrawn before the transfer runs.
  handler->Restart(5);
  AllowFileUrlsForTesting(false);
  ASSERT_NE(handler->_easy, nullptr);
  EXPECT_EQ(handler->_bytesDownloaded, 0);
  // The new range runs from the entry's first byte to the end of the last piece. The finished
  // first piece is not requested again, and the 1000 bytes received of the entry are not
  // subtracted.
  EXPECT_EQ(handler->_bytesRequested, layout.placed()[2].end - layout.placed()[1].start);

  // Starts as an error, so the check for CURLE_OK fails if no completion message arrives.
  CURLcode result = CURLE_FAILED_INIT;
  EXPECT_TRUE(test_support::PumpTransfers(
      multi.get(),
      [&](CURLMsg* message) {
        EXPECT_EQ(message->easy_handle, handler->_easy);
        result = message->data.result;
        return false;
      },
      std::chrono::seconds(20)));
  EXPECT_EQ(result, CURLE_OK);
  UpdateFailure failure;
  EXPECT_TRUE(handler->Finalize(failure));
  EXPECT_EQ(ReadFile(layout.archivePath()), target.bytes);
  EXPECT_EQ(ReadFile(temp.path() + "/last.bin"), content);
  // A restart does not take back what was counted: the part of the entry received twice is counted
  // twice, once in `wrong` and once in the new range.
  EXPECT_EQ(window.counter, static_cast<std::int64_t>(wrong.size()) + handler->_bytesRequested);
}

// 128 KiB is the largest block zstd allows, so each RLE block stands for as much content as
// possible.
constexpr std::size_t kRleBlock = 128 * 1024;

// Like download_test::RleFrame, but with a window of 1 MiB instead of a single segment, as zstd
// writes frames larger than their window; `checksum` announces a checksum that is not there.
Bytes WindowedRleFrame(std::uint8_t value, std::size_t blocks, std::uint64_t declaredSize,
                       bool checksum = false) {
  Bytes frame = download_test::RleFrame(value, blocks, declaredSize);
  // Byte 4 follows the magic number and describes the frame header. 0xC0 selects the 8-byte
  // content size with the single-segment bit clear, which makes a window descriptor mandatory,
  // directly behind this byte. 0xC4 also sets the checksum bit.
  frame[4] = checksum ? 0xC4 : 0xC0;      // 8-byte content size, no single segment
  frame.insert(frame.begin() + 5, 0x50);  // window descriptor: 2^(10 + 10) bytes
  return frame;
}

// The content hash of `size` bytes of `value`.
std::uint64_t HashOfRepeated(std::uint8_t value, std::size_t size) {
  // One block is hashed repeatedly, so the hash of 750 MiB needs only 128 KiB of memory. The
  // std::min covers a size that is no multiple of the block; size 0 makes no update.
  const Bytes block(kRleBlock, value);
  ContentHasher hasher(size);
  for (std::size_t done = 0; done < size; done += block.size()) {
    hasher.Update(block.data(), std::min(block.size(), size - done));
  }
  return hasher.Finish();
}

std::uint64_t HashOf(const Bytes& bytes) {
  // Hashes in one step what ContentHasher takes in portions. The cases use either function for the
  // expected value, so the two must agree on equal bytes.
  return ankerl::unordered_dense::detail::wyhash::hash(bytes.data(), bytes.size());
}

std::string HashMismatchLog(std::uint64_t actual, std::uint64_t expected) {
  return platform::Format(
      "ERROR: DownloadHandler::onIncomingData() failed, content hash 0x%016llx of the decompressed "
      "file didn't match the manifest's 0x%016llx\n",
      static_cast<unsigned long long>(actual), static_cast<unsigned long long>(expected));
}

std::string HashMismatchDetails(std::uint64_t actual, std::uint64_t expected) {
  return platform::Format("Content hash mismatch: 0x%016llx != 0x%016llx (manifest)",
                          static_cast<unsigned long long>(actual),
                          static_cast<unsigned long long>(expected));
}

// Filled by position: cases that are taken stop after `taken`, and the remaining fields are
// compared only for refused pieces.
struct HashCase {
  std::string label;
  Bytes piece;
  std::uint64_t dataHash;
  Bytes written;  // the file's content when the piece is taken
  bool taken;
  // When refused:
  std::int32_t reason = 0;
  std::string method;
  std::int32_t code = 0;
  std::string details;
  std::string log;
  // False: refused before the output buffer is allocated.
  bool outputAllocated = true;
};

// One file piece with its manifest hash, received whole, with the writes in the callback and
// behind it on a DiskWriter. A refused piece leaves its file as it was queued (empty), a refused
// possible bomb is refused before its content is allocated. The cases run one after another on
// the window's one decompression context, as the handlers of a download do.
void ExpectContentHashCases(const std::vector<HashCase>& cases) {
  for (const bool withWriter : {false, true}) {
    // One Window per mode, outside the inner loop: its context passes from case to case, so a
    // refusal that left it in a bad state would show up in the next one.
    Window window;
    for (const HashCase& c : cases) {
      SCOPED_TRACE(c.label + (withWriter ? ", behind the transfer" : ", in the callback"));
      TempDir temp;
      ChunkLayout layout(temp, 5);
      layout.AddFile("qv.dll", c.piece);
      const std::string url = layout.Save();
      std::vector<WriteJob> jobs = layout.Jobs();
      // The layout holds a single piece, so its job is at index 0 whatever the order.
      jobs[0].dataHash = c.dataHash;

      DiskWriter writer;
      auto handler = StartHandler(
          window, EasyAfterRead(url, layout.placed()[0].start, layout.placed()[0].end - 1),
          std::move(jobs), url, nullptr, withWriter ? &writer : nullptr);
      Bytes bytes = layout.Span(0, 1);
      LogCapture log;
      const std::size_t taken = DownloadHandler::onIncomingData(
          reinterpret_cast<char*>(bytes.data()), 1, bytes.size(), handler.get());
      // With a writer, the piece is decompressed and checked on another thread after the callback
      // has accepted the bytes, so even a refused piece reports its full size. In the callback,
      // the refusal itself returns 0.
      EXPECT_EQ(taken, c.taken || withWriter ? bytes.size() : 0u);
      if (!withWriter && !c.taken) {
        EXPECT_EQ(handler->_failure.attemptedAction, kAttemptedActionCount);
      }
      UpdateFailure failure;
      // Comes before the file and the log are read: behind the transfer, the refusal may still be
      // in progress until Finalize has collected it.
      EXPECT_EQ(handler->Finalize(failure), c.taken);
      const Bytes file = ReadFile(temp.path() + "/qv.dll");
      if (c.taken) {
        EXPECT_TRUE(failure.IsEmpty());
        EXPECT_EQ(file.size(), c.written.size());
        EXPECT_TRUE(file == c.written) << "the file differs from the piece's content";
        EXPECT_EQ(log.Text(), "");
        continue;
      }
      EXPECT_EQ(file, Bytes{}) << "nothing of a refused piece is written";
      EXPECT_EQ(failure.attemptedAction, DownloadPatch);
      EXPECT_EQ(failure.cannotProceedReason, c.reason);
      EXPECT_EQ(failure.failedMethod, c.method);
      EXPECT_EQ(failure.errorCode, c.code);
      EXPECT_EQ(failure.errorDetails, c.details);
      EXPECT_EQ(log.Text(), c.log);
      // Both places where the content could go are examined: the handler's own buffer when it
      // works in the callback, and the scratch buffer of each lane when a writer is used.
      if (!c.outputAllocated) {
        EXPECT_EQ(handler->_outputBuffer.capacity, 0u) << "output allocated for a refused frame";
        for (int lane = 0; lane < DiskWriter::kLanes; ++lane) {
          EXPECT_EQ(writer.Scratch(lane).capacity, 0u) << "output allocated for a refused frame";
        }
      }
    }
  }
}

TEST(DownloadHandlerContentHash, OnlyContentWithTheManifestsHashIsWritten) {
  const Bytes content = Random(20, 5000);
  const Bytes other = Random(21, 5000);
  // Highly compressible: zstd writes it in a few hundred bytes.
  const Bytes zeros(8 << 20, 0);
  Bytes sparse(6 << 20, 0);
  sparse[12345] = 1;
  // With the last byte set, content that ends early or is padded with zeros no longer matches.
  sparse[sparse.size() - 1] = 0xFF;
  const Bytes sparsePiece = FilePiece(sparse);
  // The piece must be under 196608 bytes (6 MiB / 32). The cases that expect a refusal before
  // allocation depend on strongly compressed pieces; if zstd packed this one less tightly, they
  // would test the other path.
  ASSERT_LT(sparsePiece.size() * 32, sparse.size());

  std::vector<HashCase> cases;
  cases.push_back({"right hash", FilePiece(content), HashOf(content), content, true});
  cases.push_back({"empty file", FilePiece({}), HashOf({}), {}, true});
  cases.push_back({"8 MiB of zeros", FilePiece(zeros), HashOf(zeros), zeros, true});
  cases.push_back({"6 MiB, two bytes set", sparsePiece, HashOf(sparse), sparse, true});
  cases.push_back({"RLE blocks with their hash",
                   PieceOfFrame(WindowedRleFrame('q', 24, 24 * kRleBlock)),
                   HashOfRepeated('q', 24 * kRleBlock), Bytes(24 * kRleBlock, 'q'), true});

  // `actual` is the hash of what the piece contains and `expected` the one put on the job.
  // Swapping them would still refuse the piece but give the wrong texts.
  const auto refused = [&](std::string label, Bytes piece, std::uint64_t actual,
                           std::uint64_t expected, bool outputAllocated) {
    cases.push_back({std::move(label),
                     std::move(piece),
                     expected,
                     {},
                     false,
                     InvalidHttpResponse,
                     "DownloadHandler::onIncomingData",
                     0,
                     HashMismatchDetails(actual, expected),
                     HashMismatchLog(actual, expected),
                     outputAllocated});
  };
  // Both contents are 5000 bytes long, so the size cannot give the exchange away and only the hash
  // can.
  refused("another file's content", FilePiece(other), HashOf(other), HashOf(content), true);
  refused("empty instead of the content", FilePiece({}), HashOf({}), HashOf(content), true);
  // Within the ratio: decompressed once, then hashed.
  refused("one byte short", FilePiece(Random(20, 4999)), HashOf(Random(20, 4999)), HashOf(content),
          true);
  // Beyond it: hashed in a streaming pass, and refused before the output is allocated.
  Bytes sparseChanged = sparse;
  // Changes 1 to 2 at one position; size and all other bytes stay as they were.
  sparseChanged[12345] = 2;
  refused("6 MiB, one byte changed", FilePiece(sparseChanged), HashOf(sparseChanged),
          HashOf(sparse), false);
  refused("8 MiB of zeros for another file", FilePiece(zeros), HashOf(zeros), HashOf(content),
          false);
  ExpectContentHashCases(cases);
}

// A 24 KB piece whose frame declares 750 MiB in RLE blocks: it is refused with nothing allocated
// for its content and nothing written.
TEST(DownloadHandlerContentHash, DecompressionBombIsRefusedBeforeItsSizeIsAllocated) {
  // 6000 blocks of 131072 bytes declare 786432000 bytes, which is 750 MiB. An RLE block takes four
  // bytes in the frame, three of header and one value, so the piece needs only about 24000 bytes,
  // as the limit of 25000 below checks.
  constexpr std::size_t kBlocks = 6000;
  constexpr std::uint64_t kDeclared = kBlocks * kRleBlock;
  const std::uint64_t manifestHash = HashOf(Random(22, 300000));
  const std::uint64_t bombHash = HashOfRepeated('x', kDeclared);
  // zstd returns an error as the negated error code in a size_t. The failure stores it as a 32-bit
  // code, while the log prints the full unsigned value.
  const std::size_t windowTooLarge =
      static_cast<std::size_t>(-ZSTD_error_frameParameter_windowTooLarge);
  const std::size_t srcSizeWrong = static_cast<std::size_t>(-ZSTD_error_srcSize_wrong);
  const auto failed = std::string("ERROR: DownloadHandler::onIncomingData() failed, ");
  const auto decompressFailed = [&](std::string label, Bytes piece, std::uint64_t dataHash,
                                    std::int32_t code, std::string details, std::string log) {
    return HashCase{std::move(label),
                    std::move(piece),
                    dataHash,
                    {},
                    false,
                    UnableToDecompressData,
                    "ZSTD_decompressStream",
                    code,
                    std::move(details),
                    failed + log,
                    false};
  };

  const Bytes windowed = WindowedRleFrame('x', kBlocks, kDeclared);
  ASSERT_LT(windowed.size(), 25000u);
  // A correct frame of 2 MiB (16 * 131072 bytes). The frame put behind it would add another 1000
  // MiB, but the expected log shows the stop after a single output buffer beyond the declared
  // size.
  const Bytes first = WindowedRleFrame('y', 16, 16 * kRleBlock);
  std::vector<HashCase> cases = {
      {"750 MiB through a 1 MiB window",
       PieceOfFrame(windowed),
       manifestHash,
       {},
       false,
       InvalidHttpResponse,
       "DownloadHandler::onIncomingData",
       0,
       HashMismatchDetails(bombHash, manifestHash),
       HashMismatchLog(bombHash, manifestHash),
       false},
      // A single segment needs a window of its whole content, which zstd refuses above 128 MiB.
      decompressFailed("750 MiB in a single segment",
                       PieceOfFrame(download_test::RleFrame('x', kBlocks, kDeclared)), manifestHash,
                       static_cast<std::int32_t>(windowTooLarge), ZSTD_getErrorName(windowTooLarge),
                       platform::Format("uncompressedSize %zu != uncompressedSize2 %zu\n",
                                        static_cast<std::size_t>(kDeclared), windowTooLarge)),
      // The frames after the first add to its content, beyond the declared size: even with the
      // first frame's hash the content is refused, at the first window beyond it.
      decompressFailed("a second frame after the declared size",
                       PieceOfFrame(Concat({first, WindowedRleFrame('y', 8000, 8000 * kRleBlock)})),
                       HashOfRepeated('y', 16 * kRleBlock), 0,
                       "Mismatch between uncompressedSize and uncompressedSize2.",
                       platform::Format("uncompressedSize %zu != uncompressedSize2 %zu\n",
                                        16 * kRleBlock, 16 * kRleBlock + ZSTD_DStreamOutSize())),
      // The announced checksum is missing: the input ends inside the frame.
      decompressFailed("frame cut before its checksum",
                       PieceOfFrame(WindowedRleFrame('x', 64, 64 * kRleBlock, true)),
                       HashOfRepeated('x', 64 * kRleBlock), static_cast<std::int32_t>(srcSizeWrong),
                       ZSTD_getErrorName(srcSizeWrong),
                       platform::Format("uncompressedSize %zu != uncompressedSize2 %zu\n",
                                        64 * kRleBlock, srcSizeWrong)),
      // The refusals left the shared decompression context ready for the next frame.
      {"RLE blocks with their hash after the refusals",
       PieceOfFrame(WindowedRleFrame('z', 40, 40 * kRleBlock)), HashOfRepeated('z', 40 * kRleBlock),
       Bytes(40 * kRleBlock, 'z'), true},
  };
  // The order of the cases matters: the last one must be taken after the refusals before it, some
  // of which stop in the middle of a frame.
  ExpectContentHashCases(cases);
}

}  // namespace
