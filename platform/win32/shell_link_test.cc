/*
 * These tests drive the link object through its public interfaces and compare what lands on disk,
 * byte for byte where it matters, with what a desktop expects. SaveLink and LoadLink carry a
 * Fields value into a stored entry and back; most cases are tables run through them. The
 * ShellLinkTest fixture points the home and XDG folders at a temporary tree and initialises the
 * component model for the thread, which both helpers need. Checks with desktop-file-validate and
 * gio run when the tools are on PATH. The ComTest cases initialise the model themselves and
 * balance their own calls.
 */
#include "platform/win32/shell_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/folders.h"
#include "platform/win32/heap.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

std::u16string Dos(const std::string& posix) { return platform::PosixToDosPath(posix); }
std::u16string U16(const std::string& utf8) { return platform::Utf8ToUtf16(utf8); }

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An interface pointer released at the end of its scope.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { Reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  // For use as the output argument of a call. It releases what was held first, so reusing the
  // holder does not leak.
  void** put() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  void Reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// The tests fill this with positional braces, so the order of the members matters: target,
// arguments, working directory, icon, icon index, description.
struct Fields {
  std::u16string target;
  std::u16string arguments;
  std::u16string workingDirectory;
  std::u16string icon;
  int iconIndex = 0;
  std::u16string description;
};

// Makes a link the way the launcher does: create, set the fields, save through IPersistFile.
HRESULT SaveLink(const Fields& f, const std::u16string& linkPath) {
  ComRef<IShellLinkW> link;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                link.put());
  if (SUCCEEDED(hr)) hr = link->SetPath(f.target.c_str());
  // Empty arguments are not set at all, which leaves the field at its initial empty text. The
  // other optional fields are passed even when empty, so their way of clearing a field is used
  // here.
  if (SUCCEEDED(hr) && !f.arguments.empty()) hr = link->SetArguments(f.arguments.c_str());
  if (SUCCEEDED(hr)) hr = link->SetWorkingDirectory(f.workingDirectory.c_str());
  if (SUCCEEDED(hr)) hr = link->SetIconLocation(f.icon.c_str(), f.iconIndex);
  if (SUCCEEDED(hr)) hr = link->SetDescription(f.description.c_str());
  ComRef<IPersistFile> file;
  if (SUCCEEDED(hr)) hr = link->QueryInterface(IID_IPersistFile, file.put());
  if (SUCCEEDED(hr)) hr = file->Save(linkPath.c_str(), TRUE);
  return hr;
}

// Asks for IPersistFile first and queries IShellLinkW from it, the reverse of SaveLink, so both
// interfaces are used as the entrance. On failure `f` is left as it was.
HRESULT LoadLink(const std::u16string& linkPath, Fields* f) {
  ComRef<IPersistFile> file;
  HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IPersistFile,
                                file.put());
  if (SUCCEEDED(hr)) hr = file->Load(linkPath.c_str(), STGM_READ);
  ComRef<IShellLinkW> link;
  if (SUCCEEDED(hr)) hr = file->QueryInterface(IID_IShellLinkW, link.put());
  if (FAILED(hr)) return hr;
  // Results of the Get calls are not checked: each writes a terminated text even when its field is
  // empty. Values over 1023 units would be cut, so the test paths have to stay below that.
  WCHAR buffer[1024];
  link->GetPath(buffer, 1024, nullptr, 0);
  f->target = buffer;
  link->GetArguments(buffer, 1024);
  f->arguments = buffer;
  link->GetWorkingDirectory(buffer, 1024);
  f->workingDirectory = buffer;
  link->GetIconLocation(buffer, 1024, &f->iconIndex);
  f->icon = buffer;
  link->GetDescription(buffer, 1024);
  f->description = buffer;
  return S_OK;
}

// Walks PATH by hand and skips empty elements. The tests use it to decide between running an
// external check and reporting a skip at the end.
bool HaveTool(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':'))
    if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return true;
  return false;
}

struct RunResult {
  int exitCode = -1;
  std::string output;  // standard output and error together
};

// Runs a program found on PATH and waits for it. With `quiet` its output goes to /dev/null
// (a launcher's children keep inherited pipes open).
RunResult RunProgram(std::vector<std::string> argv, bool quiet = false) {
  RunResult result;
  int pipeFds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies that dup2 makes on 1
  // and 2 do not inherit the flag and stay open there.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  } else {
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  }
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid;
  int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end has to be closed before reading, or the read loop below would never see
  // the end of the data. In quiet mode nobody else holds that end once the child runs, so the loop
  // ends without waiting for a launcher's children.
  close(pipeFds[1]);
  if (spawned == 0) {
    char buffer[4096];
    // The output is drained before waitpid. The other way round, a child that fills the pipe would
    // block in write while the parent waits for its exit.
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0) result.output.append(buffer, n);
    int status = 0;
    waitpid(pid, &status, 0);
    // A program ended by a signal gives -1, the same value as one that could not be started.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  close(pipeFds[0]);
  return result;
}

// The validator's verdict on an entry: empty when it has no error and no warning.
std::string ValidatorComplaints(const std::string& path) {
  RunResult r = RunProgram({"desktop-file-validate", path});
  if (r.exitCode != 0 && r.output.empty()) return "exit code " + std::to_string(r.exitCode);
  return r.output;
}

