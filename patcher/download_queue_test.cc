/*
 * Checks how files and archive entries enter the download queue, before any transfer exists.
 * Adding a top-level file validates its name and range, creates missing folders, empties the file
 * and keeps it open inside a write job, while an archive entry is just recorded with its offsets.
 * Jobs are grouped by chunk url in the order the urls were first queued. Adding many files at
 * once, or in a start and a finish step, must give the same queue as adding them one by one.
 * Failures are checked through the UpdateFailure, the log line and what is left on disk.
 */
#include "patcher/download_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/win32/text.h"
#include "shell/error_info.h"
#include "shell/log.h"
#include "shell/nt_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/nt_test_path.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::PosixOf;
using test_support::TempDir;
using test_support::TestPath;

// Holds files and folders, so a folder created by mistake shows too. Names are relative so that
// two roots can be compared, and sorted because directory iteration has no fixed order.
std::vector<std::string> Listing(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(entry.path().lexically_relative(folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Keeps the order of jobsByUrl and does not sort, because the tests check that urls stay in the
// order they were first queued.
std::vector<std::string> Urls(const DownloadQueue& queue) {
  std::vector<std::string> urls;
  for (const auto& [url, jobs] : queue.jobsByUrl) urls.push_back(url);
  return urls;
}

// Adds up the jobs of all urls. A url that is listed with an empty list counts for nothing.
std::size_t JobCount(const DownloadQueue& queue) {
  std::size_t count = 0;
  for (const auto& [url, jobs] : queue.jobsByUrl) count += jobs.size();
  return count;
}

// These are only keys for grouping here, as no transfer is started.
constexpr char kChunkA[] = "https://cdn.example/chunks/a.bin";
constexpr char kChunkB[] = "https://cdn.example/chunks/b.bin";

// An installation root "<temp>/root"; its parent shows what would land outside it.
class QueueTopLevelFile : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path() + "/root";
    // bin exists from the start, so names under it need no new folder, while other names make the
    // queue create theirs.
    fs::create_directories(root_ + "/bin");
  }

  // With the defaults the range is 100 to 150 in chunk A. The null argument is the decompression
  // context, which queueing does not need in these tests.
  bool Add(const std::string& filename, std::int64_t offset = 100, std::uint32_t size = 50,
           const std::string& url = kChunkA) {
    return queue_.AddTopLevelFile(failure_, TestPath(root_), cache_, nullptr, 0x1234, url, offset,
                                  size, filename);
  }

  TempDir temp_;
  std::string root_;
  DownloadQueue queue_;
  ChunkCache cache_;
  UpdateFailure failure_;
  LogCapture log_;
};

TEST_F(QueueTopLevelFile, FileIsEmptiedNowAndHeldUntilItsPieceArrives) {
  // The temporary stream is closed at the end of the statement, so the test does not hold the file
  // when the queue opens it.
  std::ofstream(root_ + "/bin/game.dll") << "old content";
  ASSERT_TRUE(Add("bin/game.dll", 1000, 250));
  EXPECT_TRUE(failure_.IsEmpty());
  // The old content is gone as soon as the file is queued, before any data has been fetched.
  EXPECT_EQ(fs::file_size(root_ + "/bin/game.dll"), 0u);

  ASSERT_EQ(Urls(queue_), std::vector<std::string>{kChunkA});
  const std::vector<DownloadJob>& jobs = queue_.jobsByUrl.find(kChunkA)->second;
  ASSERT_EQ(jobs.size(), 1u);
  ASSERT_EQ(jobs[0].size(), 1u);
  const WriteJob& job = jobs[0][0];
  EXPECT_EQ(job.start, 1000);
  // The end is exclusive: offset 1000 plus size 250.
  EXPECT_EQ(job.end, 1250);
  // A top-level file is written through its own handle from position 0, so the archive fields keep
  // their neutral values.
  EXPECT_EQ(job.archiveFile, INVALID_HANDLE_VALUE);
  EXPECT_EQ(job.writeOffset, 0);
  EXPECT_EQ(job.directoryOffset, 0);
  EXPECT_FALSE(job.IsArchiveEntry());
  EXPECT_EQ(job.cacheOffset, -1);

  // The handle is open for writing and shares nothing.
  ASSERT_TRUE(job.file.valid());
  ErrorInfo error;
  // Writing through the stored handle proves it was opened for writing. A second open then fails
  // with a sharing violation for as long as the job lives.
  ASSERT_TRUE(WriteFileAt(job.file.get(), 0, "new", 3, &error));
  EXPECT_FALSE(OpenFileForReading(TestPath(root_ + "/bin/game.dll"), &error).valid());
  EXPECT_EQ(error.code, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
}

TEST_F(QueueTopLevelFile, MissingFoldersAreCreatedAndJobsGroupByUrl) {
  ASSERT_TRUE(Add("vantorix/deep/new.dat", 0, 10, kChunkB));
  ASSERT_TRUE(Add("bin/a.dll", 10, 20, kChunkA));
  ASSERT_TRUE(Add("bin/b.dll", 30, 40, kChunkB));
  EXPECT_TRUE(fs::is_regular_file(root_ + "/vantorix/deep/new.dat"));
  // Chunk B was queued first and stays first, although its url sorts after that of chunk A.
  EXPECT_EQ(Urls(queue_), (std::vector<std::string>{kChunkB, kChunkA}));
  const std::vector<DownloadJob>& jobs = queue_.jobsByUrl.find(kChunkB)->second;
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0][0].start, 0);
  EXPECT_EQ(jobs[1][0].start, 30);
  // Offset 30 plus size 40. The second file for chunk B is appended behind the first, not placed
  // in front of it.
  EXPECT_EQ(jobs[1][0].end, 70);
}

