// Case-insensitive lookups answered from folder indexes: changes made by other processes, other
// threads and plain POSIX calls are seen by the next lookup; folders replaced at their path,
// queue overflows, the folder bound, forks and missing watches keep the answers right.
#include "platform/win32/name_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/file_object.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace testing_hooks = platform::name_index_testing;

class TempDir : public test_support::TempDir {
 public:
  TempDir() : test_support::TempDir("name_index_test") {}
  std::string operator/(const std::string& relative) const { return path() + "/" + relative; }
};

// What a case-insensitive lookup of `posix` finds: the path as on disk, or "" when nothing.
std::string Found(const std::string& posix) {
  platform::NtPathParts parts;
  for (std::size_t start = 1; start < posix.size();) {
    std::size_t end = posix.find('/', start);
    if (end == std::string::npos) end = posix.size();
    parts.components.push_back(posix.substr(start, end - start));
    start = end + 1;
  }
  platform::ResolvedPath resolved;
  NTSTATUS status = platform::ResolveNtPath(parts, true, &resolved);
  return NT_SUCCESS(status) && resolved.exists ? resolved.posix : "";
}

void Touch(const std::string& path) {
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  close(fd);
}

// Runs `change` in a child process that touches nothing of the layer; true when it succeeded.
bool InAnotherProcess(const std::function<bool()>& change) {
  pid_t pid = fork();
  if (pid == 0) _exit(change() ? 0 : 1);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// The watches the inotify instance holds, from its fdinfo.
int WatchesHeld() {
  int fd = testing_hooks::InstanceDescriptor();
  if (fd < 0) return 0;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  int watches = 0;
  for (std::string line; std::getline(info, line);)
    if (line.rfind("inotify wd:", 0) == 0) ++watches;
  return watches;
}

class NameIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing_hooks::Reset();
    before_ = testing_hooks::GetCounters();
  }
  void TearDown() override { testing_hooks::Reset(); }

  std::uint64_t IndexReads() const {
    return testing_hooks::GetCounters().indexReads - before_.indexReads;
  }
  std::uint64_t PlainReads() const {
    return testing_hooks::GetCounters().plainReads - before_.plainReads;
  }

  testing_hooks::Counters before_;
};