// A home, data, config and desktop folder of the test's own, and the component model
// initialised on the test's thread.
class ShellLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come first: with an empty path the folders below would be created directly under the
    // file system's root.
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.path();
    for (const char* sub : {"/home/Desktop", "/data/applications", "/config"})
      fs::create_directories(root_ + sub);
    // The last step of the setup. Should an earlier assertion stop it, TearDown still runs, and
    // its CoUninitialize does nothing while the count is zero.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  }
  void TearDown() override { CoUninitialize(); }

  std::string Applications() const { return root_ + "/data/applications"; }

  // An executable shell script that records its folder and arguments into `record`.
  void WriteRecorder(const std::string& program, const std::string& record) {
    fs::create_directories(fs::path(program).parent_path());
    // The stream is a temporary that closes the file at the end of this statement. A program still
    // open for writing could not be executed.
    std::ofstream(program) << "#!/bin/sh\n{ pwd -P; printf '%s\\n' \"$0\" \"$@\"; } > '" << record
                           << ".part' && mv '" << record << ".part' '" << record << "'\n";
    chmod(program.c_str(), 0755);
  }

  // Declared before the ScopedEnv members because their initialisers call its path(); members are
  // initialised in the order of declaration. root_ is filled later, in SetUp.
  TempDir dir_{"orvix-links"};
  std::string root_;
  ScopedEnv home_{"HOME", dir_.path() + "/home"};
  ScopedEnv data_{"XDG_DATA_HOME", dir_.path() + "/data"};
  ScopedEnv config_{"XDG_CONFIG_HOME", dir_.path() + "/config"};
  ScopedEnv tmp_{"TMPDIR", dir_.path()};
};

// ---------------------------------------------------------------------------------------------
// Entries the launcher makes

TEST_F(ShellLinkTest, LauncherLinksBecomeValidDesktopEntries) {
  WCHAR programs[MAX_PATH];
  WCHAR desktop[MAX_PATH];
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, programs, CSIDL_PROGRAMS, FALSE));
  ASSERT_TRUE(SHGetSpecialFolderPathW(nullptr, desktop, CSIDL_DESKTOP, FALSE));
  // The first link goes into a subfolder of the programs folder, and saving does not create
  // folders, so the subfolder has to exist already.
  ASSERT_TRUE(CreateDirectoryW((std::u16string(programs) + u"\\Orvix").c_str(), nullptr));
  const std::string install = root_ + "/Program Files/Orvix";
  const std::string launcher = install + "/orvix.exe";
  const std::string gameIcon = install + "/Vantorix/game.ico";

  struct Case {
    std::u16string link;
    std::u16string icon;
    std::u16string description;
    std::string file;  // what is stored
    std::string entry;
  };
  // The install path has a blank, which puts the program in quotes. Path holds a single value and
  // not a command line, so the same blank stays bare there.
  const std::string exec = "Exec=\"" + launcher + "\"\nPath=" + install + "\n";
  const Case cases[] = {
      {std::u16string(programs) + u"\\Orvix\\Vantorix.lnk", Dos(gameIcon), u"Vantorix: Kyvern",
       Applications() + "/Orvix/Vantorix.desktop",
       "[Desktop Entry]\nType=Application\nName=Vantorix\nComment=Vantorix: Kyvern\n" + exec +
           "Icon=" + gameIcon + "\nTerminal=false\n"},
      {std::u16string(desktop) + u"\\Vantorix Kyvern.lnk", Dos(gameIcon), u"Vantorix: Kyvern",
       root_ + "/home/Desktop/Vantorix Kyvern.desktop",
       "[Desktop Entry]\nType=Application\nName=Vantorix Kyvern\nComment=Vantorix: Kyvern\n" +
           exec + "Icon=" + gameIcon + "\nTerminal=false\n"},
      // The launcher's own executable as icon: an ELF without icons, so the standard name. A
      // comment equal to the name is left out.
      {std::u16string(programs) + u"\\Orvix\\Orvix.lnk", Dos(launcher), u"Orvix",
       Applications() + "/Orvix/Orvix.desktop",
       "[Desktop Entry]\nType=Application\nName=Orvix\n" + exec +
           "Icon=application-x-executable\nTerminal=false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_EQ(SaveLink({Dos(launcher), u"", Dos(install), c.icon, 0, c.description}, c.link), S_OK);
    EXPECT_EQ(ReadText(c.file), c.entry);
    // The 8 is the length of ".desktop". Replacing it with ".lnk" gives the name the caller used,
    // under which nothing may have been stored.
    EXPECT_FALSE(fs::exists(c.file.substr(0, c.file.size() - 8) + ".lnk"));
    struct stat st {};
    ASSERT_EQ(stat(c.file.c_str(), &st), 0);
    // The mask keeps all permission bits, so the exact mode is compared: 0755 set by fchmod,
    // whatever the umask is.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (HaveTool("desktop-file-validate")) {
      EXPECT_EQ(ValidatorComplaints(c.file), "");
    }
  }
  // Nothing else was left behind (no temporary files).
  std::vector<std::string> names;
  // The order of a directory listing is unspecified, hence the sort before the comparison.
  for (const auto& e : fs::directory_iterator(Applications() + "/Orvix"))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Orvix.desktop", "Vantorix.desktop"}));
  // Comes after all other checks, so a missing tool marks the test as skipped without losing what
  // could be tested.
  if (!HaveTool("desktop-file-validate")) GTEST_SKIP() << "desktop-file-validate is missing";
}