TEST_F(QueueTopLevelFile, UnsafeNamesAreRefusedBeforeAnythingIsCreated) {
  // A name longer than a key could still nest its folders deeper than the tree walks follow.
  std::string deep = "bin";
  while (deep.size() < 2000) deep += "/d";
  // Covers climbing out of the root, absolute and drive paths, backslashes, empty and dot
  // components, a trailing slash, a control character and extreme depth. The name bin/../../x
  // shows that a harmless first component does not help. The deep name grows by two characters a
  // step and ends at 2001.
  const std::vector<std::string> names = {"../x", "/abs",    "c:/x",   "bin\\x", "bin/../../x", "",
                                          ".",    "bin/./x", "bin//x", "bin/x/", "bin/a\x01", deep};
  // Lists the parent of the root, so a file that landed beside the root would be noticed too.
  const std::vector<std::string> before = Listing(temp_.path());
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    // A capture per name, so each log text holds the one line of its own refusal.
    LogCapture log;
    UpdateFailure failure;
    EXPECT_FALSE(
        queue_.AddTopLevelFile(failure, TestPath(root_), cache_, nullptr, 1, kChunkA, 0, 10, name));
    EXPECT_EQ(failure.attemptedAction, AddTopLevelFileToDownloadQueue);
    EXPECT_EQ(failure.cannotProceedReason, UnableToOpenOutputFileForWriting);
    EXPECT_EQ(failure.errorCode, 0);
    EXPECT_EQ(failure.failedMethod, "AddTopLevelFile");
    EXPECT_EQ(failure.errorDetails, "Invalid file name in the manifest: " + name);
    // The name is refused before a path is made from it, so there is no file to point to. The text
    // carries the name instead.
    EXPECT_EQ(failure.subject.Buffer, nullptr);
    EXPECT_EQ(log.Text(),
              "ERROR: AddTopLevelFile() failed, invalid file name " + name + " in the manifest\n");
  }
  EXPECT_EQ(Listing(temp_.path()), before);
  EXPECT_TRUE(queue_.jobsByUrl.empty());
}