// Each change is made by another process right after this process looked in the folder, so the
// folder changes within the same timestamp tick as the index's last look.
TEST_F(NameIndexTest, ChangesByAnotherProcessAreSeenByTheNextLookup) {
  TempDir dir, outside;
  struct Step {
    const char* what;
    std::function<void(const std::string& r)> prepare;  // in this process, before the lookup
    std::function<bool(const std::string& r)> change;   // in another process
    std::string ask;                                    // {r} replaced by the round
    std::string expect;                                 // "" when nothing is found
  };
  auto at = [&](const std::string& name) { return dir / name; };
  const std::vector<Step> steps = {
      {"new file", nullptr,
       [&](const std::string& r) { return close(creat(at("Made" + r).c_str(), 0644)) == 0; },
       "MADE{r}", "Made{r}"},
      {"new folder", nullptr,
       [&](const std::string& r) { return mkdir(at("Dir" + r).c_str(), 0755) == 0; }, "dir{r}",
       "Dir{r}"},
      {"moved in from another folder", [&](const std::string& r) { Touch(outside / ("In" + r)); },
       [&](const std::string& r) {
         return rename((outside / ("In" + r)).c_str(), at("Moved" + r).c_str()) == 0;
       },
       "moved{r}", "Moved{r}"},
      {"renamed within", [&](const std::string& r) { Touch(at("Before" + r)); },
       [&](const std::string& r) {
         return rename(at("Before" + r).c_str(), at("After" + r).c_str()) == 0;
       },
       "after{r}", "After{r}"},
      {"renamed away", [&](const std::string& r) { Touch(at("Away" + r)); },
       [&](const std::string& r) {
         return rename(at("Away" + r).c_str(), (outside / ("Away" + r)).c_str()) == 0;
       },
       "away{r}", ""},
      {"hard link", [&](const std::string& r) { Touch(at("Source" + r)); },
       [&](const std::string& r) {
         return link(at("Source" + r).c_str(), at("Linked" + r).c_str()) == 0;
       },
       "LINKED{r}", "Linked{r}"},
      {"symbolic link", nullptr,
       [&](const std::string& r) { return symlink("Made", at("Sym" + r).c_str()) == 0; }, "sym{r}",
       "Sym{r}"},
      {"one of two variants removed",
       [&](const std::string& r) {
         Touch(at("Pair" + r));
         Touch(at("PAIR" + r));
       },
       [&](const std::string& r) { return unlink(at("PAIR" + r).c_str()) == 0; }, "pair{r}",
       "Pair{r}"},
      {"removed and made again in another case",
       [&](const std::string& r) { Touch(at("Cycle" + r)); },
       [&](const std::string& r) {
         return unlink(at("Cycle" + r).c_str()) == 0 &&
                close(creat(at("CYCLE" + r).c_str(), 0644)) == 0;
       },
       "cycle{r}", "CYCLE{r}"},
      {"a lower variant added beside one", [&](const std::string& r) { Touch(at("low" + r)); },
       [&](const std::string& r) { return close(creat(at("LOW" + r).c_str(), 0644)) == 0; },
       "Low{r}", "LOW{r}"},
  };
  Touch(dir / "Made");
  auto fill = [](std::string text, const std::string& r) {
    if (std::size_t mark = text.find("{r}"); mark != std::string::npos) text.replace(mark, 3, r);
    return text;
  };
  for (int round = 0; round < 40; ++round) {
    const std::string r = std::to_string(round);
    for (const Step& step : steps) {
      SCOPED_TRACE(std::string(step.what) + ", round " + r);
      if (step.prepare) step.prepare(r);
      Found(dir / fill(step.ask, r));  // the index is current here ...
      ASSERT_TRUE(InAnotherProcess([&] { return step.change(r); }));
      // ... and the change came after it.
      std::string expect = step.expect.empty() ? "" : dir / fill(step.expect, r);
      EXPECT_EQ(Found(dir / fill(step.ask, r)), expect);
    }
  }
  EXPECT_EQ(IndexReads(), 1u);  // one read of the folder, every answer after it from the index
  EXPECT_EQ(PlainReads(), 0u);
}

TEST_F(NameIndexTest, ChangesByThisProcessAndItsThreads) {
  TempDir dir;
  ASSERT_EQ(Found(dir / "nothing"), "");
  // Several variants made after the index was built: the lowest in byte order wins, an exact
  // match first.
  Touch(dir / "ab");
  Touch(dir / "Ab");
  Touch(dir / "AB");
  EXPECT_EQ(Found(dir / "aB"), dir / "AB");
  EXPECT_EQ(Found(dir / "Ab"), dir / "Ab");
  ASSERT_EQ(unlink((dir / "AB").c_str()), 0);
  EXPECT_EQ(Found(dir / "aB"), dir / "Ab");
  ASSERT_EQ(rename((dir / "Ab").c_str(), (dir / "xY").c_str()), 0);
  EXPECT_EQ(Found(dir / "aB"), dir / "ab");
  EXPECT_EQ(Found(dir / "XY"), dir / "xY");

  // Threads making files and looking them up under another spelling, each seeing the others'
  // events drained by whoever looked first.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        std::string name = "T" + std::to_string(t) + "_" + std::to_string(i);
        int fd = open((dir / name).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
        if (Found(dir / ("t" + name.substr(1))) != dir / name) ++wrong;
        if (Found(dir / ("t" + name.substr(1) + "x")) != "") ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(IndexReads(), 1u);
}

// The path names another folder than the one indexed: the answer is the new folder's.
TEST_F(NameIndexTest, FolderReplacedAtItsPath) {
  TempDir dir;
  const std::string path = dir / "Game";
  const std::string moved = dir / "Moved";
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  Touch(path + "/Old");
  EXPECT_EQ(Found(path + "/old"), path + "/Old");

  // Renamed away, a new folder in its place.
  ASSERT_EQ(rename(path.c_str(), moved.c_str()), 0);
  ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
  EXPECT_EQ(Found(path + "/old"), "");
  Touch(path + "/New");
  EXPECT_EQ(Found(path + "/NEW"), path + "/New");
  // The moved folder's index still follows it.
  Touch(moved + "/Later");
  EXPECT_EQ(Found(moved + "/later"), moved + "/Later");
  EXPECT_EQ(Found(moved + "/new"), "");

  // Removed and made again, many times (the file system may hand out the same inode again).
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::string name = "File" + std::to_string(round);
    EXPECT_EQ(Found(path + "/file" + std::to_string(round)), "");
    fs::remove_all(path);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    Touch(path + "/" + name);
    EXPECT_EQ(Found(path + "/FILE" + std::to_string(round)), path + "/" + name);
  }
}