// The layer finds names in any letter case, a desktop does not: paths to existing files are
// written as they are spelled on disk, so the game's icon shows even though the caller names
// its folder "Vantorix" and the game installed it as "vantorix". Missing files stay as given.
TEST_F(ShellLinkTest, ExistingPathsAreWrittenAsSpelledOnDisk) {
  const std::string install = root_ + "/Games/Orvix";
  fs::create_directories(install + "/vantorix");
  fs::create_directories(install + "/bin");
  std::ofstream(install + "/vantorix/game.ico") << "icon";
  std::ofstream(install + "/bin/orvix.exe") << "launcher";
  const std::u16string link = Dos(root_ + "/Games/link.lnk");
  // Each path differs from the disk in the case of at least one folder: "GAMES" and "Bin" in the
  // target, "games" in the working directory, the game's folder in the icon. The expected lines
  // have the disk's spelling throughout.
  ASSERT_EQ(SaveLink({Dos(root_ + "/GAMES/Orvix/Bin/orvix.exe"), u"", Dos(root_ + "/games/orvix"),
                      Dos(root_ + "/Games/Orvix/Vantorix/game.ico"), 0, u"Game"},
                     link),
            S_OK);
  const std::string entry = ReadText(root_ + "/Games/link.desktop");
  EXPECT_NE(entry.find("\nExec=" + install + "/bin/orvix.exe\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nPath=" + install + "\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nIcon=" + install + "/vantorix/game.ico\n"), std::string::npos) << entry;

  // "Missing/Game.ico" does not exist, so the lookup finds nothing to correct and the capitals
  // stay. The second save also goes over the link made by the first.
  ASSERT_EQ(SaveLink({Dos(install + "/bin/orvix.exe"), u"", Dos(install),
                      Dos(install + "/Missing/Game.ico"), 0, u"Game"},
                     link),
            S_OK);
  EXPECT_NE(ReadText(root_ + "/Games/link.desktop").find("\nIcon=" + install + "/Missing/Game.ico\n"),
            std::string::npos);
}

// Whatever the target's folder is called, the entry validates, reads back to the same target
// and arguments, and a desktop's launcher (GLib's, through "gio launch") starts exactly that
// program with exactly those arguments in the working directory.
TEST_F(ShellLinkTest, ExecStartsTheTargetWhateverItsPath) {
  struct Case {
    std::string folder;
    std::u16string arguments;             // canonical Windows quoting, so it reads back as is
    std::vector<std::string> arguments8;  // what the program gets
    bool launchable;
  };
  const Case cases[] = {
      {"plain", u"", {}, true},
      {"with blanks", u"-uninstall \"two words\" 100%", {"-uninstall", "two words", "100%"}, true},
      {"it's \"quoted\"", u"\"say \\\"hi\\\"\" c:\\dir\\", {"say \"hi\"", "c:\\dir\\"}, true},
      {"only\"quotes\"", u"\"a\\\"b\"", {"a\"b"}, true},
      {"$HOME `id` (x);#&|<>*?~", u"$PATH `x` %f", {"$PATH", "`x`", "%f"}, true},
      {"\u00dcn\u00efcode \u2713\tand tab", u"\u00e4", {"\u00e4"}, true},
      // GLib looks the program up before it undoes "%%", so it cannot start this one; the
      // entry is still valid and reads back.
      {"50% off", u"", {}, false},
  };
  const bool canValidate = HaveTool("desktop-file-validate");
  const bool canLaunch = HaveTool("gio");
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string folder = root_ + "/targets/" + c.folder;
    const std::string program = folder + "/orvix.exe";
    const std::string record = root_ + "/launched-" + std::to_string(index);
    const std::string entry = Applications() + "/Case " + std::to_string(index) + ".desktop";
    const std::u16string link =
        Dos(Applications()) + u"\\Case " + U16(std::to_string(index++)) + u".lnk";
    WriteRecorder(program, record);
    ASSERT_EQ(SaveLink({Dos(program), c.arguments, Dos(folder), u"", 0, u"test"}, link), S_OK);
    if (canValidate) {
      EXPECT_EQ(ValidatorComplaints(entry), "");
    }

    // Reading back needs no external tool, so this half of the test runs for each row, including
    // the one that cannot be launched.
    Fields back;
    ASSERT_EQ(LoadLink(link, &back), S_OK);
    EXPECT_EQ(back.target, Dos(program));
    EXPECT_EQ(back.arguments, c.arguments);
    EXPECT_EQ(back.workingDirectory, Dos(folder));

    if (!canLaunch || !c.launchable) continue;
    // Quiet, because the started program inherits the output of gio, and reading a shared pipe
    // would wait for that program too.
    ASSERT_EQ(RunProgram({"gio", "launch", entry}, true).exitCode, 0);
    // A launcher may return before the program it started has finished, so the record is polled
    // for. Its rename at the end makes its existence a sufficient sign.
    ASSERT_TRUE(test_support::Eventually([&] { return fs::exists(record); }));
    // The first line shows that Path was used as the working folder, the second that exactly this
    // program ran.
    std::string expected = folder + "\n" + program + "\n";
    for (const std::string& a : c.arguments8) expected += a + "\n";
    EXPECT_EQ(ReadText(record), expected);
  }
  if (!canValidate || !canLaunch) GTEST_SKIP() << "desktop-file-validate or gio is missing";
}