TEST_F(QueueTopLevelFile, RangesOutsideSixtyFourBitOffsetsAreRefusedBeforeTheFileIsEmptied) {
  struct Case {
    std::int64_t offset;
    std::uint32_t size;
    bool accepted;
  };
  // The end, offset + size, has to fit into a signed 64-bit value. INT64_MAX - 0xFFFFFFFE plus
  // 0xFFFFFFFF is one too many, while INT64_MAX - 0xFFFFFFFF plus the same size is exactly
  // INT64_MAX and is accepted. A negative offset is refused whatever the size, and a size of 0 is
  // fine even at INT64_MAX.
  const std::vector<Case> cases = {
      {-1, 10, false},
      {INT64_MIN, 0xFFFFFFFFu, false},
      {INT64_MAX, 1, false},
      {INT64_MAX - 0xFFFFFFFELL, 0xFFFFFFFFu, false},
      {INT64_MAX - 0xFFFFFFFFLL, 0xFFFFFFFFu, true},
      {INT64_MAX, 0, true},
      {0, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << " + " << c.size);
    // Written again each round, because an accepted range empties the file.
    std::ofstream(root_ + "/bin/game.dll") << "old content";
    LogCapture log;
    UpdateFailure failure;
    // A queue per round, so the file handle held by an accepted job is released before the next
    // round opens the same file.
    DownloadQueue queue;
    const bool added = queue.AddTopLevelFile(failure, TestPath(root_), cache_, nullptr, 1, kChunkA,
                                             c.offset, c.size, "bin/game.dll");
    ASSERT_EQ(added, c.accepted);
    if (c.accepted) {
      const WriteJob& job = queue.jobsByUrl.find(kChunkA)->second.at(0).at(0);
      EXPECT_EQ(job.start, c.offset);
      // Compares the difference, so the check needs no sum of its own that could overflow.
      EXPECT_EQ(job.end - job.start, static_cast<std::int64_t>(c.size));
      continue;
    }
    EXPECT_EQ(failure.attemptedAction, AddTopLevelFileToDownloadQueue);
    EXPECT_EQ(failure.cannotProceedReason, InvalidDownloadJob);
    EXPECT_EQ(failure.failedMethod, "AddTopLevelFile");
    EXPECT_EQ(failure.errorCode, 0);
    EXPECT_EQ(failure.errorDetails, "Invalid range in the patch chunk: offset " +
                                        std::to_string(c.offset) + ", size " +
                                        std::to_string(c.size));
    EXPECT_EQ(failure.subject.Buffer, nullptr);
    EXPECT_EQ(log.Text(), "ERROR: AddTopLevelFile() failed, invalid range at " +
                              std::to_string(c.offset) + " of " + std::to_string(c.size) +
                              " bytes for bin/game.dll in the manifest\n");
    // The 11 bytes of "old content" are still there, so the range was checked before the file was
    // opened for writing.
    EXPECT_EQ(fs::file_size(root_ + "/bin/game.dll"), 11u);
    EXPECT_TRUE(queue.jobsByUrl.empty());
  }
}

