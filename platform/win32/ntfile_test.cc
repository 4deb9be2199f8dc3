/*
 * Runs the NT and Win32 file calls against real files and checks the outcome from outside through
 * POSIX and standard library calls. Small wrappers build the NT records and turn POSIX paths into
 * NT names, so the tests can state a case as a path, access, sharing mode and expected status.
 * Many tests are tables whose rows run in order on one folder, so an earlier row can set the stage
 * for a later one. Sharing rules are checked a second time against another process, which a helper
 * starts and holds open through pipes.
 */
#include "platform/win32/ntfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/file_object.h"
#include "platform/win32/heap.h"
#include "platform/win32/text.h"

// posix_spawn takes the environment explicitly; passing this one gives the child the same
// environment as the test.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The sharing mode for opens where a refusal must come from something other than this handle's
// sharing.
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Leaves out deletion: while such a handle is open, an open that asks for DELETE conflicts with
// it.
constexpr ULONG kShareRW = FILE_SHARE_READ | FILE_SHARE_WRITE;
// The default options of the wrappers below. It says nothing about file or folder, so that choice
// stays open unless a test adds it.
constexpr ULONG kSync = FILE_SYNCHRONOUS_IO_NONALERT;

// A fresh folder that is deleted with its content at the end of the scope. Tests declare it first,
// so it is destroyed last, after the handles declared below it have closed.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ntfile_test.XXXXXX";
    // mkdtemp replaces the X's in `pattern` itself, which is why the pattern is a writable array
    // and not a literal.
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    // The overload with an error code does not report failures by exception, which would end the
    // program if it left a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  // Plain joining with a slash: `dir / "folder/x"` gives the path of x below folder. The argument
  // must not start with a slash of its own.
  std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::u16string NtName(const std::string& posix) {
  return u"\\??\\" + platform::PosixToDosPath(posix);
}

// The initial values describe a failure, so a call that leaves the handle unset cannot be mistaken
// for a success.
struct Opened {
  NTSTATUS status = STATUS_UNSUCCESSFUL;
  HANDLE handle = INVALID_HANDLE_VALUE;
  ULONG_PTR information = 0;
};

// Takes the name by value because UNICODE_STRING wants a writable buffer. The string lives until
// the end of the call, which is as long as `text` points into it.
Opened CreateNt(std::u16string name, ACCESS_MASK access, ULONG share, ULONG disposition,
                ULONG options = kSync, ULONG objectFlags = OBJ_CASE_INSENSITIVE,
                ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  // Both lengths count bytes, two for each UTF-16 unit: a name of 10 units gives 20. No terminator
  // is included.
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES oa;
  InitializeObjectAttributes(&oa, &text, objectFlags, nullptr, nullptr);
  // Zeroed, so that `information` reads 0 if the call returns before it fills the block.
  IO_STATUS_BLOCK io{};
  Opened result;
  result.status = NtCreateFile(&result.handle, access, &oa, &io, nullptr, attributes, share,
                               disposition, options, nullptr, 0);
  result.information = io.Information;
  return result;
}

// The same as CreateNt for an ordinary path; tests with malformed NT names call CreateNt directly.
Opened Create(const std::string& posix, ACCESS_MASK access, ULONG share, ULONG disposition,
              ULONG options = kSync, ULONG objectFlags = OBJ_CASE_INSENSITIVE,
              ULONG attributes = FILE_ATTRIBUTE_NORMAL) {
  return CreateNt(NtName(posix), access, share, disposition, options, objectFlags, attributes);
}

// FILE_OPEN does not create anything, so a missing name shows up as an error and not as a new
// file.
Opened Open(const std::string& posix, ACCESS_MASK access, ULONG share, ULONG options = kSync) {
  return Create(posix, access, share, FILE_OPEN, options);
}

// Closes the handle at the end of the scope.
class Scoped {
 public:
  explicit Scoped(HANDLE handle) : handle_(handle) {}
  // A failed open leaves nothing to close, so its handle value is replaced by the invalid one.
  // This lets tests wrap the result before they check its status.
  explicit Scoped(const Opened& opened)
      : handle_(NT_SUCCESS(opened.status) ? opened.handle : INVALID_HANDLE_VALUE) {}
  ~Scoped() { Close(); }
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
  HANDLE get() const { return handle_; }
  // Can be called early and again from the destructor: the second call finds the invalid value and
  // does nothing.
  void Close() {
    if (handle_ != INVALID_HANDLE_VALUE) NtClose(handle_);
    handle_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE handle_;
};

void WriteText(const std::string& path, const std::string& text) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // content is in the file when the function returns.
  std::ofstream(path, std::ios::binary) << text;
}

// Reads through an ordinary open, which pays no attention to the sharing reservations. Tests can
// therefore look at content while a handle denies sharing.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so the question is whether the name itself is there, even if it
  // is a link to nothing.
  return lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  stat(path.c_str(), &st);
  // Drops the file type bits and keeps the permission bits, so the result compares directly with
  // values such as 0644.
  return st.st_mode & 07777;
}

// A null `offset` is passed on as a null byte offset, which means the handle's current position.
// `count` receives the transferred bytes from the status block, also after a failure.
NTSTATUS Read(HANDLE handle, void* buffer, ULONG length, LONGLONG* offset,
              ULONG_PTR* count = nullptr) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  if (offset) at.QuadPart = *offset;
  NTSTATUS status = NtReadFile(handle, nullptr, nullptr, nullptr, &io, buffer, length,
                               offset ? &at : nullptr, nullptr);
  if (count) *count = io.Information;
  return status;
}

// Without an offset the data goes to the current position, so successive calls write one after the
// other.
NTSTATUS Write(HANDLE handle, const std::string& data, LONGLONG* offset = nullptr) {
  IO_STATUS_BLOCK io{};
  LARGE_INTEGER at;
  if (offset) at.QuadPart = *offset;
  return NtWriteFile(handle, nullptr, nullptr, nullptr, &io, data.data(),
                     static_cast<ULONG>(data.size()), offset ? &at : nullptr, nullptr);
}

template <class T>
NTSTATUS SetInfo(HANDLE handle, const T& record, FILE_INFORMATION_CLASS cls) {
  IO_STATUS_BLOCK io{};
  // The call takes a pointer to non-const data, so it gets a copy and the caller's record stays
  // const.
  T copy = record;
  return NtSetInformationFile(handle, &io, &copy, sizeof(copy), cls);
}

// True marks the file for deletion, and false takes the mark back.
NTSTATUS SetDisposition(HANDLE handle, bool remove) {
  FILE_DISPOSITION_INFORMATION info{static_cast<BOOLEAN>(remove)};
  return SetInfo(handle, info, FileDispositionInformation);
}

NTSTATUS SetAttributes(HANDLE handle, ULONG attributes) {
  // The times stay zero, which means unchanged, so only the attributes are set.
  FILE_BASIC_INFORMATION info{};
  info.FileAttributes = attributes;
  return SetInfo(handle, info, FileBasicInformation);
}

NTSTATUS SetEnd(HANDLE handle, LONGLONG size) {
  FILE_END_OF_FILE_INFORMATION info{};
  info.EndOfFile.QuadPart = size;
  return SetInfo(handle, info, FileEndOfFileInformation);
}

// Returns a value, so it has to use EXPECT: the ASSERT macros return without one and fit only void
// functions. After a failure the caller gets the zeroed record.
FILE_STANDARD_INFORMATION Standard(HANDLE handle) {
  FILE_STANDARD_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(handle, &io, &info, sizeof(info), FileStandardInformation),
            STATUS_SUCCESS);
  return info;
}

// Asks the file object for its position. The offset of the descriptor would not help, since reads
// and writes do not move it.
LONGLONG Position(HANDLE handle) {
  FILE_POSITION_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtQueryInformationFile(handle, &io, &info, sizeof(info), FilePositionInformation),
            STATUS_SUCCESS);
  return info.CurrentByteOffset.QuadPart;
}

NTSTATUS Rename(HANDLE handle, const std::u16string& target, bool replace) {
  // The name starts at offset 20, inside the 24 bytes of the fixed record, so record size plus
  // name bytes is enough. A name of 10 units ends at 40 in a buffer of 44.
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFORMATION) + target.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(buffer.data());
  info->ReplaceIfExists = replace;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(info->FileName, target.data(), target.size() * 2);
  IO_STATUS_BLOCK io{};
  // The length passed is the whole buffer, 24 being the record size that ntfile.h asserts.
  return NtSetInformationFile(handle, &io, info, static_cast<ULONG>(target.size() * 2 + 24),
                              FileRenameInformation);
}

// Statuses are signed, so failures would print as large negative decimals. Comparing the
// hexadecimal text makes a mismatch readable in the test output.
std::string Hex(NTSTATUS status) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
  return text;
}

// ---------------------------------------------------------------------------------------------
// A second process that opens a file (see share_probe_main.cc).