TEST_F(ShellLinkTest, LoadGivesTheFieldsBack) {
  const std::string folder = root_ + "/Program Files/Orvix";
  struct Case {
    const char* name;
    Fields saved;
    Fields loaded;  // what an entry can keep
  };
  // Three things change on the way through a file. The icon index 3 comes back as 0, because the
  // entry has no key for it. An icon that is an executable, or none, becomes the standard name and
  // is read back as that name, since it does not start with a slash. The uppercase "PNG" still
  // counts as an image. The first description needs an escape at both ends and for each control
  // character and the backslash.
  const Case cases[] = {
      {"image icon, text escapes",
       {Dos(folder + "/orvix.exe"), u"-a \"b c\"", Dos(folder), Dos(folder + "/icon.PNG"), 3,
        u" Line one\nline\ttwo \\ back\r "},
       {Dos(folder + "/orvix.exe"), u"-a \"b c\"", Dos(folder), Dos(folder + "/icon.PNG"), 0,
        u" Line one\nline\ttwo \\ back\r "}},
      {"executable icon, no working directory",
       {Dos(folder + "/orvix.exe"), u"", u"", Dos(folder + "/orvix.exe"), 0, u"Starts it"},
       {Dos(folder + "/orvix.exe"), u"", u"", u"application-x-executable", 0, u"Starts it"}},
      {"no icon, no description",
       {Dos(folder + "/orvix.exe"), u"", Dos(folder), u"", 0, u""},
       {Dos(folder + "/orvix.exe"), u"", Dos(folder), u"application-x-executable", 0, u""}},
  };
  const std::u16string link = Dos(Applications()) + u"\\Fields.lnk";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(SaveLink(c.saved, link), S_OK);
    if (HaveTool("desktop-file-validate")) {
      EXPECT_EQ(ValidatorComplaints(Applications() + "/Fields.desktop"), "");
    }
    Fields back;
    ASSERT_EQ(LoadLink(link, &back), S_OK);
    EXPECT_EQ(back.target, c.loaded.target);
    EXPECT_EQ(back.arguments, c.loaded.arguments);
    EXPECT_EQ(back.workingDirectory, c.loaded.workingDirectory);
    EXPECT_EQ(back.icon, c.loaded.icon);
    EXPECT_EQ(back.iconIndex, c.loaded.iconIndex);
    EXPECT_EQ(back.description, c.loaded.description);
  }
}

// The second link differs from the first in every field, so leftovers of the first entry would
// show: with the working directory empty, there must be no Path line.
TEST_F(ShellLinkTest, SecondSaveReplacesTheLink) {
  const std::string folder = root_ + "/game";
  fs::create_directories(folder);
  ASSERT_EQ(SaveLink({Dos(folder + "/old.exe"), u"", Dos(folder), u"", 0, u"Old"},
                     Dos(Applications()) + u"\\Game.lnk"),
            S_OK);
  // Another spelling of the same name replaces the file, keeping its name.
  ASSERT_EQ(SaveLink({Dos(folder + "/new.exe"), u"-x", u"", Dos(folder + "/new.svg"), 0, u"New"},
                     Dos(Applications()) + u"\\GAME.Lnk"),
            S_OK);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(Applications())) names.push_back(e.path().filename());
  // One entry is expected, so no sort is needed. The list also shows that no second spelling and
  // no temporary file stayed behind.
  EXPECT_EQ(names, std::vector<std::string>{"Game.desktop"});
  EXPECT_EQ(ReadText(Applications() + "/Game.desktop"),
            "[Desktop Entry]\nType=Application\nName=Game\nComment=New\nExec=" + folder +
                "/new.exe -x\nIcon=" + folder + "/new.svg\nTerminal=false\n");
}