TEST_F(QueueTopLevelFile, FileHeldByAnotherHandleIsLeftAsItIs) {
  std::ofstream(root_ + "/bin/held.dll") << "in use";
  ErrorInfo holderError;
  // An open read handle is enough to make the queue's attempt to open the file for writing fail.
  const NtHandle holder = OpenFileForReading(TestPath(root_ + "/bin/held.dll"), &holderError);
  ASSERT_TRUE(holder.valid());

  EXPECT_FALSE(Add("bin/held.dll"));
  ErrorInfo expected;
  // Builds the expected message from the same status, so the test does not depend on the wording
  // of the system text.
  expected.SetNtStatus("NtCreateFile", STATUS_SHARING_VIOLATION);
  EXPECT_EQ(failure_.attemptedAction, AddTopLevelFileToDownloadQueue);
  EXPECT_EQ(failure_.cannotProceedReason, UnableToOpenOutputFileForWriting);
  EXPECT_EQ(failure_.failedMethod, "NtCreateFile");
  EXPECT_EQ(failure_.errorCode, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
  EXPECT_EQ(failure_.errorDetails, expected.MessageText());
  // Here the path was already built when the open failed, so the failure names the file.
  EXPECT_EQ(PosixOf(failure_.subject), root_ + "/bin/held.dll");
  EXPECT_EQ(log_.Text(),
            platform::Format("ERROR: AddTopLevelFile() failed, NtCreateFile returned error code "
                             "%d / %s\n",
                             STATUS_SHARING_VIOLATION, expected.MessageText()));
  // The 6 bytes of "in use" survive, so the failed open did not empty the file.
  EXPECT_EQ(fs::file_size(root_ + "/bin/held.dll"), 6u);
  EXPECT_TRUE(queue_.jobsByUrl.empty());
}

// 40000 characters take 80000 bytes in UTF-16, while a 16-bit length ends at 65535. The path
// cannot be formed, so no system call is made that could supply a method or a status.
TEST_F(QueueTopLevelFile, NameTooLongForAPathFailsWithoutMethod) {
  // Safe, but root + name exceeds the 16-bit length of a path.
  const std::string name = "bin/" + std::string(40000, 'n');
  // Filled beforehand, so the null buffer checked at the end shows that a failure without a path
  // clears an older subject.
  failure_.subject.CopyFrom(TestPath(root_));
  EXPECT_FALSE(Add(name));
  EXPECT_EQ(failure_.attemptedAction, AddTopLevelFileToDownloadQueue);
  EXPECT_EQ(failure_.cannotProceedReason, UnableToOpenOutputFileForWriting);
  EXPECT_EQ(failure_.errorCode, 0);
  EXPECT_EQ(failure_.failedMethod, "");
  EXPECT_EQ(failure_.errorDetails, "");
  EXPECT_EQ(failure_.subject.Buffer, nullptr);
}

// Many files in new nested folders and in existing ones, created on several threads: every file
// exists and is empty, and the queue is what one AddTopLevelFile per file in order gives.
TEST_F(QueueTopLevelFile, ManyFilesAreCreatedAndQueuedAsOneByOne) {
  // The sources keep pointers into this array, so it has to live as long as files does.
  const std::string urls[] = {kChunkA, kChunkB};
  std::vector<TopLevelFileSource> files;
  for (int i = 0; i < 600; ++i) {
    // Mixes an existing folder, nested new ones where data/a is also the parent of data/a/deep/er,
    // and several small ones such as x4 for i = 4.
    const std::string folder = i % 5 == 0   ? "bin"
                               : i % 5 == 1 ? "data/a"
                               : i % 5 == 2 ? "data/a/deep/er"
                               : i % 5 == 3 ? "data/b"
                                            : "x" + std::to_string(i % 7);
    // The offsets jump about instead of rising: i = 30 gives 1110 % 1000 * 64 = 7040. A queue in
    // offset order would therefore differ from one in file order.
    files.push_back({folder + "/f" + std::to_string(i) + ".bin", 0x1000u + i, &urls[i % 2],
                     (i * 37) % 1000 * 64, static_cast<std::uint32_t>(10 + i)});
  }
  // Every fiftieth file already exists with content. These indexes are multiples of 5, so all of
  // them lie in bin.
  for (int i = 0; i < 600; i += 50) {
    fs::create_directories(fs::path(root_ + "/" + files[i].filename).parent_path());
    std::ofstream(root_ + "/" + files[i].filename) << "old content";
  }

  // A marker that is no valid answer here. It must stay 99, because the index is written only when
  // a file fails.
  std::size_t failed = 99;
  ASSERT_TRUE(queue_.AddTopLevelFiles(failure_, TestPath(root_), cache_, files, &failed))
      << failure_.errorDetails;
  EXPECT_EQ(failed, 99u);
  EXPECT_TRUE(failure_.IsEmpty());

  // A second root beside the first, filled by single calls, serves as the reference for the folder
  // tree and the queue.
  const std::string oneByOneRoot = temp_.path() + "/one";
  fs::create_directories(oneByOneRoot);
  DownloadQueue oneByOne;
  ChunkCache oneByOneCache;
  for (const TopLevelFileSource& file : files) {
    ASSERT_TRUE(oneByOne.AddTopLevelFile(failure_, TestPath(oneByOneRoot), oneByOneCache, nullptr,
                                         file.dataHash, *file.patchChunkUrl, file.dataOffset,
                                         file.dataSize, file.filename));
  }
  EXPECT_EQ(Listing(root_), Listing(oneByOneRoot));
  for (const TopLevelFileSource& file : files) {
    EXPECT_EQ(fs::file_size(root_ + "/" + file.filename), 0u) << file.filename;
  }
  ASSERT_EQ(Urls(queue_), Urls(oneByOne));
  for (const std::string& url : urls) {
    const std::vector<DownloadJob>& got = queue_.jobsByUrl.find(url)->second;
    const std::vector<DownloadJob>& want = oneByOne.jobsByUrl.find(url)->second;
    ASSERT_EQ(got.size(), want.size());
    // Compares position by position, so jobs queued in the order the threads finished would fail
    // here.
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(testing::Message() << url << " #" << i);
      ASSERT_EQ(got[i].size(), 1u);
      EXPECT_EQ(got[i][0].start, want[i][0].start);
      EXPECT_EQ(got[i][0].end, want[i][0].end);
      EXPECT_EQ(got[i][0].dataHash, want[i][0].dataHash);
      EXPECT_EQ(got[i][0].cacheOffset, want[i][0].cacheOffset);
      EXPECT_TRUE(got[i][0].file.valid());
    }
  }
}