class Probe {
 public:
  // Starts the probe with its standard input and output on two pipes, then waits for the one line
  // in which it reports the status of its open. Once the constructor returns, that open has
  // therefore happened or failed.
  Probe(const std::string& path, ACCESS_MASK access, ULONG share, bool hold) {
    int in[2], out[2];
    // O_CLOEXEC keeps the original pipe ends out of the child; only the copies on 0 and 1 survive.
    // Otherwise the probe would hold the writing end of its own input and never see it end.
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    char accessText[16], shareText[16];
    // Access and sharing travel as hexadecimal text without a prefix: FILE_READ_DATA |
    // FILE_WRITE_DATA is "3".
    std::snprintf(accessText, sizeof(accessText), "%x", static_cast<unsigned>(access));
    std::snprintf(shareText, sizeof(shareText), "%x", static_cast<unsigned>(share));
    std::string program = ORVIX_SHARE_PROBE;
    std::vector<char*> argv = {
        program.data(), const_cast<char*>(path.c_str()),           accessText,
        shareText,      const_cast<char*>(hold ? "hold" : "once"), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent gives up the child's ends. If it kept out[1], the read below would not see the
    // end of the stream when the probe dies without a report.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    // Read byte by byte up to the line feed, or to the end of the stream if the probe ends first.
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    close(out[0]);
    // Failure statuses have the top bit set, so the text is read as an unsigned number before it
    // becomes the signed NTSTATUS.
    status_ = static_cast<NTSTATUS>(std::strtoul(line.c_str(), nullptr, 16));
    // strtoul turns an empty text into 0, which is STATUS_SUCCESS. A probe that never reported
    // must not count as a successful open.
    if (line.empty()) status_ = STATUS_UNSUCCESSFUL;
  }
  ~Probe() { Release(); }
  NTSTATUS status() const { return status_; }
  // Lets the probe close its handle and waits until it has ended.
  void Release() {
    // Closing the pipe gives the probe the end of its input, the signal to let go. The wait after
    // it makes sure that the probe's descriptors are gone before the test goes on.
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    // Reset so that the destructor, after an explicit Release, neither closes nor waits a second
    // time.
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  NTSTATUS status_ = STATUS_UNSUCCESSFUL;
};

// ---------------------------------------------------------------------------------------------
// Paths

TEST(NtPathTest, ParsesAndRejects) {
  // `components` and `trailing` are compared for successful rows only; failing rows just leave
  // them empty and false.
  struct Case {
    std::u16string path;
    NTSTATUS status;
    std::vector<std::string> components;
    bool trailing;
  };
  // The root "Z:\" ends in a separator but gives no component and no trailing separator. Non-ASCII
  // text becomes UTF-8, so U+00E9 is the two bytes C3 A9. The unit DCFF stands for the single byte
  // FF, while D800 has no byte form and is refused. Dot components and doubled separators are
  // errors and are not normalised away.
  const std::vector<Case> cases = {
      {u"\\??\\Z:\\a\\b", STATUS_SUCCESS, {"a", "b"}, false},
      {u"\\??\\z:\\a\\b\\", STATUS_SUCCESS, {"a", "b"}, true},
      {u"\\??\\Z:\\", STATUS_SUCCESS, {}, false},
      {u"\\??\\Z:\\caf\u00e9", STATUS_SUCCESS, {"caf\xc3\xa9"}, false},
      {u"\\??\\Z:\\\xDCFF", STATUS_SUCCESS, {"\xff"}, false},  // a byte that is not UTF-8
      {u"\\??\\D:\\a", STATUS_OBJECT_PATH_NOT_FOUND, {}, false},
      {u"Z:\\a", STATUS_OBJECT_PATH_SYNTAX_BAD, {}, false},
      {u"\\a\\b", STATUS_OBJECT_PATH_SYNTAX_BAD, {}, false},
      {u"\\??\\Z:a", STATUS_OBJECT_PATH_SYNTAX_BAD, {}, false},
      {u"\\??\\Z:", STATUS_OBJECT_PATH_SYNTAX_BAD, {}, false},
      {u"", STATUS_OBJECT_PATH_SYNTAX_BAD, {}, false},
      {u"\\??\\Z:\\a\\..\\b", STATUS_OBJECT_NAME_INVALID, {}, false},
      {u"\\??\\Z:\\a\\.\\b", STATUS_OBJECT_NAME_INVALID, {}, false},
      {u"\\??\\Z:\\a\\\\b", STATUS_OBJECT_NAME_INVALID, {}, false},
      {u"\\??\\Z:\\a\\b\\\\", STATUS_OBJECT_NAME_INVALID, {}, false},
      {u"\\??\\Z:\\a/b", STATUS_OBJECT_NAME_INVALID, {}, false},
      {u"\\??\\Z:\\a\xD800", STATUS_OBJECT_NAME_INVALID, {}, false},  // no byte form
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.path));
    // The length in bytes limits the name; the parser gets no other mark of its end. The
    // const_cast is needed only because the record has a writable pointer type.
    UNICODE_STRING text{static_cast<USHORT>(c.path.size() * 2),
                        static_cast<USHORT>(c.path.size() * 2), const_cast<WCHAR*>(c.path.data())};
    platform::NtPathParts parts;
    EXPECT_EQ(Hex(platform::ParseNtPath(text, &parts)), Hex(c.status));
    if (c.status == STATUS_SUCCESS) {
      EXPECT_EQ(parts.components, c.components);
      EXPECT_EQ(parts.trailingSeparator, c.trailing);
    }
  }
}

// A path turned into an NT name and parsed again must give the same bytes, including a blank and
// bytes that are not UTF-8.
TEST(NtPathTest, PosixRoundTrip) {
  for (std::string posix : {"/", "/a/b", "/tmp/x y/z.txt", "/caf\xc3\xa9/\xff\xfe"}) {
    SCOPED_TRACE(posix);
    std::u16string name = NtName(posix);
    UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                        name.data()};
    platform::ResolvedPath resolved;
    platform::NtPathParts parts;
    ASSERT_EQ(platform::ParseNtPath(text, &parts), STATUS_SUCCESS);
    std::string back;
    for (const std::string& component : parts.components) back += "/" + component;
    // The root has no components, so the joined text is empty and stands for "/".
    EXPECT_EQ(back.empty() ? "/" : back, posix);
  }
  // A fixed expectation as well: a mistake made the same way in both directions would pass the
  // round trip.
  EXPECT_EQ(NtName("/home/ana/.local"), u"\\??\\Z:\\home\\ana\\.local");
}

// Separates the kinds of "not there": a missing last component is a name error, a missing or
// unusable parent is a path error, and a malformed name is refused for its form.
TEST(NtPathTest, OpenReportsPathErrors) {
  TempDir dir;
  WriteText(dir / "file", "x");
  mkdir((dir / "folder").c_str(), 0777);
  struct Case {
    std::u16string name;
    ULONG disposition;
    NTSTATUS status;
  };
  // "missing/x" is a path error even for FILE_OPEN_IF, because creation does not add parent
  // folders. "file/x" gets the same status since a file cannot serve as a parent. The last row
  // passes a DOS path without the NT prefix.
  const std::vector<Case> cases = {
      {NtName(dir / "folder/missing"), FILE_OPEN, STATUS_OBJECT_NAME_NOT_FOUND},
      {NtName(dir / "missing/x"), FILE_OPEN, STATUS_OBJECT_PATH_NOT_FOUND},
      {NtName(dir / "missing/x"), FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND},
      {NtName(dir / "missing/deeper/x"), FILE_OVERWRITE_IF, STATUS_OBJECT_PATH_NOT_FOUND},
      {NtName(dir / "file/x"), FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND},
      {NtName(dir / "file") + u"\\", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
      {u"\\??\\D:\\a\\b.txt", FILE_OPEN_IF, STATUS_OBJECT_PATH_NOT_FOUND},
      {NtName(dir / "folder") + u"\\..\\file", FILE_OPEN, STATUS_OBJECT_NAME_INVALID},
      {platform::PosixToDosPath(dir / "file"), FILE_OPEN, STATUS_OBJECT_PATH_SYNTAX_BAD},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.name));
    // The same wide access and sharing for each row, so that only the name and the disposition
    // decide the result.
    Opened opened =
        CreateNt(c.name, SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA, kShareAll, c.disposition);
    Scoped closer(opened);
    EXPECT_EQ(Hex(opened.status), Hex(c.status));
  }
}

// ---------------------------------------------------------------------------------------------
// Case-insensitive names

TEST(CaseTest, FindsExistingSpellingAndKeepsIt) {
  // The folder exists as "Vantorix" only, and the test reaches it under other spellings. The test
  // folder must lie on a case-sensitive file system, or the checks for other spellings would mean
  // nothing.
  TempDir dir;
  mkdir((dir / "Vantorix").c_str(), 0777);
  WriteText(dir / "Vantorix/x", "old content");

  // Both the folder and the file are asked for in a different case, so the lookup has to match
  // without case at two levels.
  Opened read = Open(dir / "vantorix/X", FILE_READ_DATA, FILE_SHARE_READ);
  ASSERT_EQ(read.status, STATUS_SUCCESS);
  char buffer[32] = {};
  LONGLONG zero = 0;
  ULONG_PTR count = 0;
  EXPECT_EQ(Read(read.handle, buffer, sizeof(buffer), &zero, &count), STATUS_SUCCESS);
  // Built from the returned count, so a read that fills in too much or too little changes the
  // string.
  EXPECT_EQ(std::string(buffer, count), "old content");
  NtClose(read.handle);

  // Without OBJ_CASE_INSENSITIVE only the exact spelling is found.
  Opened exact = Create(dir / "vantorix/x", FILE_READ_DATA, FILE_SHARE_READ, FILE_OPEN, kSync, 0);
  Scoped exactCloser(exact);
  // A path error and not a name error: with exact matching the lookup already fails at the folder
  // "vantorix".
  EXPECT_EQ(Hex(exact.status), Hex(STATUS_OBJECT_PATH_NOT_FOUND));

  // Overwriting a case variant overwrites the existing file, not a second one.
  Opened write =
      Create(dir / "VANTORIX/x", SYNCHRONIZE | DELETE | FILE_WRITE_DATA, 0, FILE_OVERWRITE_IF);
  ASSERT_EQ(write.status, STATUS_SUCCESS);
  // FILE_OVERWRITE_IF would report FILE_CREATED if it had made a second file next to the existing
  // one.
  EXPECT_EQ(write.information, FILE_OVERWRITTEN);
  EXPECT_EQ(Write(write.handle, "new"), STATUS_SUCCESS);
  NtClose(write.handle);
  // Read back under the original spelling, which proves that the new content went into the old
  // file.
  EXPECT_EQ(ReadText(dir / "Vantorix/x"), "new");

  // A new file below an existing case variant keeps its own spelling.
  Opened created = Create(dir / "vantorix/New.TXT", FILE_WRITE_DATA, 0, FILE_CREATE);
  Scoped createdCloser(created);
  ASSERT_EQ(created.status, STATUS_SUCCESS);
  EXPECT_EQ(created.information, FILE_CREATED);
  EXPECT_TRUE(Exists(dir / "Vantorix/New.TXT"));
  EXPECT_FALSE(Exists(dir / "vantorix"));
  // Listing the folder catches a stray folder under a spelling that the test did not think of,
  // such as "VANTORIX".
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir.path()))
    names.insert(entry.path().filename());
  EXPECT_EQ(names, std::set<std::string>{"Vantorix"});
}

// Three files differ only in case. The choice for "aB", which has no exact match, must not depend
// on the order in which the file system lists them.
TEST(CaseTest, SeveralVariantsPickTheLowestInByteOrder) {
  TempDir dir;
  WriteText(dir / "ab", "ab");
  WriteText(dir / "Ab", "Ab");
  WriteText(dir / "AB", "AB");
  for (const char* asked : {"aB", "ab", "Ab"}) {
    SCOPED_TRACE(asked);
    Opened opened = Open(dir / asked, FILE_READ_DATA, kShareAll);
    Scoped closer(opened);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // Two bytes are read into four zeroed ones, so the text stays terminated. Each file holds its
    // own name, which tells which one was opened.
    char buffer[4] = {};
    LONGLONG zero = 0;
    Read(opened.handle, buffer, 2, &zero);
    // An exact match wins; otherwise "AB" < "Ab" < "ab".
    EXPECT_EQ(std::string(buffer), std::string(asked) == "aB" ? "AB" : asked);
  }
}

// ---------------------------------------------------------------------------------------------
// Dispositions and options