TEST_F(ShellLinkTest, ReplacementIsRefusedForHeldOrReadOnlyLinks) {
  const std::string entry = Applications() + "/Held.desktop";
  const std::u16string link = Dos(Applications()) + u"\\Held.lnk";
  const Fields first{Dos(root_ + "/first.exe"), u"", u"", u"", 0, u"First"};
  const Fields second{Dos(root_ + "/second.exe"), u"", u"", u"", 0, u"Second"};
  struct Case {
    const char* name;
    ULONG share;  // an open of the entry with read access and this sharing; 0: none
    bool readOnly;
    HRESULT expected;
  };
  // The probe asks for write and delete access, so the first holder, who shares reading and
  // writing but not deletion, blocks the save. The second shares all three and the save goes
  // through while the handle is still open.
  const Case cases[] = {
      {"held without delete sharing", FILE_SHARE_READ | FILE_SHARE_WRITE, false,
       HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION)},
      {"held with full sharing", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, false,
       S_OK},
      {"read-only", 0, true, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before may have left another content or a read-only file. Removing it depends on the
    // folder's permissions, not the file's, so this works for both.
    fs::remove(entry);
    ASSERT_EQ(SaveLink(first, link), S_OK);
    const std::string before = ReadText(entry);
    HANDLE handle = nullptr;
    if (c.share != 0) {
      // The lengths below are in bytes, two for each unit. The string has to live until the open
      // call returns, since the structure just points into it.
      std::u16string nt = u"\\??\\" + Dos(entry);
      UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                          nt.data()};
      OBJECT_ATTRIBUTES attributes;
      InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
      IO_STATUS_BLOCK io{};
      ASSERT_EQ(NtOpenFile(&handle, FILE_READ_DATA, &attributes, &io, c.share, 0), STATUS_SUCCESS);
    }
    // Clears every write bit but keeps the file readable, so the comparison with `before` still
    // works. The refusal comes from these bits and holds even when the tests run as root.
    if (c.readOnly) chmod(entry.c_str(), 0555);
    EXPECT_EQ(SaveLink(second, link), c.expected);
    // A refused save must leave the old entry byte for byte, not merely report an error.
    if (FAILED(c.expected)) {
      EXPECT_EQ(ReadText(entry), before);
    } else {
      EXPECT_NE(ReadText(entry), before);
    }
    if (handle) NtClose(handle);
  }
}

TEST_F(ShellLinkTest, FailuresOfSetAndSave) {
  ComRef<IShellLinkW> link;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                             link.put()),
            S_OK);
  struct Case {
    const char* name;
    HRESULT hr;
  };
  const std::u16string good = Dos(root_ + "/x.exe");
  // The calls run while the array is being built, in the order of the rows and all on the same
  // object. None may change a field: the "no target" check after the loop depends on SetPath
  // having failed each time.
  const Case cases[] = {
      {"SetPath null", link->SetPath(nullptr)},
      {"SetPath another drive", link->SetPath(u"C:\\Games\\x.exe")},
      {"SetPath with \"=\"", link->SetPath(Dos(root_ + "/a=b/x.exe").c_str())},
      {"SetPath with a byte that is not UTF-8", link->SetPath((good + u"\xDCFF").c_str())},
      {"SetPath with a control character", link->SetPath((good + u"\x01").c_str())},
      {"SetWorkingDirectory another drive", link->SetWorkingDirectory(u"D:\\")},
      {"SetIconLocation with a lone surrogate", link->SetIconLocation(u"Z:\\a\xD800.png", 0)},
      {"SetArguments with a control character", link->SetArguments(u"-a\x1b")},
      {"SetDescription null", link->SetDescription(nullptr)},
  };
  for (const Case& c : cases) EXPECT_EQ(c.hr, E_INVALIDARG) << c.name;

  ComRef<IPersistFile> file;
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.put()), S_OK);
  const std::u16string entry = Dos(Applications()) + u"\\X.lnk";
  EXPECT_EQ(file->Save(entry.c_str(), TRUE), E_FAIL) << "no target";
  ASSERT_EQ(link->SetPath(good.c_str()), S_OK);
  // The missing folder is noticed while the link name is resolved, before a temporary file would
  // be created in it.
  EXPECT_EQ(file->Save((Dos(root_) + u"\\missing\\X.lnk").c_str(), TRUE),
            HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND));
  EXPECT_EQ(file->Save(Dos(Applications()).c_str(), TRUE), HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED))
      << "a folder";
  EXPECT_EQ(file->Save(nullptr, FALSE), E_INVALIDARG) << "no current file";

  // Saving under a name makes it the current file and the link clean; a change makes it dirty.
  EXPECT_EQ(file->IsDirty(), S_OK);
  ASSERT_EQ(file->Save(entry.c_str(), TRUE), S_OK);
  EXPECT_EQ(file->IsDirty(), S_FALSE);
  LPOLESTR current = nullptr;
  ASSERT_EQ(file->GetCurFile(&current), S_OK);
  EXPECT_EQ(std::u16string(current), entry);
  CoTaskMemFree(current);
  ASSERT_EQ(link->SetDescription(u"changed"), S_OK);
  EXPECT_EQ(file->IsDirty(), S_OK);
  // With a null name the save goes to the file remembered by the earlier one. The content is
  // checked as well, since the return value alone would not show where the text went.
  ASSERT_EQ(file->Save(nullptr, FALSE), S_OK);
  EXPECT_NE(ReadText(Applications() + "/X.desktop").find("Comment=changed\n"), std::string::npos);
}

