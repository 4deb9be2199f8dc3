#include "patcher/visit_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/nt_test_path.h"
#include "tests/support/posix_tree.h"
#include "tests/support/test_support.h"

namespace {

using test_support::RemoveTreeAt;
using test_support::TestPath;

// What a walk saw, as paths below the walked folder ("a/b" for files, "a/" for folders).
struct Recorder {
  std::string root;                 // POSIX form of the walked folder, with its trailing "/"
  std::vector<std::string> events;  // "f:" or "d:" + path, in call order
  std::map<std::string, std::uint64_t> sizes;
  int files = 0;
  int stopAtFile = 0;           // the file visitor returns false on this file (1-based)
  std::string stopAtDirectory;  // the directory visitor returns false for this folder
  bool directoryWithoutSeparator = false;

  std::string Relative(const UNICODE_STRING& path) const {
    const std::string posix = test_support::PosixOf(path);
    EXPECT_EQ(posix.rfind(root, 0), 0u) << posix;
    return posix.substr(root.size());
  }
};

bool RecordFile(const UNICODE_STRING& path, std::uint64_t size, ErrorInfo*, Recorder* recorder) {
  const std::string name = recorder->Relative(path);
  recorder->events.push_back("f:" + name);
  recorder->sizes[name] = size;
  return ++recorder->files != recorder->stopAtFile;
}

bool RecordDirectory(const UNICODE_STRING& path, ErrorInfo*, Recorder* recorder) {
  const std::size_t units = path.Length / 2;
  if (units == 0 || path.Buffer[units - 1] != u'\\') recorder->directoryWithoutSeparator = true;
  const std::string name = recorder->Relative(path);
  recorder->events.push_back("d:" + name);
  return name != recorder->stopAtDirectory;
}

bool Walk(const UNICODE_STRING& directory, Recorder* recorder, ErrorInfo* error) {
  return VisitDirectory<RecordFile, RecordDirectory>(directory, error, recorder);
}

class VisitDirectoryTest : public testing::Test {
 protected:
  void Add(const std::string& relative, std::size_t size) {
    const std::filesystem::path file = dir_.path() + "/" + relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << std::string(size, 'x');
  }
  void AddFolder(const std::string& relative) {
    std::filesystem::create_directories(dir_.path() + "/" + relative);
  }
  Recorder MakeRecorder() const {
    Recorder recorder;
    recorder.root = dir_.path() + "/";
    return recorder;
  }
  const std::string& root() const { return dir_.path(); }

 private:
  test_support::TempDir dir_{"orvix-walk"};
};

TEST_F(VisitDirectoryTest, VisitsEveryFileOnceWithItsSize) {
  std::map<std::string, std::uint64_t> expected = {
      {"empty", 0}, {"one", 1}, {"a/page", 4097}, {"a/b/big", 70000}, {"a/b/c/d/leaf", 3},
  };
  // Enough names that one folder takes several 4096-byte listings.
  for (int i = 0; i < 300; ++i) expected["many/file-with-a-longer-name-" + std::to_string(i)] = i;
  for (const auto& [name, size] : expected) Add(name, size);
  AddFolder("a/hollow");

  Recorder recorder = MakeRecorder();
  ErrorInfo error;
  EXPECT_TRUE(Walk(TestPath(root()), &recorder, &error));
  EXPECT_EQ(error.method, nullptr);
  EXPECT_EQ(recorder.sizes, expected);
  EXPECT_EQ(recorder.files, static_cast<int>(expected.size()));  // none twice

  std::multiset<std::string> folders;
  for (const std::string& event : recorder.events) {
    if (event.rfind("d:", 0) == 0) folders.insert(event.substr(2));
  }
  EXPECT_EQ(folders,
            (std::multiset<std::string>{"a/", "a/b/", "a/b/c/", "a/b/c/d/", "a/hollow/", "many/"}));
  EXPECT_FALSE(recorder.directoryWithoutSeparator);
}

TEST_F(VisitDirectoryTest, DirectoryVisitorComesAfterItsWholeSubtree) {
  Add("a/1", 1);
  Add("a/b/2", 2);
  Add("a/b/c/3", 3);
  Add("a/d/4", 4);
  Add("e/5", 5);
  Add("6", 6);

  Recorder recorder = MakeRecorder();
  ErrorInfo error;
  ASSERT_TRUE(Walk(TestPath(root()), &recorder, &error));
  const std::vector<std::string>& events = recorder.events;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].rfind("d:", 0) != 0) continue;
    const std::string folder = events[i].substr(2);
    // Everything below the folder was seen before it and nothing after it; its subtree's events
    // are contiguous.
    std::size_t first = events.size();
    for (std::size_t j = 0; j < events.size(); ++j) {
      const std::string path = events[j].substr(2);
      if (j == i || path.rfind(folder, 0) != 0) continue;
      EXPECT_LT(j, i) << events[j] << " after " << folder;
      first = std::min(first, j);
    }
    for (std::size_t j = first; j < i; ++j) {
      EXPECT_EQ(events[j].substr(2).rfind(folder, 0), 0u) << events[j] << " inside " << folder;
    }
  }
  EXPECT_EQ(events.size(), 6u + 5u);
}