// Without a watch every lookup reads the folder: slower, still right.
TEST_F(NameIndexTest, WithoutWatchesFoldersAreReadEachTime) {
  struct Case {
    const char* what;
    std::function<void()> limit;
  };
  const std::vector<Case> cases = {
      {"no inotify instance", [] { testing_hooks::SetInstanceFails(true); }},
      {"no watch left", [] { testing_hooks::SetWatchLimit(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing_hooks::Reset();
    before_ = testing_hooks::GetCounters();
    c.limit();
    TempDir dir;
    EXPECT_EQ(Found(dir / "x"), "");
    for (int i = 0; i < 20; ++i) {
      std::string name = "Name" + std::to_string(i);
      Touch(dir / name);
      EXPECT_EQ(Found(dir / ("NAME" + std::to_string(i))), dir / name);
      ASSERT_EQ(unlink((dir / name).c_str()), 0);
      Touch(dir / ("nAME" + std::to_string(i)));
      EXPECT_EQ(Found(dir / ("NAME" + std::to_string(i))), dir / ("nAME" + std::to_string(i)));
    }
    EXPECT_EQ(IndexReads(), 0u);
    EXPECT_EQ(PlainReads(), 41u);
    EXPECT_EQ(testing_hooks::IndexedFolders(), 0u);
  }

  // One watch: the first folder is indexed, the second read in full.
  testing_hooks::Reset();
  before_ = testing_hooks::GetCounters();
  testing_hooks::SetWatchLimit(1);
  TempDir first, second;
  for (int i = 0; i < 3; ++i) {
    for (const TempDir* dir : {&first, &second}) {
      Touch(*dir / ("F" + std::to_string(i)));
      EXPECT_EQ(Found(*dir / ("f" + std::to_string(i))), *dir / ("F" + std::to_string(i)));
    }
  }
  EXPECT_EQ(IndexReads(), 1u);
  EXPECT_EQ(PlainReads(), 3u);
}

// Events lost to a full queue: every index is dropped and built again.
TEST_F(NameIndexTest, QueueOverflowDropsTheIndexes) {
  std::ifstream limitFile("/proc/sys/fs/inotify/max_queued_events");
  long limit = 0;
  if (!(limitFile >> limit) || limit <= 0 || limit > 200000)
    GTEST_SKIP() << "queue limit " << limit;
  TempDir dir, other;
  EXPECT_EQ(Found(dir / "late"), "");
  EXPECT_EQ(Found(other / "late"), "");
  for (long i = 0; i <= limit; ++i) Touch(dir / ("fill" + std::to_string(i)));
  Touch(dir / "Late");  // its event is lost
  Touch(other / "LATE");
  EXPECT_EQ(Found(dir / "LATE"), dir / "Late");
  EXPECT_EQ(Found(other / "late"), other / "LATE");
  EXPECT_EQ(testing_hooks::GetCounters().overflows - before_.overflows, 1u);
  EXPECT_EQ(IndexReads(), 4u);
  EXPECT_EQ(WatchesHeld(), 2);
}

// Past the bound the least recently used folder goes with its watch; lookups stay right.
TEST_F(NameIndexTest, FolderBoundEvictsWithTheWatch) {
  testing_hooks::SetFolderLimit(4);
  std::vector<std::unique_ptr<TempDir>> dirs;
  for (int i = 0; i < 10; ++i) dirs.push_back(std::make_unique<TempDir>());
  for (int round = 0; round < 3; ++round) {
    for (std::size_t i = 0; i < dirs.size(); ++i) {
      SCOPED_TRACE(std::to_string(round) + "/" + std::to_string(i));
      const TempDir& dir = *dirs[i];
      std::string name = "Round" + std::to_string(round);
      EXPECT_EQ(Found(dir / ("round" + std::to_string(round))), "");
      Touch(dir / name);
      EXPECT_EQ(Found(dir / ("ROUND" + std::to_string(round))), dir / name);
      EXPECT_LE(testing_hooks::IndexedFolders(), 4u);
      EXPECT_LE(WatchesHeld(), 4);
    }
  }
  EXPECT_EQ(testing_hooks::IndexedFolders(), 4u);
  EXPECT_EQ(WatchesHeld(), 4);
  // The most recently used folders are still indexed: no new read for them.
  std::uint64_t reads = IndexReads();
  Touch(*dirs[9] / "Again");
  EXPECT_EQ(Found(*dirs[9] / "again"), *dirs[9] / "Again");
  EXPECT_EQ(IndexReads(), reads);
}

// A forked child has indexes of its own: it neither reads the parent's events nor removes its
// watches.
TEST_F(NameIndexTest, ForkedChildKeepsToItsOwnIndexes) {
  TempDir dir, others;
  EXPECT_EQ(Found(dir / "seen"), "");
  Touch(dir / "Seen");  // queued for the parent, not yet applied
  testing_hooks::SetFolderLimit(1);
  pid_t pid = fork();
  if (pid == 0) {
    bool ok = Found(dir / "SEEN") == dir / "Seen";
    for (int i = 0; i < 3; ++i) {  // evicts the child's indexes
      std::string folder = others / std::to_string(i);
      ok = ok && mkdir(folder.c_str(), 0755) == 0 && Found(folder + "/x").empty();
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Found(dir / "SEEN"), dir / "Seen");
  Touch(dir / "After");
  EXPECT_EQ(Found(dir / "after"), dir / "After");
  EXPECT_EQ(IndexReads(), 1u);
  EXPECT_EQ(WatchesHeld(), 1);
}

// Creating many files through the NT calls reads the folder once, and so does opening each
// again under another spelling.
TEST_F(NameIndexTest, CreatingManyFilesReadsTheFolderOnce) {
  TempDir dir;
  auto open = [&](const std::string& name, ULONG disposition) {
    std::u16string text = u"\\??\\" + platform::PosixToDosPath(dir / name);
    UNICODE_STRING nt{static_cast<USHORT>(text.size() * 2), static_cast<USHORT>(text.size() * 2),
                      text.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &nt, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = INVALID_HANDLE_VALUE;
    NTSTATUS status = NtCreateFile(&handle, SYNCHRONIZE | FILE_WRITE_DATA, &attributes, &io,
                                   nullptr, FILE_ATTRIBUTE_NORMAL, 0, disposition,
                                   FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (NT_SUCCESS(status)) NtClose(handle);
    return status;
  };
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(open("Data" + std::to_string(i) + ".Bin", FILE_CREATE), STATUS_SUCCESS) << i;
  for (int i = 0; i < 2000; ++i)
    ASSERT_EQ(open("DATA" + std::to_string(i) + ".bin", FILE_OPEN), STATUS_SUCCESS) << i;
  EXPECT_EQ(IndexReads(), 1u);
  EXPECT_EQ(PlainReads(), 0u);
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(dir.path())) entries += entry.exists();
  EXPECT_EQ(entries, 2000u);
}

}  // namespace