TEST_F(ShellLinkTest, LoadRefusesWhatIsNotALink) {
  // A folder that has the stored form of a link's name, so that "Folder.lnk" resolves to it and
  // reaches the folder check in Load.
  fs::create_directories(Applications() + "/Folder.desktop");
  struct Case {
    const char* name;
    std::string file;  // created under applications with this content, unless empty
    std::string content;
    std::u16string link;
    HRESULT expected;
  };
  const std::u16string apps = Dos(Applications());
  // The first three rows fail before any content is read. The others are refused by the parser:
  // keys before any group header do not count, the type must be Application, an Exec must be
  // present, and it must be in the main group. The last row has both Type and Exec, but the second
  // header has ended the main group when Exec comes.
  const Case cases[] = {
      {"missing", "", "", apps + u"\\Missing.lnk", HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)},
      {"missing folder", "", "", apps + u"\\No\\Missing.lnk",
       HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND)},
      {"a folder", "", "", apps + u"\\Folder.lnk", HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
      {"no group", "Plain.desktop", "Type=Application\nExec=/bin/true\n", apps + u"\\Plain.lnk",
       E_FAIL},
      {"not an application", "Web.desktop",
       "[Desktop Entry]\nType=Link\nName=Web\nURL=https://example.org\n", apps + u"\\Web.lnk",
       E_FAIL},
      {"no command", "Empty.desktop", "[Desktop Entry]\nType=Application\nName=Empty\n",
       apps + u"\\Empty.lnk", E_FAIL},
      {"command in another group", "Other.desktop",
       "[Desktop Entry]\nType=Application\nName=O\n[Desktop Action x]\nExec=/bin/true\n",
       apps + u"\\Other.lnk", E_FAIL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) std::ofstream(Applications() + "/" + c.file) << c.content;
    Fields f;
    EXPECT_EQ(LoadLink(c.link, &f), c.expected);
  }
}

// Entries written by hand (or by another program) read with the format's own escapes.
TEST_F(ShellLinkTest, LoadReadsForeignEntries) {
  // Each oddity exercises one rule. Blanks around "=" in the Type line are dropped. "%F" has no
  // file to stand for and leaves no argument. "100%%" gives "100%" and loses its quotes. The
  // backslash before $HOME is no string escape and stands outside quotes, so it stays in the
  // argument. "\s" in Path becomes a blank.
  std::ofstream(Applications() + "/Foreign.desktop")
      << "# made elsewhere\n[Desktop Entry]\nName=Foreign\nName[de]=Fremd\n"
         "Type = Application\nExec=\"/opt/my app/run\" --file %F \"100%%\" \\$HOME\n"
         "Path=/opt/my\\sapp\nIcon=foreign\n";
  Fields f;
  ASSERT_EQ(LoadLink(Dos(Applications()) + u"\\Foreign.lnk", &f), S_OK);
  EXPECT_EQ(f.target, u"Z:\\opt\\my app\\run");
  EXPECT_EQ(f.arguments, u"--file 100% \\$HOME");
  EXPECT_EQ(f.workingDirectory, u"Z:\\opt\\my app");
  // The name has no leading slash, so it is given back as it stands and not as a DOS path.
  EXPECT_EQ(f.icon, u"foreign");
  EXPECT_EQ(f.description, u"");
}

// ---------------------------------------------------------------------------------------------
// Deletion

TEST_F(ShellLinkTest, DeleteShortcutsRemovesWhatCreationMade) {
  const std::u16string programs = Dos(Applications());
  const std::u16string desktop = Dos(root_ + "/home/Desktop");
  ASSERT_TRUE(CreateDirectoryW((programs + u"\\Orvix").c_str(), nullptr));
  const Fields fields{Dos(root_ + "/orvix.exe"), u"", u"", u"", 0, u"Orvix"};
  for (const std::u16string& link : {programs + u"\\Orvix\\Vantorix.lnk",
                                     programs + u"\\Orvix\\Orvix.lnk",
                                     desktop + u"\\Vantorix Kyvern.lnk"})
    ASSERT_EQ(SaveLink(fields, link), S_OK);

  // The folder holds links: it stays until they are gone.
  SetLastError(0);
  EXPECT_FALSE(RemoveDirectoryW((programs + u"\\Orvix").c_str()));
  EXPECT_EQ(GetLastError(), ERROR_DIR_NOT_EMPTY);

  struct Step {
    std::u16string link;
    DWORD error;  // 0: deleted
  };
  // The order matters, as later rows rely on earlier ones: a link deleted once must be reported
  // missing the second time, even when the first deletion used other letter case. A missing file
  // and a missing folder on the way give different codes.
  const Step steps[] = {
      {programs + u"\\Orvix\\Vantorix Kyvern.lnk", ERROR_FILE_NOT_FOUND},
      {programs + u"\\Orvix\\Vantorix.lnk", 0},
      {programs + u"\\Orvix\\ORVIX.LNK", 0},  // names are found whatever their case
      {programs + u"\\Orvix\\Orvix.lnk", ERROR_FILE_NOT_FOUND},
      {desktop + u"\\Vantorix Kyvern.lnk", 0},
      {desktop + u"\\Orvix.lnk", ERROR_FILE_NOT_FOUND},
      {desktop + u"\\Vantorix Kyvern.lnk", ERROR_FILE_NOT_FOUND},
      {programs + u"\\Gone\\Orvix.lnk", ERROR_PATH_NOT_FOUND},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(s.link));
    SetLastError(0);
    EXPECT_EQ(DeleteFileW(s.link.c_str()), s.error == 0 ? TRUE : FALSE);
    if (s.error != 0) {
      EXPECT_EQ(GetLastError(), s.error);
    }
  }
  // Both folders are empty although some deletions failed, so the failures were for links that did
  // not exist. The folder that could not be removed above now can be.
  EXPECT_TRUE(fs::is_empty(Applications() + "/Orvix"));
  EXPECT_TRUE(fs::is_empty(root_ + "/home/Desktop"));
  EXPECT_TRUE(RemoveDirectoryW((programs + u"\\Orvix").c_str()));
  EXPECT_FALSE(fs::exists(Applications() + "/Orvix"));
}