// A file that fails: no file is queued and the lowest failing index is named with
// AddTopLevelFile's failure, whichever thread met it. Names and ranges are all checked before
// any file is created.
TEST_F(QueueTopLevelFile, FirstFailingFileOfManyIsReported) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    std::int64_t badOffsetAt;     // the index given an offset below 0, or -1
    std::vector<std::size_t> held;  // files that exist, held open without write sharing
    std::size_t failed;
    const char* method;
  };
  // With files 2 and 4 held, index 2 must be named even if a thread meets file 4 first. In the
  // last case 1 must win over 2, although 2 is tried earlier.
  const std::vector<Case> cases = {
      {"unsafe name", {"bin/a", "bin/b", "../c", "bin/d"}, -1, {}, 2, "AddTopLevelFile"},
      {"bad range", {"bin/a", "bin/b", "bin/c"}, 1, {}, 1, "AddTopLevelFile"},
      {"two held files", {"bin/a", "bin/b", "bin/c", "bin/d", "bin/e"}, -1, {2, 4}, 2,
       "NtCreateFile"},
      // data/z is the first file of its folder and is created before bin/y.
      {"held first of a folder", {"bin/x", "bin/y", "data/z", "bin/w"}, -1, {1, 2}, 1,
       "NtCreateFile"},
  };
  const std::string url = kChunkA;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from an empty root, so files created by the case before do not appear in
    // its listing.
    fs::remove_all(root_);
    fs::create_directories(root_);
    std::vector<NtHandle> holders;
    for (const std::size_t i : c.held) {
      const std::string path = root_ + "/" + c.names[i];
      fs::create_directories(fs::path(path).parent_path());
      std::ofstream(path) << "in use";
      ErrorInfo error;
      // The handle is kept in holders until the end of the round, so the file stays blocked while
      // the queue tries to create it.
      holders.push_back(OpenFileForReading(TestPath(path), &error));
      ASSERT_TRUE(holders.back().valid());
    }
    // Taken after the held files were written, so it shows just what the call itself adds.
    const std::vector<std::string> before = Listing(root_);
    std::vector<TopLevelFileSource> files;
    for (std::size_t i = 0; i < c.names.size(); ++i) {
      files.push_back({c.names[i], 1, &url,
                       static_cast<std::int64_t>(i) == c.badOffsetAt ? -1 : 0, 10});
    }
    DownloadQueue queue;
    UpdateFailure failure;
    LogCapture log;
    std::size_t failed = 99;
    EXPECT_FALSE(queue.AddTopLevelFiles(failure, TestPath(root_), cache_, files, &failed));
    EXPECT_EQ(failed, c.failed);
    EXPECT_EQ(failure.attemptedAction, AddTopLevelFileToDownloadQueue);
    EXPECT_EQ(failure.failedMethod, c.method);
    const std::string logged = log.Text();
    // rfind with position 0 tests whether the text starts with this prefix.
    EXPECT_EQ(logged.rfind("ERROR: AddTopLevelFile() failed, ", 0), 0u) << logged;
    // One line break means one message, even when two files fail.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    // Bad names and ranges are found before anything is created, so the folder must be unchanged.
    // With held files the others may already exist, so then just the held ones are checked for
    // their 6 bytes.
    if (c.held.empty()) {
      EXPECT_EQ(failure.subject.Buffer, nullptr);
      EXPECT_EQ(Listing(root_), before);  // nothing created
    } else {
      EXPECT_EQ(failure.errorCode, static_cast<std::int32_t>(STATUS_SHARING_VIOLATION));
      EXPECT_EQ(PosixOf(failure.subject), root_ + "/" + c.names[c.failed]);
      for (const std::size_t i : c.held) {
        EXPECT_EQ(fs::file_size(root_ + "/" + c.names[i]), 6u) << c.names[i];
      }
    }
    // All or nothing: files that were opened without trouble are not queued either.
    EXPECT_EQ(JobCount(queue), 0u);
  }
}

