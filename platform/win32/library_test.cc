/*
 * Exercises LoadLibraryW, GetProcAddress, FreeLibrary and GetModuleHandleW on real files, checking
 * results together with last-error codes. The fixture gives a test its own temporary folder, and
 * its helper writes a file there and returns the DOS path that LoadLibraryW takes. Successful
 * loads use a small probe library exporting LayerProbeAnswer; failures use absent names and
 * crafted bytes. The last error is set to 0 before a call whose error code is checked, so a code
 * left by an earlier call cannot satisfy the check.
 */
#include "platform/win32/library.h"

#include <dlfcn.h>
#include <elf.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/win32/errors.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

class LibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvix-library-XXXXXX";
    // mkdtemp replaces the X characters in place, so the pattern must be a writable array and is
    // copied to dir_ only afterwards.
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The file's DOS path.
  std::u16string Write(const std::string& name, const std::string& content) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out.
    std::ofstream(dir_ + "/" + name, std::ios::binary) << content;
    return platform::PosixToDosPath(dir_ + "/" + name);
  }

  std::string dir_;
};

// The test fixture built beside the test executable.
constexpr const char16_t* kProbe = u"layer_probe.dll";

TEST_F(LibraryTest, FindsALibraryInTheExecutablesFolderInAnyCase) {
  for (const char16_t* name : {kProbe, u"LAYER_PROBE.DLL", u"Layer_Probe.Dll"}) {
    SCOPED_TRACE(platform::Utf16ToUtf8Lossy(name));
    HMODULE module = LoadLibraryW(name);
    ASSERT_NE(module, nullptr) << GetLastError();
    // FARPROC has no real signature; the pointer must be cast back to the function's own type
    // before it is called.
    auto answer = reinterpret_cast<int (*)()>(GetProcAddress(module, "LayerProbeAnswer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    SetLastError(0);
    EXPECT_EQ(GetProcAddress(module, "NoSuchExport"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
    EXPECT_TRUE(FreeLibrary(module));
  }
}

TEST_F(LibraryTest, LoadsByDosPath) {
  // The link leads to the test executable whatever the working directory is.
  fs::path probe = fs::read_symlink("/proc/self/exe").parent_path() / "layer_probe.dll";
  fs::copy_file(probe, dir_ + "/copy.dll");
  HMODULE module = LoadLibraryW(platform::PosixToDosPath(dir_ + "/copy.dll").c_str());
  ASSERT_NE(module, nullptr) << GetLastError();
  EXPECT_NE(GetProcAddress(module, "LayerProbeAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));
}

TEST_F(LibraryTest, FailuresHaveWindowsCodes) {
  std::string elf32(64, '\0');
  std::memcpy(elf32.data(), ELFMAG, SELFMAG);
  // The ELF magic is right but the class is 32-bit, so a check of the magic alone would let this
  // file through.
  elf32[EI_CLASS] = ELFCLASS32;
  elf32[EI_DATA] = ELFDATA2LSB;
  elf32[EI_VERSION] = EV_CURRENT;

  // Holds embedded zeros, so the length comes from sizeof less the terminator: 14 bytes. A string
  // built from the bare pointer would stop after three.
  static const char kDosHeader[] = "MZ\x90\0\3\0\0\0\4\0\0\0\xff\xff";

  struct Case {
    const char* name;
    std::u16string file;
    DWORD error;
  };
  const Case cases[] = {
      {"missing, bare name", u"orvix_no_such_library.dll", ERROR_MOD_NOT_FOUND},
      {"missing, full path", platform::PosixToDosPath(dir_ + "/absent.dll"), ERROR_MOD_NOT_FOUND},
      {"other drive", u"C:\\Windows\\qv.dll", ERROR_MOD_NOT_FOUND},
      {"a Windows program", Write("x.dll", std::string(kDosHeader, sizeof kDosHeader - 1)),
       ERROR_BAD_EXE_FORMAT},
      {"empty file", Write("empty.dll", ""), ERROR_BAD_EXE_FORMAT},
      {"text file", Write("text.dll", std::string(200, 'x')), ERROR_BAD_EXE_FORMAT},
      {"32-bit ELF", Write("elf32.dll", elf32), ERROR_BAD_EXE_FORMAT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetLastError(0);
    EXPECT_EQ(LoadLibraryW(c.file.c_str()), nullptr);
    EXPECT_EQ(GetLastError(), c.error);
  }
}

TEST_F(LibraryTest, ModulesThatAreNotLoadedFailCleanly) {
  HMODULE module = LoadLibraryW(kProbe);
  ASSERT_NE(module, nullptr) << GetLastError();
  ASSERT_EQ(LoadLibraryW(kProbe), module);  // loaded twice: freed twice
  EXPECT_TRUE(FreeLibrary(module));
  // One of the two loads is still outstanding, so the module must still resolve names.
  EXPECT_NE(GetProcAddress(module, "LayerProbeAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(module));

  // Freed as often as loaded, a random address, a text: no module.
  int notAModule = 0;
  // The first handle was valid until the last FreeLibrary; the other two point at readable memory
  // that is no module.
  for (HMODULE stale : {module, static_cast<HMODULE>(&notAModule),
                        static_cast<HMODULE>(const_cast<char*>("text"))}) {
    SetLastError(0);
    EXPECT_FALSE(FreeLibrary(stale));
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
    SetLastError(0);
    EXPECT_EQ(GetProcAddress(stale, "LayerProbeAnswer"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
  }
  // Loaded again afterwards, it works again.
  HMODULE again = LoadLibraryW(kProbe);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(GetProcAddress(again, "LayerProbeAnswer"), nullptr);
  EXPECT_TRUE(FreeLibrary(again));
}

TEST_F(LibraryTest, NtdllIsAMessageModuleOnly) {
  HMODULE ntdll = LoadLibraryW(u"NTDLL.DLL");
  ASSERT_NE(ntdll, nullptr);
  EXPECT_EQ(LoadLibraryW(u"ntdll.dll"), ntdll);
  SetLastError(0);
  // The error must blame the name, not the module: the handle itself is recognised.
  EXPECT_EQ(GetProcAddress(ntdll, "NtCreateFile"), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_PROC_NOT_FOUND);
  EXPECT_TRUE(FreeLibrary(ntdll));
  EXPECT_TRUE(FreeLibrary(ntdll));
}

TEST_F(LibraryTest, OwnModuleIsTheExecutablesElfHeader) {
  HMODULE self = GetModuleHandleW(nullptr);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(std::memcmp(self, ELFMAG, SELFMAG), 0);
  // The executable itself, not a library: the address lies inside its first mapping.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&GetModuleHandleW), &info), 0);
  EXPECT_EQ(info.dli_fbase, self);
}

}  // namespace