TEST(CreateTest, Dispositions) {
  // The rows run in order in this folder. "existing" keeps its content until the FILE_OVERWRITE_IF
  // row empties it, and the later rows on it do not check content. "new1" is not created by either
  // of its rows, so the second still finds it missing.
  TempDir dir;
  WriteText(dir / "existing", "content");
  mkdir((dir / "folder").c_str(), 0777);
  struct Case {
    const char* name;
    ACCESS_MASK access;
    ULONG disposition;
    ULONG options;
    NTSTATUS status;
    ULONG_PTR information;
    const char* contentAfter;  // null: not checked
  };
  // The write right matters for the folder rows: with it and without FILE_DIRECTORY_FILE the
  // request counts as one for a file.
  constexpr ACCESS_MASK kRW = SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA;
  // Some rows test the request itself: 7 lies above the highest disposition, 5, and
  // FILE_DELETE_ON_CLOSE without the DELETE right is refused although the file exists. "folder"
  // opened for listing without FILE_DIRECTORY_FILE succeeds, because nothing in that request
  // demands a file.
  const std::vector<Case> cases = {
      {"existing", kRW, FILE_CREATE, kSync, STATUS_OBJECT_NAME_COLLISION, 0, "content"},
      {"existing", kRW, FILE_OPEN, kSync, STATUS_SUCCESS, FILE_OPENED, "content"},
      {"existing", kRW, FILE_OPEN_IF, kSync, STATUS_SUCCESS, FILE_OPENED, "content"},
      {"existing", kRW, FILE_OVERWRITE_IF, kSync, STATUS_SUCCESS, FILE_OVERWRITTEN, ""},
      {"new1", kRW, FILE_OPEN, kSync, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"new1", kRW, FILE_OVERWRITE, kSync, STATUS_OBJECT_NAME_NOT_FOUND, 0, nullptr},
      {"new2", kRW, FILE_OPEN_IF, kSync, STATUS_SUCCESS, FILE_CREATED, ""},
      {"new3", kRW, FILE_OVERWRITE_IF, kSync, STATUS_SUCCESS, FILE_CREATED, ""},
      {"new4", kRW, FILE_SUPERSEDE, kSync, STATUS_SUCCESS, FILE_CREATED, ""},
      {"new5", kRW, FILE_CREATE, kSync, STATUS_SUCCESS, FILE_CREATED, ""},
      // A file asked for where a folder stands.
      {"folder", kRW, FILE_OVERWRITE_IF, kSync, STATUS_OBJECT_NAME_COLLISION, 0, nullptr},
      {"folder", kRW, FILE_OPEN_IF, kSync, STATUS_OBJECT_NAME_COLLISION, 0, nullptr},
      {"folder", FILE_READ_DATA, FILE_OPEN, kSync | FILE_NON_DIRECTORY_FILE,
       STATUS_FILE_IS_A_DIRECTORY, 0, nullptr},
      {"folder", FILE_LIST_DIRECTORY, FILE_OPEN, kSync, STATUS_SUCCESS, FILE_OPENED, nullptr},
      {"existing", FILE_LIST_DIRECTORY, FILE_OPEN, kSync | FILE_DIRECTORY_FILE,
       STATUS_NOT_A_DIRECTORY, 0, nullptr},
      {"existing", FILE_READ_DATA, FILE_OPEN, kSync | FILE_DELETE_ON_CLOSE,
       STATUS_INVALID_PARAMETER, 0, nullptr},
      {"existing", FILE_READ_DATA, 7, kSync, STATUS_INVALID_PARAMETER, 0, nullptr},
      {"folder", FILE_LIST_DIRECTORY, FILE_OPEN_IF, kSync | FILE_DIRECTORY_FILE, STATUS_SUCCESS,
       FILE_OPENED, nullptr},
      {"newfolder", FILE_LIST_DIRECTORY, FILE_OPEN_IF, kSync | FILE_DIRECTORY_FILE, STATUS_SUCCESS,
       FILE_CREATED, nullptr},
      {"folder", FILE_LIST_DIRECTORY, FILE_CREATE, kSync | FILE_DIRECTORY_FILE,
       STATUS_OBJECT_NAME_COLLISION, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " disposition " + std::to_string(c.disposition));
    Opened opened = Create(dir / c.name, c.access, kShareAll, c.disposition, c.options);
    Scoped closer(opened);
    EXPECT_EQ(Hex(opened.status), Hex(c.status));
    // In failing rows the 0 in the table is only a filler and is not compared.
    if (NT_SUCCESS(c.status)) {
      EXPECT_EQ(opened.information, c.information);
    }
    // Closed before the content is read, so the row is judged by what remains after the handle is
    // gone.
    closer.Close();
    if (c.contentAfter) {
      EXPECT_EQ(ReadText(dir / c.name), c.contentAfter);
    }
  }
  // Checks that the row for "newfolder" made a real folder and not a file of that name.
  struct stat st;
  ASSERT_EQ(stat((dir / "newfolder").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// New files ask for 0666, or 0777 for programs and folders, and the umask takes bits away from
// that.
TEST(CreateTest, NewFilesGetModesFromTheUmask) {
  TempDir dir;
  // The umask belongs to the whole process and could be anything, so it is fixed here and put back
  // at the end.
  mode_t old = umask(022);
  struct Case {
    const char* name;
    ULONG options;
    ULONG attributes;
    mode_t mode;
  };
  // With umask 022, 0666 becomes 0644 and 0777 becomes 0755. The read-only row then loses its
  // write bits: 0644 becomes 0444. "exe" is a plain name without the suffix, and "SETUP.EXE" shows
  // that the suffix is matched without case.
  const std::vector<Case> cases = {
      {"plain.txt", kSync, FILE_ATTRIBUTE_NORMAL, 0644},
      {"runner.exe", kSync, FILE_ATTRIBUTE_NORMAL, 0755},
      {"SETUP.EXE", kSync, FILE_ATTRIBUTE_NORMAL, 0755},
      {"exe", kSync, FILE_ATTRIBUTE_NORMAL, 0644},
      {"readonly", kSync, FILE_ATTRIBUTE_READONLY, 0444},
      {"folder", kSync | FILE_DIRECTORY_FILE, FILE_ATTRIBUTE_DIRECTORY, 0755},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Opened opened = Create(dir / c.name, FILE_READ_DATA | FILE_WRITE_DATA, 0, FILE_CREATE,
                           c.options, OBJ_CASE_INSENSITIVE, c.attributes);
    Scoped closer(opened);
    // The "readonly" row asks for write access as well and must still open: the attribute limits
    // later opens, not the one that creates the file.
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    EXPECT_EQ(ModeOf(dir / c.name), c.mode);
  }
  umask(old);
}

// What the retry steps of a create for writing go through: a folder where the file goes is
// removed by a delete-on-close open, then the create succeeds.
TEST(CreateTest, EmptyFolderInTheWayIsRemovedByDeleteOnClose) {
  TempDir dir;
  mkdir((dir / "target").c_str(), 0777);
  // The rights of a create for writing, DELETE included. On a folder the write right is what leads
  // to the collision.
  constexpr ACCESS_MASK kWrite = SYNCHRONIZE | DELETE | FILE_WRITE_DATA;
  EXPECT_EQ(Create(dir / "target", kWrite, 0, FILE_OVERWRITE_IF).status,
            STATUS_OBJECT_NAME_COLLISION);
  // DELETE alone is neither writing nor overwriting, so a folder can be opened without saying that
  // one is expected.
  Opened remover = Open(dir / "target", DELETE, 0, FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(remover.status, STATUS_SUCCESS);
  NtClose(remover.handle);
  EXPECT_FALSE(Exists(dir / "target"));
  Opened created = Create(dir / "target", kWrite, 0, FILE_OVERWRITE_IF);
  Scoped closer(created);
  EXPECT_EQ(created.status, STATUS_SUCCESS);
  // FILE_CREATED shows that the name was free again and that nothing was overwritten.
  EXPECT_EQ(created.information, FILE_CREATED);
}

// ---------------------------------------------------------------------------------------------
// Sharing

struct SharePair {
  // The fields describe two opens of one file, made in this order while the first is still held.
  ACCESS_MASK firstAccess;
  ULONG firstShare;
  ACCESS_MASK secondAccess;
  ULONG secondShare;
  // Speaks of the second open only; the first one has the file to itself and must succeed in each
  // row.
  bool conflict;
};

// Two opens get along if each one shares the classes of access, reading, writing and deletion,
// that the other one uses. The tests within one process and across processes use the same table,
// so both must follow the same rule.
const std::vector<SharePair>& SharePairs() {
  constexpr ACCESS_MASK R = FILE_READ_DATA, W = FILE_WRITE_DATA, D = DELETE;
  constexpr ULONG SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE, SD = FILE_SHARE_DELETE;
  // In the second row the second open writes but the first shares only reading, hence a conflict.
  // In the fifth the new open shares nothing while the first reads. Rights on attributes or
  // SYNCHRONIZE belong to no class, so even a sharing mode of 0 does not clash with them. The
  // append row counts as writing, which the second open does not share.
  static const std::vector<SharePair> pairs = {
      {R, SR, R, SR, false},
      {R, SR, W, SR | SW, true},          // the first does not share writing
      {R | W, 0, R, SR | SW | SD, true},  // no sharing at all
      {R, SR | SW, R | W, SR, false},
      {R, SR | SW, R | W, 0, true},  // the second does not share the first's reading
      {D, SR, R, SR, true},          // the first's delete is not shared by the second
      {D, SR | SD, R, SR | SD, false},
      {D, SR | SW, D, kShareAll, true},
      {D, kShareAll, D, kShareAll, false},
      {SYNCHRONIZE | FILE_READ_ATTRIBUTES, 0, R | W | D, kShareAll, false},  // neither class
      {R | W | D, 0, SYNCHRONIZE | FILE_WRITE_ATTRIBUTES, 0, false},
      {GENERIC_READ, SR, GENERIC_WRITE, SR | SW, true},
      {FILE_APPEND_DATA, kShareAll, R, SR, true},
      {FILE_EXECUTE, SR, R, SR, false},
  };
  return pairs;
}

// Both opens come from this process, so the conflict must be found between two handles of one
// table.
TEST(SharingTest, WithinOneProcess) {
  TempDir dir;
  WriteText(dir / "file", "x");
  for (const SharePair& p : SharePairs()) {
    SCOPED_TRACE(Hex(p.firstAccess) + "/" + std::to_string(p.firstShare) + " then " +
                 Hex(p.secondAccess) + "/" + std::to_string(p.secondShare));
    // Not wrapped in Scoped because the row has to close it in the middle, before the second
    // attempt.
    Opened first = Open(dir / "file", p.firstAccess, p.firstShare);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    Opened second = Open(dir / "file", p.secondAccess, p.secondShare);
    Scoped secondCloser(second);
    EXPECT_EQ(Hex(second.status), Hex(p.conflict ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS));
    NtClose(first.handle);
    if (p.conflict) {
      // The same request that was just refused: its success shows that closing released the
      // reservation and that the refused open left none behind.
      Opened again = Open(dir / "file", p.secondAccess, p.secondShare);
      Scoped againCloser(again);
      EXPECT_EQ(again.status, STATUS_SUCCESS);  // free once the first is closed
    }
  }
}

// Runs each pair in both directions, because a reservation must be visible to another process and
// another process's reservation must be visible here.
TEST(SharingTest, AcrossProcesses) {
  TempDir dir;
  WriteText(dir / "file", "x");
  for (const SharePair& p : SharePairs()) {
    SCOPED_TRACE(Hex(p.firstAccess) + "/" + std::to_string(p.firstShare) + " then " +
                 Hex(p.secondAccess) + "/" + std::to_string(p.secondShare));
    // This process first, the probe second ...
    {
      Opened first = Open(dir / "file", p.firstAccess, p.firstShare);
      Scoped closer(first);
      ASSERT_EQ(first.status, STATUS_SUCCESS);
      // Declared after `closer`, so it is destroyed first: the probe has ended before this process
      // closes the first handle.
      Probe probe(dir / "file", p.secondAccess, p.secondShare, false);
      EXPECT_EQ(Hex(probe.status()), Hex(p.conflict ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS));
    }
    // ... and the probe first, holding its handle.
    Probe holder(dir / "file", p.firstAccess, p.firstShare, true);
    // The status arrives only after the probe has opened the file, so from here on its reservation
    // is in force.
    ASSERT_EQ(holder.status(), STATUS_SUCCESS);
    Opened second = Open(dir / "file", p.secondAccess, p.secondShare);
    Scoped secondCloser(second);
    EXPECT_EQ(Hex(second.status), Hex(p.conflict ? STATUS_SHARING_VIOLATION : STATUS_SUCCESS));
    // Closed before the last open so that only the probe's reservation could still be in the way.
    secondCloser.Close();
    holder.Release();
    // Release has waited for the end of the process, so this open does not race with the probe's
    // exit.
    Opened after = Open(dir / "file", p.secondAccess, p.secondShare);
    Scoped afterCloser(after);
    EXPECT_EQ(after.status, STATUS_SUCCESS);
  }
}

// A listing counts as reading, because FILE_LIST_DIRECTORY is the same bit as FILE_READ_DATA, and
// folders go through the same reservation as files.
TEST(SharingTest, FoldersShareLikeFiles) {
  TempDir dir;
  mkdir((dir / "folder").c_str(), 0777);
  Opened listing = Open(dir / "folder", SYNCHRONIZE | FILE_LIST_DIRECTORY, kShareRW,
                        kSync | FILE_DIRECTORY_FILE);
  Scoped closer(listing);
  ASSERT_EQ(listing.status, STATUS_SUCCESS);
  // The listing does not share deletion, so the delete is refused although the folder is empty.
  EXPECT_EQ(Open(dir / "folder", DELETE, FILE_SHARE_READ, FILE_DELETE_ON_CLOSE).status,
            STATUS_SHARING_VIOLATION);
  // This open also only lists and shares everything, so it gets along with the first one.
  Opened creator = Create(dir / "folder", FILE_LIST_DIRECTORY, kShareAll, FILE_OPEN_IF,
                          kSync | FILE_DIRECTORY_FILE);
  Scoped creatorCloser(creator);
  EXPECT_EQ(creator.status, STATUS_SUCCESS);
}

// A refused overwrite must leave the content alone, which holds only if truncation comes after the
// sharing check.
TEST(SharingTest, OverwriteDoesNotDestroyHeldContent) {
  TempDir dir;
  WriteText(dir / "file", "precious");
  Opened holder = Open(dir / "file", FILE_READ_DATA, FILE_SHARE_READ);
  Scoped closer(holder);
  ASSERT_EQ(holder.status, STATUS_SUCCESS);
  // The holder shares reading only, and overwriting needs writing.
  EXPECT_EQ(Create(dir / "file", FILE_WRITE_DATA, kShareAll, FILE_OVERWRITE_IF).status,
            STATUS_SHARING_VIOLATION);
  EXPECT_EQ(ReadText(dir / "file"), "precious");
}

TEST(SharingTest, RunningExecutableCannotBeOpenedForWritingButCanBeRenamed) {
  TempDir dir;
  std::string runner = dir / "ntfile_runner.exe";
  // Any program that runs for a while will do. It is copied so that the test can rename it without
  // touching the installed one.
  fs::copy_file("/bin/sleep", runner);
  chmod(runner.c_str(), 0755);
  pid_t pid;
  std::vector<char*> argv = {runner.data(), const_cast<char*>("30"), nullptr};
  ASSERT_EQ(posix_spawn(&pid, runner.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  // No handle of this layer holds the file. Linux itself refuses to open a running program for
  // writing, and that error has to come out as a sharing violation.
  EXPECT_EQ(Open(runner, FILE_WRITE_DATA, kShareAll).status, STATUS_SHARING_VIOLATION);
  // DELETE needs no writable descriptor, so the running program can be opened for a rename. An
  // update depends on this to move the old program aside.
  Opened renamer = Open(runner, DELETE, FILE_SHARE_READ);
  ASSERT_EQ(renamer.status, STATUS_SUCCESS);
  EXPECT_EQ(Rename(renamer.handle, NtName(runner + ".old"), true), STATUS_SUCCESS);
  NtClose(renamer.handle);
  EXPECT_TRUE(Exists(runner + ".old"));
  EXPECT_FALSE(Exists(runner));
  // SIGKILL ends the program long before its 30 seconds, and waitpid collects it so that no zombie
  // remains.
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// ---------------------------------------------------------------------------------------------
// Deletion and read-only files

TEST(DeleteTest, DeleteOnCloseWaitsForTheLastHandle) {
  TempDir dir;
  WriteText(dir / "file", "x");
  Opened other = Open(dir / "file", FILE_READ_DATA, kShareAll);
  ASSERT_EQ(other.status, STATUS_SUCCESS);
  Opened deleter = Open(dir / "file", DELETE, kShareAll, FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(deleter.status, STATUS_SUCCESS);
  // The option takes effect when the handle that carries it closes, so nothing is pending while
  // the deleter is still open.
  EXPECT_FALSE(Standard(other.handle).DeletePending);
  NtClose(deleter.handle);
  // Unlike a POSIX unlink, the name stays as long as another handle is open.
  EXPECT_TRUE(Exists(dir / "file"));
  EXPECT_TRUE(Standard(other.handle).DeletePending);
  // The pending deletion blocks new opens even though both sides would share everything.
  EXPECT_EQ(Open(dir / "file", FILE_READ_DATA, kShareAll).status, STATUS_DELETE_PENDING);
  NtClose(other.handle);
  EXPECT_FALSE(Exists(dir / "file"));
}

TEST(DeleteTest, DispositionThroughDuplicateAndOriginal) {
  TempDir dir;
  WriteText(dir / "file", "x");
  Opened opened = Open(dir / "file", DELETE | FILE_READ_DATA, 0);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  // Made by DuplicateHandle below, so it refers to the same open file and needs no sharing mode of
  // its own: the open shares nothing, yet the duplicate works.
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), opened.handle, GetCurrentProcess(), &duplicate,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  // The mark is set through one handle and acts when the other one closes, because it belongs to
  // the open file and not to the handle value.
  EXPECT_EQ(SetDisposition(opened.handle, true), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);
  EXPECT_TRUE(Exists(dir / "file"));  // the duplicate still refers to the open file
  EXPECT_TRUE(CloseHandle(duplicate));
  EXPECT_FALSE(Exists(dir / "file"));

  // A disposition can be taken back.
  WriteText(dir / "kept", "x");
  Opened kept = Open(dir / "kept", DELETE, 0);
  ASSERT_EQ(kept.status, STATUS_SUCCESS);
  EXPECT_EQ(SetDisposition(kept.handle, true), STATUS_SUCCESS);
  // Without this second call the close below would delete the file.
  EXPECT_EQ(SetDisposition(kept.handle, false), STATUS_SUCCESS);
  NtClose(kept.handle);
  EXPECT_TRUE(Exists(dir / "kept"));
}

TEST(DeleteTest, ReadOnlyFiles) {
  TempDir dir;
  WriteText(dir / "ro", "keep");
  // The mode is changed after writing, since an ordinary user could not write to the file
  // afterwards.
  chmod((dir / "ro").c_str(), 0444);

  // Even as root: no opening for writing, no deletion.
  EXPECT_EQ(Open(dir / "ro", FILE_WRITE_DATA, kShareAll).status, STATUS_ACCESS_DENIED);
  EXPECT_EQ(Create(dir / "ro", FILE_WRITE_DATA, kShareAll, FILE_OVERWRITE_IF).status,
            STATUS_ACCESS_DENIED);
  // FILE_OVERWRITE with only the right to read is refused as well, because emptying the file is a
  // write.
  EXPECT_EQ(Create(dir / "ro", FILE_READ_DATA, kShareAll, FILE_OVERWRITE).status,
            STATUS_ACCESS_DENIED);
  EXPECT_EQ(ReadText(dir / "ro"), "keep");
  // Deletion has a status of its own here, while the attempts to write give STATUS_ACCESS_DENIED.
  EXPECT_EQ(Open(dir / "ro", DELETE, FILE_SHARE_READ, FILE_DELETE_ON_CLOSE).status,
            STATUS_CANNOT_DELETE);
  Opened reader = Open(dir / "ro", FILE_READ_DATA, FILE_SHARE_READ);
  EXPECT_EQ(reader.status, STATUS_SUCCESS);
  NtClose(reader.handle);

  // Neither right writes data, so a read-only file can be opened with them. This is the way to
  // clear the attribute and then delete.
  Opened handle = Open(dir / "ro", DELETE | FILE_WRITE_ATTRIBUTES, 0);
  ASSERT_EQ(handle.status, STATUS_SUCCESS);
  // The first attempt fails and the one after the attribute is cleared succeeds, on the same
  // handle: the state is looked up at the call, not at the open.
  EXPECT_EQ(SetDisposition(handle.handle, true), STATUS_CANNOT_DELETE);
  EXPECT_EQ(SetAttributes(handle.handle, FILE_ATTRIBUTE_NORMAL), STATUS_SUCCESS);
  // 0444 becomes 0644: clearing the attribute gives the write bit back to the owner only.
  EXPECT_EQ(ModeOf(dir / "ro"), 0644u);
  EXPECT_EQ(SetDisposition(handle.handle, true), STATUS_SUCCESS);
  NtClose(handle.handle);
  EXPECT_FALSE(Exists(dir / "ro"));
}

TEST(DeleteTest, AttributesAndTimes) {
  TempDir dir;
  WriteText(dir / "file", "x");
  // 0664 starts with a write bit for the group, so the test can show which bits return after the
  // attribute was set and cleared.
  chmod((dir / "file").c_str(), 0664);
  Opened opened = Open(dir / "file", FILE_WRITE_ATTRIBUTES | FILE_READ_DATA, kShareAll);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  EXPECT_EQ(SetAttributes(opened.handle, FILE_ATTRIBUTE_READONLY), STATUS_SUCCESS);
  EXPECT_EQ(ModeOf(dir / "file"), 0444u);
  // An attribute value of 0 means "leave it", while FILE_ATTRIBUTE_NORMAL is the value that clears
  // the others.
  EXPECT_EQ(SetAttributes(opened.handle, 0), STATUS_SUCCESS);  // unchanged
  EXPECT_EQ(ModeOf(dir / "file"), 0444u);
  EXPECT_EQ(SetAttributes(opened.handle, FILE_ATTRIBUTE_NORMAL), STATUS_SUCCESS);
  // The group's write bit does not come back: 0664 went to 0444 and returns as 0644.
  EXPECT_EQ(ModeOf(dir / "file"), 0644u);

  // 2001-09-09 01:46:40 UTC = 1,000,000,000 s after 1970.
  FILE_BASIC_INFORMATION times{};
  // Ticks of 100 ns since 1601: the first number is the distance from 1601 to 1970, and a second
  // has 10,000,000 ticks. The sum is 126444736000000000.
  times.LastWriteTime.QuadPart = 116444736000000000LL + 1000000000LL * 10000000LL;
  EXPECT_EQ(SetInfo(opened.handle, times, FileBasicInformation), STATUS_SUCCESS);
  struct stat st;
  stat((dir / "file").c_str(), &st);
  EXPECT_EQ(st.st_mtime, 1000000000);
  FILE_BASIC_INFORMATION read{};
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryInformationFile(opened.handle, &io, &read, sizeof(read), FileBasicInformation),
            STATUS_SUCCESS);
  // Read back through the query, so the conversion must be exact in both directions.
  EXPECT_EQ(read.LastWriteTime.QuadPart, times.LastWriteTime.QuadPart);
  // The file is writable again, so the read-only bit is absent and an ordinary file reports just
  // the archive bit.
  EXPECT_EQ(read.FileAttributes, FILE_ATTRIBUTE_ARCHIVE);

  // The first handle shares everything, so this open succeeds and the refusal below comes from the
  // missing FILE_WRITE_ATTRIBUTES.
  Opened noRight = Open(dir / "file", FILE_READ_DATA, kShareAll);
  Scoped noRightCloser(noRight);
  EXPECT_EQ(SetAttributes(noRight.handle, FILE_ATTRIBUTE_READONLY), STATUS_ACCESS_DENIED);
}

// Opens succeed with few rights, and the calls that need more are refused one by one on the open
// handle.
TEST(DeleteTest, AccessIsChecked) {
  TempDir dir;
  WriteText(dir / "file", "x");
  // Shares everything so that the writer further down can be opened next to it.
  Opened reader = Open(dir / "file", SYNCHRONIZE | FILE_READ_DATA, kShareAll);
  Scoped closer(reader);
  ASSERT_EQ(reader.status, STATUS_SUCCESS);
  EXPECT_EQ(SetDisposition(reader.handle, true), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Rename(reader.handle, NtName(dir / "other"), true), STATUS_ACCESS_DENIED);
  EXPECT_EQ(SetEnd(reader.handle, 0), STATUS_ACCESS_DENIED);
  EXPECT_EQ(Write(reader.handle, "y"), STATUS_ACCESS_DENIED);
  // The Win32 call returns only FALSE; its reason is in the last error, translated from the
  // status.
  EXPECT_FALSE(SetEndOfFile(reader.handle));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  Opened writer = Open(dir / "file", SYNCHRONIZE | FILE_WRITE_DATA, kShareAll);
  Scoped writerCloser(writer);
  char c;
  // The descriptor behind a writing handle is open for reading too, so only the check of the
  // handle's access mask can refuse this.
  EXPECT_EQ(Read(writer.handle, &c, 1, nullptr), STATUS_ACCESS_DENIED);
}

TEST(DeleteTest, Folders) {
  TempDir dir;
  mkdir((dir / "empty").c_str(), 0777);
  mkdir((dir / "full").c_str(), 0777);
  WriteText(dir / "full/x", "x");
  // Deleting works for a folder as for a file: the option is given at the open, and the name goes
  // with the last handle.
  Opened empty = Open(dir / "empty", DELETE, FILE_SHARE_READ, FILE_DELETE_ON_CLOSE);
  ASSERT_EQ(empty.status, STATUS_SUCCESS);
  NtClose(empty.handle);
  EXPECT_FALSE(Exists(dir / "empty"));

  // A folder with content is refused at once, not left in place behind a success.
  EXPECT_EQ(Open(dir / "full", DELETE, FILE_SHARE_READ, FILE_DELETE_ON_CLOSE).status,
            STATUS_DIRECTORY_NOT_EMPTY);
  // The content is looked at as well, since a refused deletion must not have removed part of it.
  EXPECT_TRUE(Exists(dir / "full/x"));

  // A plain DELETE open of a full folder is allowed; it is the disposition that finds the content
  // and fails.
  Opened full = Open(dir / "full", DELETE, 0);
  Scoped closer(full);
  EXPECT_EQ(SetDisposition(full.handle, true), STATUS_DIRECTORY_NOT_EMPTY);
}

// ---------------------------------------------------------------------------------------------
// Rename

TEST(RenameTest, ReplaceAndCollision) {
  // The folder is spelled "Sub" and the targets below say "sub", so each rename must also find its
  // parent without case.
  TempDir dir;
  mkdir((dir / "Sub").c_str(), 0777);
  WriteText(dir / "source", "source");
  WriteText(dir / "Sub/target", "target");
  // One handle is kept through the whole series of renames, which is what shows that it follows
  // the file.
  Opened opened = Open(dir / "source", DELETE | FILE_READ_DATA, FILE_SHARE_READ);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);

  // Without permission to replace, the existing target wins, even under a different spelling of
  // its folder.
  EXPECT_EQ(Rename(opened.handle, NtName(dir / "sub/target"), false), STATUS_OBJECT_NAME_COLLISION);
  EXPECT_EQ(ReadText(dir / "Sub/target"), "target");
  EXPECT_EQ(Rename(opened.handle, NtName(dir / "sub/TARGET"), true), STATUS_SUCCESS);
  EXPECT_EQ(ReadText(dir / "Sub/target"), "source");  // replaced, under its existing spelling
  EXPECT_FALSE(Exists(dir / "source"));
  // The parent was matched, not created under the spelling that was asked for.
  EXPECT_FALSE(Exists(dir / "sub"));

  // The handle follows the file: a second rename starts from the new name.
  EXPECT_EQ(Rename(opened.handle, NtName(dir / "sub/moved"), false), STATUS_SUCCESS);
  EXPECT_EQ(ReadText(dir / "Sub/moved"), "source");
  EXPECT_EQ(Rename(opened.handle, u"Bare.txt", false),
            STATUS_SUCCESS);  // a name in the same folder
  EXPECT_TRUE(Exists(dir / "Sub/Bare.txt"));
  // A failed rename must leave the handle usable: the disposition after it still has to hit the
  // right name.
  EXPECT_EQ(Rename(opened.handle, NtName(dir / "missing/x"), false), STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(SetDisposition(opened.handle, true), STATUS_SUCCESS);
  NtClose(opened.handle);
  // The deletion removes the name from the last successful rename, not the one the file was opened
  // under.
  EXPECT_FALSE(Exists(dir / "Sub/Bare.txt"));

  // A change of case only.
  WriteText(dir / "lower", "x");
  Opened lower = Open(dir / "lower", DELETE, 0);
  ASSERT_EQ(lower.status, STATUS_SUCCESS);
  // The lookup without case finds the source itself under the new name. That is no collision, so
  // it succeeds although replacing is not allowed.
  EXPECT_EQ(Rename(lower.handle, NtName(dir / "LOWER"), false), STATUS_SUCCESS);
  NtClose(lower.handle);
  EXPECT_TRUE(Exists(dir / "LOWER"));
  EXPECT_FALSE(Exists(dir / "lower"));
}

TEST(RenameTest, TargetsThatAreNotReplaced) {
  // Sets up one source and several targets, each with a different reason to be refused, plus one
  // that may be replaced.
  TempDir dir;
  WriteText(dir / "source", "source");
  WriteText(dir / "readonly", "ro");
  chmod((dir / "readonly").c_str(), 0444);
  WriteText(dir / "held", "held");
  WriteText(dir / "shared", "shared");
  mkdir((dir / "folder").c_str(), 0777);
  // Shares reading only, so its file may not be replaced while it is open.
  Opened holder = Open(dir / "held", FILE_READ_DATA, FILE_SHARE_READ);
  Scoped holderCloser(holder);
  // Shares deletion as well, which is what lets its name be replaced further down.
  Opened sharer = Open(dir / "shared", FILE_READ_DATA, kShareAll);
  Scoped sharerCloser(sharer);
  Opened opened = Open(dir / "source", DELETE, 0);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);

  struct Case {
    const char* target;
    NTSTATUS status;
  };
  // The three reasons, read-only, held without delete sharing, and a folder, lead to the same
  // status, so the row name in the trace tells them apart.
  for (const Case& c : std::vector<Case>{{"readonly", STATUS_ACCESS_DENIED},
                                         {"held", STATUS_ACCESS_DENIED},
                                         {"folder", STATUS_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(Hex(Rename(opened.handle, NtName(dir / c.target), true)), Hex(c.status));
    // The source must survive each refusal, or the next row would have nothing to rename.
    EXPECT_TRUE(Exists(dir / "source"));
  }
  {
    // The holder is another process this time, so the sharing check on the target has to reach
    // beyond this handle table.
    Probe probe(dir / "readonly", FILE_READ_DATA, FILE_SHARE_READ, true);
    ASSERT_EQ(probe.status(), STATUS_SUCCESS);
    // The read-only mode is lifted first; otherwise the refusal would prove nothing about the
    // holder.
    chmod((dir / "readonly").c_str(), 0644);
    EXPECT_EQ(Rename(opened.handle, NtName(dir / "readonly"), true), STATUS_ACCESS_DENIED);
  }
  // Held with delete sharing: replaced.
  EXPECT_EQ(Rename(opened.handle, NtName(dir / "shared"), true), STATUS_SUCCESS);
  EXPECT_EQ(ReadText(dir / "shared"), "source");

  // Built by hand because Rename always passes a null root folder, and this case needs one that is
  // set. Names relative to a handle are refused even if the name itself is complete.
  std::u16string target = NtName(dir / "x");
  std::vector<unsigned char> record(sizeof(FILE_RENAME_INFORMATION) + target.size() * 2);
  auto* info = reinterpret_cast<FILE_RENAME_INFORMATION*>(record.data());
  info->RootDirectory = opened.handle;
  info->FileNameLength = static_cast<ULONG>(target.size() * 2);
  std::memcpy(info->FileName, target.data(), target.size() * 2);
  IO_STATUS_BLOCK io{};
  EXPECT_EQ(NtSetInformationFile(opened.handle, &io, info, static_cast<ULONG>(record.size()),
                                 FileRenameInformation),
            STATUS_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------------------------
// Reading, writing, positions and sizes

TEST(ReadWriteTest, EndOfFileAndPositions) {
  TempDir dir;
  Opened opened =
      Create(dir / "file", SYNCHRONIZE | FILE_READ_DATA | FILE_WRITE_DATA, 0, FILE_CREATE);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  // The writes below build a known text while the position is followed: 5 after "hello", 11 after
  // " world".
  HANDLE h = opened.handle;

  EXPECT_EQ(Write(h, "hello"), STATUS_SUCCESS);  // at the current position, which advances
  EXPECT_EQ(Position(h), 5);
  EXPECT_EQ(Write(h, " world"), STATUS_SUCCESS);
  EXPECT_EQ(Position(h), 11);
  LONGLONG at = 0;
  EXPECT_EQ(Write(h, "J", &at), STATUS_SUCCESS);  // an explicit offset moves the position too
  EXPECT_EQ(Position(h), 1);
  // The end lies at 11, so "!" goes there and the position becomes 12, although the write before
  // had left it at 1.
  at = FILE_WRITE_TO_END_OF_FILE;
  EXPECT_EQ(Write(h, "!", &at), STATUS_SUCCESS);
  EXPECT_EQ(Position(h), 12);
  EXPECT_EQ(ReadText(dir / "file"), "Jello world!");

  // `count` is what the status block must report, also for the rows that fail.
  struct Case {
    LONGLONG offset;
    ULONG length;
    NTSTATUS status;
    ULONG_PTR count;
    const char* data;
  };
  // The file has 12 bytes. A read of 100 at offset 6 succeeds with the 6 that are left, while one
  // that starts at 12 or beyond fails. Length 0 at the end still succeeds, since nothing was asked
  // for. -5 is neither a place nor one of the special offsets.
  const std::vector<Case> cases = {
      {0, 5, STATUS_SUCCESS, 5, "Jello"},
      {6, 100, STATUS_SUCCESS, 6, "world!"},  // crosses the end: fewer bytes
      {12, 1, STATUS_END_OF_FILE, 0, ""},     // starts at the end
      {50, 1, STATUS_END_OF_FILE, 0, ""},
      {12, 0, STATUS_SUCCESS, 0, ""},
      {-5, 1, STATUS_INVALID_PARAMETER, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    char buffer[128] = {};
    LONGLONG offset = c.offset;
    // Starts at a value that no row expects, so a call that does not fill in the count is noticed.
    ULONG_PTR count = 99;
    EXPECT_EQ(Hex(Read(h, buffer, c.length, &offset, &count)), Hex(c.status));
    EXPECT_EQ(count, c.count);
    EXPECT_EQ(std::string(buffer, count == 99 ? 0 : count), c.data);
  }

  // Reads at the current position.
  FILE_POSITION_INFORMATION position{};
  // From 6 the read takes five bytes to 11, the next one takes the last byte to 12, and the third
  // finds the end.
  position.CurrentByteOffset.QuadPart = 6;
  EXPECT_EQ(SetInfo(h, position, FilePositionInformation), STATUS_SUCCESS);
  char buffer[5] = {};
  EXPECT_EQ(Read(h, buffer, 5, nullptr), STATUS_SUCCESS);
  EXPECT_EQ(std::string(buffer, 5), "world");
  EXPECT_EQ(Position(h), 11);
  // The special value must act like a missing offset: it continues at 11 and returns "!".
  LONGLONG usePointer = FILE_USE_FILE_POINTER_POSITION;
  EXPECT_EQ(Read(h, buffer, 1, &usePointer), STATUS_SUCCESS);
  EXPECT_EQ(buffer[0], '!');
  EXPECT_EQ(Read(h, buffer, 1, nullptr), STATUS_END_OF_FILE);

  // The end of file at the current position.
  position.CurrentByteOffset.QuadPart = 5;
  EXPECT_EQ(SetInfo(h, position, FilePositionInformation), STATUS_SUCCESS);
  EXPECT_TRUE(SetEndOfFile(h));
  EXPECT_EQ(ReadText(dir / "file"), "Jello");
  LARGE_INTEGER size{};
  EXPECT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 5);
}

TEST(ReadWriteTest, InformationClassesAndLengths) {
  TempDir dir;
  WriteText(dir / "file", "12345");
  // The handle has the rights for the set calls in the table, so a failure there is about the
  // class or the length.
  Opened opened =
      Open(dir / "file", FILE_READ_DATA | FILE_WRITE_DATA | DELETE | FILE_WRITE_ATTRIBUTES, 0);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  FILE_STANDARD_INFORMATION standard = Standard(opened.handle);
  EXPECT_EQ(standard.EndOfFile.QuadPart, 5);
  EXPECT_EQ(standard.NumberOfLinks, 1u);
  EXPECT_FALSE(standard.Directory);
  EXPECT_FALSE(standard.DeletePending);

  // 64 zeroed bytes are enough for each length in the table, so a wrong check cannot make the test
  // itself overrun.
  unsigned char buffer[64] = {};
  IO_STATUS_BLOCK io{};
  struct Case {
    bool set;
    FILE_INFORMATION_CLASS cls;
    ULONG length;
    NTSTATUS status;
  };
  // The short lengths miss the record by one byte: 23 of 24 and 7 of 8. The rename class exists
  // but cannot be queried, and the standard class cannot be set, so both give the status for a
  // wrong class although the length would do.
  const std::vector<Case> cases = {
      {false, FileStandardInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
      {false, FilePositionInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
      {false, FileRenameInformation, 64, STATUS_INVALID_INFO_CLASS},
      {false, static_cast<FILE_INFORMATION_CLASS>(99), 64, STATUS_INVALID_INFO_CLASS},
      {true, FileEndOfFileInformation, 7, STATUS_INFO_LENGTH_MISMATCH},
      {true, FileBasicInformation, sizeof(FILE_BASIC_INFORMATION) - 1, STATUS_INFO_LENGTH_MISMATCH},
      {true, FileDispositionInformation, 0, STATUS_INFO_LENGTH_MISMATCH},
      {true, FileRenameInformation, 23, STATUS_INFO_LENGTH_MISMATCH},
      {true, FileStandardInformation, 24, STATUS_INVALID_INFO_CLASS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.cls) + (c.set ? " set" : " query"));
    NTSTATUS status = c.set ? NtSetInformationFile(opened.handle, &io, buffer, c.length, c.cls)
                            : NtQueryInformationFile(opened.handle, &io, buffer, c.length, c.cls);
    EXPECT_EQ(Hex(status), Hex(c.status));
  }
  // A value that belongs to no open handle. Buffer and class are valid, so only the handle can be
  // at fault.
  EXPECT_EQ(NtQueryInformationFile(reinterpret_cast<HANDLE>(0x7FFFFFF0), &io, buffer, 24,
                                   FileStandardInformation),
            STATUS_INVALID_HANDLE);
}

TEST(ReadWriteTest, GrowthReservesBlocks) {
  TempDir dir;
  Opened opened = Create(dir / "file", FILE_READ_DATA | FILE_WRITE_DATA, 0, FILE_CREATE);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  // 8 << 20 is 8,388,608 bytes, or 16,384 blocks of 512 bytes.
  constexpr LONGLONG kSize = 8 << 20;
  EXPECT_EQ(SetEnd(opened.handle, kSize), STATUS_SUCCESS);
  struct stat st;
  ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kSize);
  // st_blocks counts units of 512 bytes whatever the file system's own block size is. A size set
  // by truncation alone would pass the check above but leave this number near zero.
  EXPECT_GE(static_cast<LONGLONG>(st.st_blocks) * 512, kSize);  // reserved, not sparse
  FILE_STANDARD_INFORMATION standard = Standard(opened.handle);
  EXPECT_EQ(standard.EndOfFile.QuadPart, kSize);
  EXPECT_GE(standard.AllocationSize.QuadPart, kSize);
  EXPECT_EQ(SetEnd(opened.handle, 10), STATUS_SUCCESS);
  ASSERT_EQ(stat((dir / "file").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 10);
  // Refused for its sign, and the size stays at 10 for the check at the end.
  EXPECT_EQ(SetEnd(opened.handle, -1), STATUS_INVALID_PARAMETER);
  // More than any disk holds: the reservation fails as a full disk, and the size stays.
  EXPECT_EQ(Hex(SetEnd(opened.handle, 1LL << 50)), Hex(STATUS_DISK_FULL));
  // A failed reservation must not leave the file partly grown.
  EXPECT_EQ(Standard(opened.handle).EndOfFile.QuadPart, 10);
}

// ---------------------------------------------------------------------------------------------
// Mappings

TEST(MappingTest, ViewOutlivesHandlesAndGuardsTheSize) {
  TempDir dir;
  // The size is no multiple of a common page size, so the end of the view falls inside a page.
  std::string content(100000, '\0');
  // The pattern repeats only after 256 bytes, so a view that starts at a wrong small offset would
  // not compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  WriteText(dir / "file", content);

  Opened reader = Open(dir / "file", SYNCHRONIZE | FILE_READ_DATA, FILE_SHARE_READ);
  ASSERT_EQ(reader.status, STATUS_SUCCESS);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(reader.handle, &size));
  EXPECT_EQ(size.QuadPart, 100000);
  // The size 0, 0 means the whole file. Failure is a null handle here, not INVALID_HANDLE_VALUE as
  // with the opens.
  HANDLE mapping = CreateFileMappingW(reader.handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  const void* view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
  ASSERT_NE(view, nullptr);
  // Both handles are closed before the memory is compared, so the view must keep the mapping alive
  // by itself.
  EXPECT_TRUE(CloseHandle(mapping));
  EXPECT_EQ(NtClose(reader.handle), STATUS_SUCCESS);
  EXPECT_EQ(std::memcmp(view, content.data(), content.size()), 0);

  // The file can be opened for writing again, but not cut below the view.
  Opened writer = Open(dir / "file", FILE_WRITE_DATA, kShareRW);
  Scoped closer(writer);
  // Success also shows that the view holds no sharing reservation: the reader had shared reading
  // only, which would conflict with this writer.
  ASSERT_EQ(writer.status, STATUS_SUCCESS);
  EXPECT_EQ(SetEnd(writer.handle, 50), STATUS_USER_MAPPED_FILE);
  // Growing is harmless to a view, and cutting back to exactly 100,000 bytes is still allowed. One
  // byte less is refused, so the limit is the mapped size itself.
  EXPECT_EQ(SetEnd(writer.handle, 200000), STATUS_SUCCESS);
  EXPECT_EQ(SetEnd(writer.handle, 100000), STATUS_SUCCESS);
  EXPECT_EQ(SetEnd(writer.handle, 99999), STATUS_USER_MAPPED_FILE);
  // An overwrite would cut the file to 0, so it meets the same guard. The writer shares writing,
  // so sharing is not the reason.
  EXPECT_EQ(Create(dir / "file", FILE_WRITE_DATA, kShareAll, FILE_OVERWRITE_IF).status,
            STATUS_USER_MAPPED_FILE);
  EXPECT_TRUE(UnmapViewOfFile(view));
  // The same call as before, now accepted because the view is gone.
  EXPECT_EQ(SetEnd(writer.handle, 50), STATUS_SUCCESS);
  // The address no longer belongs to a view, so a second call reports failure.
  EXPECT_FALSE(UnmapViewOfFile(view));
}

TEST(MappingTest, RefusedMappings) {
  TempDir dir;
  WriteText(dir / "empty", "");
  WriteText(dir / "file", "data");
  Opened empty = Open(dir / "empty", FILE_READ_DATA, FILE_SHARE_READ);
  Scoped emptyCloser(empty);
  // Cleared first, so that the code checked below can only come from this call.
  SetLastError(0);
  EXPECT_EQ(CreateFileMappingW(empty.handle, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_FILE_INVALID);

  // An open file without the right to read: the mapping is refused by access and not by the
  // handle.
  Opened noRead = Open(dir / "file", DELETE, kShareAll);
  Scoped noReadCloser(noRead);
  EXPECT_EQ(CreateFileMappingW(noRead.handle, nullptr, PAGE_READONLY, 0, 0, nullptr), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);

  Opened reader = Open(dir / "file", FILE_READ_DATA, kShareAll);
  Scoped readerCloser(reader);
  ASSERT_EQ(reader.status, STATUS_SUCCESS);
  // Only read-only mappings exist here, so asking for a writable page protection fails even before
  // any view is made.
  EXPECT_EQ(CreateFileMappingW(reader.handle, nullptr, PAGE_READWRITE, 0, 0, nullptr), nullptr);
  HANDLE mapping = CreateFileMappingW(reader.handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  // A file handle is valid in the table but of the wrong kind. It is treated like a handle that
  // does not exist.
  EXPECT_EQ(MapViewOfFile(reader.handle, FILE_MAP_READ, 0, 0, 0), nullptr);  // not a mapping
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  CloseHandle(mapping);
}

// ---------------------------------------------------------------------------------------------
// Listings

struct Entry {
  std::string name;
  ULONG attributes;
  LONGLONG endOfFile;
};

// One call; the entries it returned.
NTSTATUS List(HANDLE handle, ULONG length, std::vector<Entry>* entries, bool single = false,
              bool restart = false, ULONG_PTR* information = nullptr) {
  // The records hold 64-bit fields, so the buffer is made of 8-byte units to be aligned. 4096
  // bytes give 513 units, while the call is still told the exact `length`.
  std::vector<unsigned long long> storage((length + 7) / 8 + 1);
  auto* buffer = reinterpret_cast<unsigned char*>(storage.data());
  IO_STATUS_BLOCK io{};
  NTSTATUS status = NtQueryDirectoryFile(handle, nullptr, nullptr, nullptr, &io, buffer, length,
                                         FileDirectoryInformation, single, nullptr, restart);
  if (information) *information = io.Information;
  // On failure the buffer holds nothing to walk through, and `entries` keeps what earlier calls
  // added.
  if (status != STATUS_SUCCESS) return status;
  std::size_t offset = 0;
  // Follows the chain of records: the distance to the next one is counted from the start of the
  // current one, and 0 marks the last.
  for (;;) {
    auto* record = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer + offset);
    // The name has no terminator and its length is in bytes, hence the division by 2.
    std::u16string name(record->FileName, record->FileNameLength / 2);
    std::string bytes;
    EXPECT_TRUE(platform::Utf16ToUtf8(name, &bytes));
    entries->push_back({bytes, record->FileAttributes, record->EndOfFile.QuadPart});
    EXPECT_LE(offset + offsetof(FILE_DIRECTORY_INFORMATION, FileName) + record->FileNameLength,
              io.Information);
    if (record->NextEntryOffset == 0) {
      // Information counts up to the last byte of the last name, without padding behind it.
      EXPECT_EQ(offset + offsetof(FILE_DIRECTORY_INFORMATION, FileName) + record->FileNameLength,
                io.Information);
      break;
    }
    // Each following record must start on a multiple of 8, or its 64-bit fields would be
    // misaligned.
    EXPECT_EQ(record->NextEntryOffset % 8, 0u);
    offset += record->NextEntryOffset;
  }
  return status;
}

// Does not share deletion, so the folder cannot be opened for deletion while it is being listed.
Opened OpenFolder(const std::string& path) {
  return Open(path, SYNCHRONIZE | FILE_LIST_DIRECTORY, kShareRW, kSync | FILE_DIRECTORY_FILE);
}

TEST(ListingTest, EntriesAttributesAndLinks) {
  TempDir dir;
  std::string folder = dir / "list";
  mkdir(folder.c_str(), 0777);
  WriteText(folder + "/a.txt", "12345");
  WriteText(folder + "/ro.txt", "123");
  chmod((folder + "/ro.txt").c_str(), 0444);
  mkdir((folder + "/sub").c_str(), 0777);
  // Three links: to a file, to a folder and to nothing. Only the first is expected in the listing.
  symlink("a.txt", (folder + "/link_file").c_str());
  symlink("sub", (folder + "/link_dir").c_str());
  symlink("nowhere", (folder + "/dangling").c_str());
  WriteText(folder + "/back\\slash", "x");
  // Neither a file nor a folder, so it must be left out like the name with a backslash, which
  // could not be told from a path.
  mkfifo((folder + "/pipe").c_str(), 0666);
  WriteText(folder + "/\xff", "x");  // not UTF-8: listed with an escaped name

  Opened opened = OpenFolder(folder);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  std::vector<Entry> entries;
  ASSERT_EQ(List(opened.handle, 4096, &entries), STATUS_SUCCESS);
  std::vector<Entry> more;
  // Asked twice: the end must be reported again and must not start the listing over.
  EXPECT_EQ(List(opened.handle, 4096, &more), STATUS_NO_MORE_FILES);
  EXPECT_EQ(List(opened.handle, 4096, &more), STATUS_NO_MORE_FILES);

  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, ".");
  EXPECT_EQ(entries[1].name, "..");
  std::map<std::string, Entry> byName;
  for (const Entry& e : entries) byName[e.name] = e;
  // Equal sizes mean that no name was listed twice, which the map alone would hide.
  EXPECT_EQ(byName.size(), entries.size());
  std::set<std::string> names;
  for (const auto& [name, e] : byName) names.insert(name);
  // The whole set is compared, so the missing names count too: link_dir, dangling, pipe and the
  // one with a backslash.
  EXPECT_EQ(names,
            (std::set<std::string>{".", "..", "a.txt", "ro.txt", "sub", "link_file", "\xff"}));
  EXPECT_EQ(byName["."].attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(byName[".."].attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(byName["sub"].attributes, FILE_ATTRIBUTE_DIRECTORY);
  EXPECT_EQ(byName["a.txt"].attributes, FILE_ATTRIBUTE_ARCHIVE);
  EXPECT_EQ(byName["a.txt"].endOfFile, 5);
  EXPECT_EQ(byName["ro.txt"].attributes, FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_READONLY);
  EXPECT_EQ(byName["link_file"].attributes, FILE_ATTRIBUTE_ARCHIVE);
  // The link's own size happens to be 5 as well, the length of "a.txt", so the attributes above
  // are the stronger check here.
  EXPECT_EQ(byName["link_file"].endOfFile, 5);  // the target's size

  // The escaped name opens the file it came from.
  std::u16string escaped = NtName(folder) + u"\\" + platform::Utf8ToUtf16("\xff");
  Opened byEscaped = CreateNt(escaped, FILE_READ_DATA, kShareAll, FILE_OPEN);
  Scoped escapedCloser(byEscaped);
  EXPECT_EQ(byEscaped.status, STATUS_SUCCESS);

  // A single entry per call, and a restart.
  std::vector<Entry> single;
  // The restart brings the listing back from its end to ".", and the next call without one goes on
  // to "..".
  ASSERT_EQ(List(opened.handle, 4096, &single, true, true), STATUS_SUCCESS);
  ASSERT_EQ(List(opened.handle, 4096, &single, true, false), STATUS_SUCCESS);
  ASSERT_EQ(single.size(), 2u);
  EXPECT_EQ(single[0].name, ".");
  EXPECT_EQ(single[1].name, "..");
}

TEST(ListingTest, ManyNamesOverSeveralCalls) {
  TempDir dir;
  std::set<std::string> expected = {".", ".."};
  for (int i = 0; i < 200; ++i) {
    // The padding of 0 to 36 letters makes the records differ in length, so they meet the end of
    // the buffer at varying points. The number keeps the names distinct.
    std::string name = "entry_" + std::to_string(i) + "_" + std::string(i % 37, 'n');
    // The size equals the number in the name, so each entry can be checked on its own later.
    WriteText(dir / name, std::string(i, 'x'));
    expected.insert(name);
  }
  Opened opened = OpenFolder(dir.path());
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  std::vector<Entry> entries;
  int calls = 0;
  NTSTATUS status;
  for (;;) {
    // Fresh for each call, as it has to stay within the buffer size of that call.
    ULONG_PTR information = 0;
    status = List(opened.handle, 4096, &entries, false, false, &information);
    if (status != STATUS_SUCCESS) break;
    EXPECT_LE(information, 4096u);
    ++calls;
  }
  EXPECT_EQ(Hex(status), Hex(STATUS_NO_MORE_FILES));
  // 202 records of at least 64 bytes need more than 12,928, and three buffers hold only 12,288.
  EXPECT_GT(calls, 3);
  std::set<std::string> names;
  for (const Entry& e : entries) {
    // insert reports false for a name that is already there, which would mean an entry repeated at
    // a border between two calls.
    EXPECT_TRUE(names.insert(e.name).second) << e.name << " listed twice";
    if (e.name.rfind("entry_", 0) == 0) {
      // stol stops at the underscore: "entry_38_n" gives 38 after the first six characters are
      // skipped.
      EXPECT_EQ(e.endOfFile, std::stol(e.name.substr(6)));
    }
  }
  EXPECT_EQ(names, expected);
}

TEST(ListingTest, SmallBuffersAndWrongHandles) {
  TempDir dir;
  WriteText(dir / "abc", "x");
  Opened opened = OpenFolder(dir.path());
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  // 64 bytes stand before the name, and each UTF-16 unit of the name adds two.
  constexpr ULONG kFixed = offsetof(FILE_DIRECTORY_INFORMATION, FileName);
  std::vector<Entry> entries;
  // One byte short of the 66 that "." needs. The entry is not lost: the next call with enough room
  // returns it.
  EXPECT_EQ(List(opened.handle, kFixed + 1, &entries), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(List(opened.handle, kFixed + 2, &entries), STATUS_SUCCESS);  // "." exactly
  // One record per call: ".." needs 68 bytes, "abc" 70.
  EXPECT_EQ(List(opened.handle, kFixed + 4, &entries), STATUS_SUCCESS);
  // The first two entries have been delivered, so 69 bytes face the 70 of "abc". Again the failed
  // call must not skip the entry.
  EXPECT_EQ(List(opened.handle, kFixed + 5, &entries), STATUS_BUFFER_OVERFLOW);
  EXPECT_EQ(List(opened.handle, kFixed + 6, &entries), STATUS_SUCCESS);
  // Three successful calls with one entry each, so the two overflows added nothing.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].name, "abc");

  // Opening the folder works without the right to list; the listing is what gets refused.
  Opened noList = Open(dir.path(), SYNCHRONIZE, kShareAll, kSync | FILE_DIRECTORY_FILE);
  Scoped noListCloser(noList);
  ASSERT_EQ(noList.status, STATUS_SUCCESS);
  EXPECT_EQ(List(noList.handle, 4096, &entries), STATUS_ACCESS_DENIED);
  Opened file = Open(dir / "abc", FILE_READ_DATA, kShareAll);
  Scoped fileCloser(file);
  // The same bit grants reading a file and listing a folder, so the refusal must come from the
  // kind of object.
  EXPECT_EQ(List(file.handle, 4096, &entries), STATUS_INVALID_PARAMETER);
}

// A refused delete disposition reads the folder through the same open description as a
// listing of the handle on another thread: neither may see the other's position.
TEST(ListingTest, DispositionOnAnotherThreadDoesNotDisturbTheListing) {
  TempDir dir;
  // With "." and ".." these make the ten entries that each listing must return.
  for (int i = 0; i < 8; ++i) WriteText(dir / ("f" + std::to_string(i)), "x");
  Opened opened = Open(dir.path(), SYNCHRONIZE | DELETE | FILE_LIST_DIRECTORY, kShareAll,
                       kSync | FILE_DIRECTORY_FILE);
  Scoped closer(opened);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  constexpr int kRounds = 3000;
  // Atomic because the other thread counts in it. `shortListings` is used by this thread alone.
  std::atomic<int> wrongDispositions{0};
  std::thread deleter([&] {
    for (int i = 0; i < kRounds; ++i) {
      // The folder is never empty, so each attempt has to be refused. A different answer means
      // that the check for content read from a position moved by the listing.
      if (SetDisposition(opened.handle, true) != STATUS_DIRECTORY_NOT_EMPTY) ++wrongDispositions;
    }
  });
  int shortListings = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::vector<Entry> entries;
    // Restarts each time, and 4096 bytes hold all ten entries, so one call must give the complete
    // list.
    NTSTATUS status = List(opened.handle, 4096, &entries, false, true);
    if (status != STATUS_SUCCESS || entries.size() != 10) ++shortListings;
  }
  // The thread uses the handle and the counters by reference, so it has to end before they are
  // read or destroyed.
  deleter.join();
  EXPECT_EQ(shortListings, 0);
  EXPECT_EQ(wrongDispositions.load(), 0);
  SetDisposition(opened.handle, false);
}

// tmpfs keeps any 64-bit second count; times that 100 ns ticks since 1601 cannot hold are
// clamped, in queries and in listings.
TEST(ListingTest, TimesOutsideWhatTicksHoldAreClamped) {
  char pattern[] = "/dev/shm/ntfile_test.XXXXXX";
  // Skipped where the folder cannot be made, for example on a system without this mount.
  if (mkdtemp(pattern) == nullptr) GTEST_SKIP() << "no /dev/shm";
  const std::string dir = pattern;
  struct Case {
    const char* name;
    time_t seconds;
    LONGLONG ticks;
  };
  // The first time lies far beyond what 64-bit ticks can count and is held at INT64_MAX. The
  // second lies before 1601, where ticks start, and is held at 0.
  const Case cases[] = {
      {"future", INT64_MAX / 2, INT64_MAX},
      {"past", -20000000000LL, 0},  // the year 1336
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir + "/" + c.name;
    WriteText(path, "x");
    // Access and modification time get the same value, so both conversions are checked with one
    // file.
    const struct timespec times[2] = {{c.seconds, 0}, {c.seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Some file systems clamp or cut such times themselves. Then the expected ticks do not apply,
    // and the row is left out.
    if (st.st_mtim.tv_sec != c.seconds) continue;  // this file system keeps no such time

    // The right to read attributes is enough here, and no data is read that might renew the access
    // time.
    Opened opened = Open(path, FILE_READ_ATTRIBUTES, kShareAll);
    Scoped closer(opened);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    FILE_BASIC_INFORMATION basic{};
    IO_STATUS_BLOCK io{};
    ASSERT_EQ(
        NtQueryInformationFile(opened.handle, &io, &basic, sizeof basic, FileBasicInformation),
        STATUS_SUCCESS);
    EXPECT_EQ(basic.LastWriteTime.QuadPart, c.ticks);
    EXPECT_EQ(basic.LastAccessTime.QuadPart, c.ticks);
  }
  Opened folder = OpenFolder(dir);
  Scoped folderCloser(folder);
  ASSERT_EQ(folder.status, STATUS_SUCCESS);
  // Aligned for the 64-bit fields of the records. It is used directly because List does not keep
  // the times.
  alignas(8) unsigned char buffer[4096];
  IO_STATUS_BLOCK io{};
  ASSERT_EQ(NtQueryDirectoryFile(folder.handle, nullptr, nullptr, nullptr, &io, buffer,
                                 sizeof buffer, FileDirectoryInformation, FALSE, nullptr, TRUE),
            STATUS_SUCCESS);
  for (std::size_t offset = 0;;) {
    auto* record = reinterpret_cast<FILE_DIRECTORY_INFORMATION*>(buffer + offset);
    std::u16string name(record->FileName, record->FileNameLength / 2);
    for (const Case& c : cases) {
      struct stat st;
      // The stored time is looked up again for the same reason as above: only a file that kept the
      // extreme time can show the clamping.
      if (name == platform::Utf8ToUtf16(c.name) && stat((dir + "/" + c.name).c_str(), &st) == 0 &&
          st.st_mtim.tv_sec == c.seconds) {
        EXPECT_EQ(record->LastWriteTime.QuadPart, c.ticks) << c.name;
      }
    }
    if (record->NextEntryOffset == 0) break;
    offset += record->NextEntryOffset;
  }
  // This folder is not a TempDir, since it must lie in /dev/shm, so it is removed by hand.
  fs::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// Handles, the update-log stream and descriptors

TEST(HandleTest, UpdateLogStreamKeepsTheReservation) {
  TempDir dir;
  // Follows a log from an NT handle through a duplicate and a descriptor to a C stream, and checks
  // at each step who still holds the reservation.
  std::string log = dir / "logs/update.log";
  mkdir((dir / "logs").c_str(), 0777);
  WriteText(log, "first run\n");

  // Shares nothing, so a later open by anyone must fail as long as part of the chain is alive.
  Opened opened =
      Create(log, SYNCHRONIZE | DELETE | FILE_WRITE_DATA | FILE_READ_DATA, 0, FILE_OPEN_IF);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  HANDLE duplicate = nullptr;
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), opened.handle, GetCurrentProcess(), &duplicate,
                              0, FALSE, DUPLICATE_SAME_ACCESS));
  // The descriptor takes over the duplicate, and the original handle stays valid beside it until
  // it is closed below.
  int fd = _open_osfhandle(reinterpret_cast<LONG_PTR>(duplicate), _O_WRONLY);
  ASSERT_GE(fd, 0);
  // The descriptor is a new one, so it needs its own close-on-exec flag. A child that inherited it
  // would keep the reservation alive.
  EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  FILE* stream = _fdopen(fd, "wb");
  ASSERT_NE(stream, nullptr);
  EXPECT_EQ(NtClose(opened.handle), STATUS_SUCCESS);
  EXPECT_EQ(NtClose(duplicate), STATUS_INVALID_HANDLE);  // taken over by the descriptor

  // Both handles are gone by now, so the refusal can only come from the descriptor under the
  // stream.
  EXPECT_EQ(Open(log, FILE_READ_DATA, kShareAll).status, STATUS_SHARING_VIOLATION);
  {
    // Another process must be refused too, which shows that the reservation outlived the handle
    // table entries.
    Probe probe(log, FILE_READ_DATA, kShareAll, false);
    EXPECT_EQ(Hex(probe.status()), Hex(STATUS_SHARING_VIOLATION));
  }
  EXPECT_EQ(ReadText(log), "first run\n");  // "wb" does not truncate
  // The handle had not been read or written, so the stream starts at position 0 and would
  // overwrite "first run" without this step.
  std::fseek(stream, 0, SEEK_END);
  std::fputs("second run\n", stream);
  // Writes out the buffered text and closes the last descriptor of the open file, which ends the
  // reservation.
  std::fclose(stream);

  Opened after = Open(log, FILE_READ_DATA, FILE_SHARE_READ);
  Scoped closer(after);
  EXPECT_EQ(after.status, STATUS_SUCCESS);
  EXPECT_EQ(ReadText(log), "first run\nsecond run\n");
}

// Opens one of each kind, an existing file, a new file, a folder and a mapping, because their
// descriptors come from different calls.
TEST(HandleTest, DescriptorsAreCloseOnExec) {
  TempDir dir;
  WriteText(dir / "file", "data");
  Opened file = Open(dir / "file", FILE_READ_DATA, kShareAll);
  Scoped fileCloser(file);
  Opened writer = Create(dir / "new", FILE_WRITE_DATA, kShareAll, FILE_CREATE);
  Scoped writerCloser(writer);
  Opened folder = OpenFolder(dir.path());
  Scoped folderCloser(folder);
  HANDLE mapping = CreateFileMappingW(file.handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
  ASSERT_NE(mapping, nullptr);
  std::vector<Entry> entries;
  // A listing may open a descriptor of its own, so one is made before the descriptors are
  // inspected.
  List(folder.handle, 4096, &entries);

  int seen = 0;
  // Each entry here is a link from a descriptor number to what it refers to, so the test also
  // finds descriptors that it was not told about.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    fs::path target = fs::read_symlink(entry.path(), error);
    // Keeps only descriptors that refer to something below the test folder. An error means that
    // the entry is gone already.
    if (error || target.string().rfind(dir.path(), 0) != 0) continue;
    int fd = std::stoi(entry.path().filename());
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << target;
    ++seen;
  }
  // At least one for each of the four objects. Without this the loop would pass if it had found
  // nothing to check.
  EXPECT_GE(seen, 4);
  CloseHandle(mapping);
}

TEST(HandleTest, ClosingAndDuplicating) {
  TempDir dir;
  WriteText(dir / "file", "x");
  Opened opened = Open(dir / "file", FILE_READ_DATA, FILE_SHARE_READ);
  ASSERT_EQ(opened.status, STATUS_SUCCESS);
  HANDLE moved = nullptr;
  // With the source closed in the same call, this moves the file to a new handle value.
  ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), opened.handle, GetCurrentProcess(), &moved, 0,
                              FALSE, DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
  EXPECT_NE(moved, opened.handle);
  EXPECT_EQ(NtClose(opened.handle), STATUS_INVALID_HANDLE);  // the source went with the move
  // The open file itself survived the move and still answers through the new handle.
  EXPECT_EQ(Standard(moved).EndOfFile.QuadPart, 1);
  EXPECT_TRUE(CloseHandle(moved));
  SetLastError(0);
  // Closing twice is reported and does not do harm to another handle.
  EXPECT_FALSE(CloseHandle(moved));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  // The pseudo handle for the process is accepted, although it has the same value as
  // INVALID_HANDLE_VALUE.
  EXPECT_TRUE(CloseHandle(GetCurrentProcess()));
  HANDLE none = nullptr;
  // `moved` is closed by now, so there is nothing left to duplicate and the target stays null.
  EXPECT_FALSE(DuplicateHandle(GetCurrentProcess(), moved, GetCurrentProcess(), &none, 0, FALSE,
                               DUPLICATE_SAME_ACCESS));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

// ---------------------------------------------------------------------------------------------
// CreateDirectoryW

TEST(CreateDirectoryTest, ResultsAndErrors) {
  TempDir dir;
  mkdir((dir / "Existing").c_str(), 0777);
  WriteText(dir / "file", "x");
  char saved[4096];
  // The row with a relative path needs a known current folder. That setting belongs to the whole
  // process, so the old one is saved here and restored before the folder is removed.
  ASSERT_NE(getcwd(saved, sizeof(saved)), nullptr);
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  struct Case {
    std::u16string path;
    bool result;
    DWORD error;
  };
  // An existing file counts as "already exists" just like a folder. The drives D: and "D:\folder"
  // give a path error, as a missing parent does. The row for "existing/inner" finds its parent by
  // case and ends in a separator, which is allowed for a folder.
  const std::vector<Case> cases = {
      {u"Z:", false, ERROR_ALREADY_EXISTS},
      {u"z:\\", false, ERROR_ALREADY_EXISTS},
      {platform::PosixToDosPath(dir / "Existing"), false, ERROR_ALREADY_EXISTS},
      {platform::PosixToDosPath(dir / "EXISTING"), false, ERROR_ALREADY_EXISTS},
      {platform::PosixToDosPath(dir / "file"), false, ERROR_ALREADY_EXISTS},
      {platform::PosixToDosPath(dir / "missing/child"), false, ERROR_PATH_NOT_FOUND},
      {u"D:\\folder", false, ERROR_PATH_NOT_FOUND},
      {u"D:", false, ERROR_PATH_NOT_FOUND},
      {platform::PosixToDosPath(dir / "made"), true, 0},
      {platform::PosixToDosPath(dir / "existing/inner\\"), true, 0},  // parent by case
      {u"relative", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(c.path));
    SetLastError(0);
    EXPECT_EQ(CreateDirectoryW(c.path.c_str(), nullptr), c.result ? TRUE : FALSE);
    // The last error is compared only after a failure; a success does not promise a value there.
    if (!c.result) {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  ASSERT_EQ(chdir(saved), 0);
  EXPECT_TRUE(fs::is_directory(dir / "made"));
  // The folder was made inside "Existing", so the lookup found the parent and did not make a
  // second one.
  EXPECT_TRUE(fs::is_directory(dir / "Existing/inner"));
  EXPECT_TRUE(fs::is_directory(dir / "relative"));
}

}  // namespace