// Entries queued while the files are being created: the files' chunks keep the place they had
// when the creation started, and every job is queued once.
TEST_F(QueueTopLevelFile, EntriesQueuedWhileFilesAreCreatedComeAfterTheFilesChunks) {
  const std::string earlier = "https://cdn.example/chunks/earlier.bin";
  const std::string between = "https://cdn.example/chunks/between.bin";
  const std::string urls[] = {kChunkA, kChunkB};
  std::vector<TopLevelFileSource> files;
  for (int i = 0; i < 300; ++i) {
    files.push_back({"d" + std::to_string(i % 9) + "/f" + std::to_string(i), 0x100u + i,
                     &urls[i % 2], i * 100, 100});
  }
  const auto entry = [&](const std::string& url, std::int64_t offset) {
    // Archive entries are queued at once and touch no file, so they can be added between the start
    // and the finish.
    queue_.AddVkzArchiveEntry(url, offset, 10, 7, INVALID_HANDLE_VALUE, 0, 100, cache_);
  };
  entry(earlier, 0);

  // Carries the work from the start to the finish call. The jobs for the files belong to the queue
  // once the finish has succeeded.
  TopLevelFileCreation creation;
  std::size_t failed = 99;
  ASSERT_TRUE(queue_.StartTopLevelFiles(failure_, TestPath(root_), files, creation, &failed));
  // A new url, queued before the files are finished, that must still end up behind both of their
  // chunks.
  entry(between, 0);
  // Goes into a chunk the files use as well, so its list must hold this entry and the files' jobs
  // without losing either.
  entry(kChunkB, 50000);
  ASSERT_TRUE(queue_.FinishTopLevelFiles(failure_, cache_, creation, &failed))
      << failure_.errorDetails;

  EXPECT_EQ(Urls(queue_), (std::vector<std::string>{earlier, kChunkA, kChunkB, between}));
  EXPECT_EQ(queue_.jobsByUrl.find(kChunkA)->second.size(), 150u);
  // 150 of the 300 files use chunk B, and the entry added in between makes 151.
  EXPECT_EQ(queue_.jobsByUrl.find(kChunkB)->second.size(), 151u);
  // 300 files and three entries. More would mean that a job was queued twice.
  EXPECT_EQ(JobCount(queue_), 303u);
  for (const TopLevelFileSource& file : files) {
    EXPECT_TRUE(fs::exists(root_ + "/" + file.filename)) << file.filename;
  }
}