TEST_F(ShellLinkTest, DeleteFileAndRemoveDirectoryErrors) {
  const std::string base = root_ + "/del";
  fs::create_directories(base + "/full/inner");
  fs::create_directories(base + "/empty");
  // "notes.lnk" is written under its literal name and no "notes.desktop" exists beside it, so the
  // case below covers a plain file that merely ends in ".lnk".
  for (const char* name : {"/file", "/readonly", "/held", "/shared", "/notes.lnk"})
    std::ofstream(base + name) << "x";
  chmod((base + "/readonly").c_str(), 0444);
  // Opens through the NT layer, not with a plain file descriptor, because the sharing mode given
  // here is what the deletions below are tested against. The name buffer is local and is needed
  // just for the call.
  auto open = [](const std::string& posix, ULONG share) {
    std::u16string nt = u"\\??\\" + Dos(posix);
    UNICODE_STRING name{static_cast<USHORT>(nt.size() * 2), static_cast<USHORT>(nt.size() * 2),
                        nt.data()};
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, 0, nullptr, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE handle = nullptr;
    EXPECT_EQ(NtOpenFile(&handle, FILE_READ_DATA, &attributes, &io, share, 0), STATUS_SUCCESS);
    return handle;
  };
  HANDLE held = open(base + "/held", FILE_SHARE_READ);
  HANDLE shared = open(base + "/shared", FILE_SHARE_READ | FILE_SHARE_DELETE);

  struct Case {
    const char* name;
    bool directory;  // RemoveDirectoryW, else DeleteFileW
    std::string path;
    DWORD error;  // 0: success
    bool goneAfter;
  };
  // The rows build on each other: "file again" needs the first deletion, "a folder" needs the
  // empty folder still in place, and "missing folder" comes after its removal. For the shared
  // handle the deletion succeeds at once but the name stays, so `goneAfter` is false there.
  const Case cases[] = {
      {"file", false, base + "/file", 0, true},
      {"file again", false, base + "/file", ERROR_FILE_NOT_FOUND, true},
      {"missing folder on the way", false, base + "/none/file", ERROR_PATH_NOT_FOUND, true},
      {"read-only file", false, base + "/readonly", ERROR_ACCESS_DENIED, false},
      {"a folder", false, base + "/empty", ERROR_ACCESS_DENIED, false},
      {"held without delete sharing", false, base + "/held", ERROR_SHARING_VIOLATION, false},
      {"held with delete sharing: goes at the last close", false, base + "/shared", 0, false},
      {"a file named .lnk with no link stored under it", false, base + "/notes.lnk", 0, true},
      {"non-empty folder", true, base + "/full", ERROR_DIR_NOT_EMPTY, false},
      {"empty folder", true, base + "/empty", 0, true},
      {"missing folder", true, base + "/empty", ERROR_FILE_NOT_FOUND, true},
      {"a file", true, base + "/readonly", ERROR_DIRECTORY, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    std::u16string path = Dos(c.path);
    BOOL ok = c.directory ? RemoveDirectoryW(path.c_str()) : DeleteFileW(path.c_str());
    EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE);
    if (c.error != 0) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    EXPECT_EQ(fs::exists(c.path), !c.goneAfter);
  }
  // Closing the last handle completes the pending deletion, which the final check confirms. The
  // held file was never marked for deletion.
  NtClose(held);
  NtClose(shared);
  EXPECT_FALSE(fs::exists(base + "/shared"));
}

// ---------------------------------------------------------------------------------------------
// The component model

// Initialisation belongs to a thread: a worker that has not initialised cannot create objects,
// whatever the thread that started it did.
TEST(ComTest, InitialisationIsPerThread) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  std::vector<HRESULT> seen;
  // Starts as a non-null value so that the test can tell whether a failing call really clears the
  // output.
  void* object = reinterpret_cast<void*>(0x1);
  std::thread worker([&] {
    // Releases the object at once and passes on the code alone. The pointer is not reset here; the
    // next call overwrites it with null before doing anything else, and the last call fails, which
    // is why null is expected after the join.
    auto create = [&] {
      HRESULT hr = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IShellLinkW, &object);
      if (object) static_cast<IUnknown*>(object)->Release();
      return hr;
    };
    seen.push_back(create());
    // The worker's count goes to 1 here and to 2 with the next call. The third asks for the other
    // model and changes nothing. So creation still works after one CoUninitialize and fails after
    // the second. The extra flag of the first call is no part of the model, which is why the
    // second gives S_FALSE.
    seen.push_back(CoInitializeEx(nullptr, COINIT_MULTITHREADED | COINIT_DISABLE_OLE1DDE));
    seen.push_back(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    seen.push_back(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED));
    seen.push_back(create());
    CoUninitialize();
    seen.push_back(create());
    CoUninitialize();
    seen.push_back(create());
  });
  worker.join();
  // Balances the call of the main thread, whose count the worker did not touch. The two calls at
  // the end of the test fail and so need no counterpart.
  CoUninitialize();
  EXPECT_EQ(seen, (std::vector<HRESULT>{CO_E_NOTINITIALIZED, S_OK, S_FALSE, RPC_E_CHANGED_MODE,
                                        S_OK, S_OK, CO_E_NOTINITIALIZED}));
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(CoInitializeEx(reinterpret_cast<void*>(0x1), COINIT_MULTITHREADED), E_INVALIDARG);
  EXPECT_EQ(CoInitializeEx(nullptr, 0x100), E_INVALIDARG);
}