TEST_F(VisitDirectoryTest, StopsWhenAVisitorReturnsFalse) {
  for (int i = 0; i < 5; ++i) Add("top-" + std::to_string(i), 1);
  for (int i = 0; i < 5; ++i) Add("sub/inner-" + std::to_string(i), 1);
  Add("sub/deeper/x", 1);

  struct Case {
    int stopAtFile;
    std::string stopAtDirectory;
    int expectedFiles;  // -1: depends on the listing order, checked by the last event
  };
  const std::vector<Case> cases = {
      {1, "", 1}, {4, "", 4}, {8, "", 8}, {11, "", 11}, {0, "sub/deeper/", -1}, {0, "sub/", -1}};
  for (const Case& c : cases) {
    Recorder recorder = MakeRecorder();
    recorder.stopAtFile = c.stopAtFile;
    recorder.stopAtDirectory = c.stopAtDirectory;
    ErrorInfo error;
    EXPECT_FALSE(Walk(TestPath(root()), &recorder, &error)) << c.stopAtFile << c.stopAtDirectory;
    EXPECT_EQ(error.method, nullptr);  // a visitor's stop is not an error of the walk
    ASSERT_FALSE(recorder.events.empty());
    if (c.expectedFiles >= 0) {
      EXPECT_EQ(recorder.files, c.expectedFiles);
      EXPECT_EQ(recorder.events.back().rfind("f:", 0), 0u);
    } else {
      EXPECT_EQ(recorder.events.back(), "d:" + c.stopAtDirectory);
    }
  }
}

TEST_F(VisitDirectoryTest, DeepTreeOutgrowsThePathBufferSeveralTimes) {
  // Each level adds 61 characters, the buffer grows by the need plus 200 bytes.
  std::string folder;
  std::map<std::string, std::uint64_t> expected;
  for (int level = 0; level < 14; ++level) {
    folder += std::string(60, static_cast<char>('a' + level)) + "/";
    expected[folder + "f" + std::to_string(level)] = level;
  }
  for (const auto& [name, size] : expected) Add(name, size);

  const TestPath rootPath(root());
  const std::u16string root16(rootPath.nt().Buffer, rootPath.nt().Length / 2);
  // Without a trailing separator (the walk copies), and with one in a caller's buffer that has
  // room to spare (the walk must not write into it).
  {
    Recorder recorder = MakeRecorder();
    ErrorInfo error;
    EXPECT_TRUE(Walk(TestPath(root()), &recorder, &error));
    EXPECT_EQ(recorder.sizes, expected);
  }
  {
    std::u16string buffer = root16 + u"\\" + std::u16string(500, u'#');
    const std::u16string before = buffer;
    UNICODE_STRING directory{static_cast<USHORT>((root16.size() + 1) * 2),
                             static_cast<USHORT>(buffer.size() * 2), buffer.data()};
    Recorder recorder = MakeRecorder();
    ErrorInfo error;
    EXPECT_TRUE(Walk(directory, &recorder, &error));
    EXPECT_EQ(recorder.sizes, expected);
    EXPECT_EQ(buffer, before);
  }
}

TEST_F(VisitDirectoryTest, TopFolderThatCannotBeOpenedIsEmpty) {
  Add("plain-file", 4);
  for (const std::string& top :
       {root() + "/missing", root() + "/missing/below", root() + "/plain-file"}) {
    Recorder recorder = MakeRecorder();
    ErrorInfo error;
    EXPECT_TRUE(Walk(TestPath(top), &recorder, &error)) << top;
    EXPECT_TRUE(recorder.events.empty()) << top;
    EXPECT_EQ(error.method, nullptr) << top;
  }
}

TEST_F(VisitDirectoryTest, NestedFolderThatCannotBeOpenedFailsTheWalk) {
  // A chain of folders whose last one lies beyond PATH_MAX: listed by its parent, never opened.
  AddFolder("chain");
  ASSERT_TRUE(test_support::MakeFolderChainBeyondPathMax(root() + "/chain", 'c'));

  Recorder recorder = MakeRecorder();
  ErrorInfo error;
  const bool walked = Walk(TestPath(root()), &recorder, &error);
  const int rootFd = open(root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  RemoveTreeAt(rootFd, "chain");
  close(rootFd);

  EXPECT_FALSE(walked);
  EXPECT_STREQ(error.method, "NtOpenFile");
  EXPECT_LT(error.code, 0);
  // The folders that hold the chain are not reported as visited.
  for (const std::string& event : recorder.events) EXPECT_NE(event.rfind("d:", 0), 0u) << event;
}

}  // namespace