TEST(QueueArchiveEntry, EveryEntryIsQueuedNotWrittenInInsertionOrder) {
  struct Entry {
    const char* url;
    std::int64_t offset;
    std::uint32_t size;
    std::int64_t writeOffset;
    std::int64_t directoryOffset;
  };
  // Chunk A's offsets are queued falling, 500, 100, 0, and must stay that way, since sorting is
  // left to the start. The last entry has archive offsets above 4 GiB, which would be cut off in a
  // 32-bit field.
  const std::vector<Entry> entries = {
      {kChunkA, 500, 60, 0, 4000},
      {kChunkB, 0, 100, 60, 4050},
      {kChunkA, 100, 70, 160, 4100},
      {kChunkA, 0, 80, 0x100000000LL, 0x200000000LL},
  };
  // A made-up value that is only stored and compared. Nothing is written through it.
  const HANDLE archive = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x4321));
  DownloadQueue queue;
  ChunkCache cache;
  for (const Entry& e : entries) {
    // The call returns false for an entry that was queued and not written straight away.
    EXPECT_FALSE(queue.AddVkzArchiveEntry(e.url, e.offset, e.size, 0xABCD, archive, e.writeOffset,
                                          e.directoryOffset, cache));
  }
  ASSERT_EQ(Urls(queue), (std::vector<std::string>{kChunkA, kChunkB}));
  std::vector<const Entry*> expectedA;
  std::vector<const Entry*> expectedB;
  // This compares pointers and not text, which works because the entries were filled from the same
  // two arrays.
  for (const Entry& e : entries) (e.url == kChunkA ? expectedA : expectedB).push_back(&e);
  for (const auto& [url, expected] :
       {std::pair{kChunkA, expectedA}, std::pair{kChunkB, expectedB}}) {
    const std::vector<DownloadJob>& jobs = queue.jobsByUrl.find(url)->second;
    ASSERT_EQ(jobs.size(), expected.size()) << url;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << url << " #" << i);
      ASSERT_EQ(jobs[i].size(), 1u);
      const WriteJob& job = jobs[i][0];
      EXPECT_EQ(job.start, expected[i]->offset);
      EXPECT_EQ(job.end, expected[i]->offset + expected[i]->size);
      // An entry owns no file of its own. It carries the archive's handle and the two places in
      // the archive that belong to it.
      EXPECT_FALSE(job.file.valid());
      EXPECT_EQ(job.archiveFile, archive);
      EXPECT_EQ(job.writeOffset, expected[i]->writeOffset);
      EXPECT_EQ(job.directoryOffset, expected[i]->directoryOffset);
      EXPECT_TRUE(job.IsArchiveEntry());
      EXPECT_EQ(job.cacheOffset, -1);
    }
  }
}

TEST(DownloadQueueJobs, NewUrlGetsAnEmptyListAndKnownUrlsKeepTheirs) {
  DownloadQueue queue;
  std::vector<DownloadJob>& first = queue.GetJobsForUrl(kChunkA);
  EXPECT_TRUE(first.empty());
  // Adds a job through the returned reference, which shows that it refers to the stored list and
  // not to a copy.
  first.emplace_back();
  queue.GetJobsForUrl(kChunkB);
  // Looks the list up again after another url was added. A size of 1 means that asking for a known
  // url neither resets its list nor adds a second one.
  EXPECT_EQ(queue.GetJobsForUrl(kChunkA).size(), 1u);
  EXPECT_EQ(Urls(queue), (std::vector<std::string>{kChunkA, kChunkB}));
}

}  // namespace