TEST(ComTest, CreateInstanceAndInterfaces) {
  ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
  // Differs from the shell link's class in one digit of its first field, so the whole identifier
  // has to be compared to tell them apart.
  constexpr CLSID kOther = {0x00021400, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
  constexpr IID kOtherIid = {0x12345678, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
  struct Case {
    const char* name;
    const CLSID& clsid;
    bool outer;
    DWORD context;
    const IID& iid;
    HRESULT expected;
  };
  // CLSCTX_ALL is accepted because it contains the in-process bit; a context with just a local
  // server does not. The last row gets as far as creating an object, which has to be deleted again
  // when the interface is refused.
  const Case cases[] = {
      {"shell link", CLSID_ShellLink, false, CLSCTX_INPROC_SERVER, IID_IShellLinkW, S_OK},
      {"any context with in-process", CLSID_ShellLink, false, CLSCTX_ALL, IID_IPersistFile, S_OK},
      {"IUnknown", CLSID_ShellLink, false, CLSCTX_INPROC_SERVER, IID_IUnknown, S_OK},
      {"other class", kOther, false, CLSCTX_INPROC_SERVER, IID_IUnknown, REGDB_E_CLASSNOTREG},
      {"out-of-process only", CLSID_ShellLink, false, CLSCTX_LOCAL_SERVER, IID_IUnknown,
       REGDB_E_CLASSNOTREG},
      {"aggregation", CLSID_ShellLink, true, CLSCTX_INPROC_SERVER, IID_IUnknown,
       CLASS_E_NOAGGREGATION},
      {"other interface", CLSID_ShellLink, false, CLSCTX_INPROC_SERVER, kOtherIid, E_NOINTERFACE},
  };
  // Any non-null object would do for the aggregation row. It is also the object whose interfaces
  // are compared after the loop.
  ComRef<IUnknown> outer;
  ASSERT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             outer.put()),
            S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CoCreateInstance(c.clsid, c.outer ? outer.get() : nullptr, c.context, c.iid,
                               &object),
              c.expected);
    // Ties the pointer to the code: set on success, null on each failure, although it held 0x1
    // before the call.
    EXPECT_EQ(object != nullptr, SUCCEEDED(c.expected));
    if (object) static_cast<IUnknown*>(object)->Release();
  }
  EXPECT_EQ(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                             nullptr),
            E_POINTER);

  // One object behind both interfaces: each leads to the other and to the same identity.
  ComRef<IShellLinkW> link;
  ComRef<IPersistFile> file;
  ComRef<IUnknown> fromLink, fromFile;
  ASSERT_EQ(outer->QueryInterface(IID_IShellLinkW, link.put()), S_OK);
  ASSERT_EQ(link->QueryInterface(IID_IPersistFile, file.put()), S_OK);
  ASSERT_EQ(link->QueryInterface(IID_IUnknown, fromLink.put()), S_OK);
  ASSERT_EQ(file->QueryInterface(IID_IUnknown, fromFile.put()), S_OK);
  // The pointers are compared as IUnknown. The two interface pointers themselves belong to
  // different bases of the object and are not meant to be equal.
  EXPECT_EQ(fromLink.get(), fromFile.get());
  EXPECT_EQ(fromLink.get(), outer.get());
  CLSID classId{};
  EXPECT_EQ(file->GetClassID(&classId), S_OK);
  EXPECT_TRUE(classId == CLSID_ShellLink);
  void* none = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(file->QueryInterface(kOtherIid, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  // Released by hand, because the holders would otherwise let go at the end of the scope, after
  // CoUninitialize.
  link.Reset();
  file.Reset();
  fromLink.Reset();
  fromFile.Reset();
  outer.Reset();
  CoUninitialize();
}

// Every code the model and the link object give has a text for error records.
TEST(ComTest, EveryCodeHasAMessage) {
  const HRESULT codes[] = {
      CO_E_NOTINITIALIZED, REGDB_E_CLASSNOTREG, CLASS_E_NOAGGREGATION, RPC_E_CHANGED_MODE,
      E_NOINTERFACE, E_POINTER, E_INVALIDARG, E_OUTOFMEMORY, E_FAIL,
      HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
      HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED), HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION),
      HRESULT_FROM_WIN32(ERROR_DISK_FULL), HRESULT_FROM_WIN32(ERROR_INVALID_NAME),
      HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), HRESULT_FROM_WIN32(ERROR_BAD_PATHNAME)};
  for (HRESULT code : codes) {
    // With the allocate flag FormatMessageA takes the address of this pointer, cast to a text, and
    // stores its own buffer there; LocalFree gives it back. It starts as null so that a failed
    // call leaves nothing undefined to free.
    char* text = nullptr;
    DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, static_cast<DWORD>(code), 0,
                             reinterpret_cast<LPSTR>(&text), 0, nullptr);
    EXPECT_GT(n, 0u) << std::hex << static_cast<DWORD>(code);
    LocalFree(text);
  }
}

}  // namespace
