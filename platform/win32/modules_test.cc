/*
 * Checks the stack capture, the module list and the symbol handler against answers obtained
 * another way: compiler built-ins for return addresses, dladdr for load addresses and the ELF file
 * on disk for build-ids. The capture tests call through small non-inlined helpers, so the
 * innermost entries are known in advance. The symbol handler tests share a fixture that loads
 * copies of a probe library and, after each test, ends the process-wide session and unloads them.
 * Within a test the order matters: a session knows only the modules loaded when SymInitialize ran,
 * so probes are loaded before or after it on purpose.
 */
#include "platform/win32/modules.h"

#include <dlfcn.h>
#include <elf.h>
#include <gnu/libc-version.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/win32/errors.h"
#include "platform/win32/library.h"
#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Stack capture

// Each records the return address into its caller, so the test knows what the capture must see.
[[gnu::noinline]] USHORT CaptureHere(ULONG skip, ULONG count, void** frames, PULONG hash,
                                     void** returns) {
  // This address lies in CaptureBelow, just after its call of CaptureHere. The tests expect it at
  // index 1 when nothing is skipped and at index 0 with a skip of 1.
  returns[0] = __builtin_return_address(0);
  USHORT n = RtlCaptureStackBackTrace(skip, count, frames, hash);
  asm volatile("" ::: "memory");  // keeps the call from becoming a tail call
  return n;
}

// Adds the second known frame. Slot 1 is filled here and slot 0 by CaptureHere, so `returns` must
// have room for two addresses.
[[gnu::noinline]] USHORT CaptureBelow(ULONG skip, ULONG count, void** frames, PULONG hash,
                                      void** returns) {
  returns[1] = __builtin_return_address(0);
  USHORT n = CaptureHere(skip, count, frames, hash, returns);
  // Work left after the call keeps this function's frame on the stack. With a tail call
  // CaptureHere would return straight to the test and the entry for CaptureBelow would be missing.
  asm volatile("" ::: "memory");
  return n;
}

TEST(StackCapture, SkipCountsFramesAboveTheCaller) {
  void* returns[2] = {};
  void* frames[3][8] = {};
  USHORT counts[3];
  for (ULONG skip = 0; skip < 3; ++skip)
    counts[skip] = CaptureBelow(skip, 8, frames[skip], nullptr, returns);

  // Skip 0 starts inside CaptureHere, 1 in CaptureBelow (where CaptureHere returns to), 2 in
  // this test (where CaptureBelow returns to).
  for (USHORT n : counts) EXPECT_EQ(n, 8);
  // Entry 0 is the return address into CaptureHere itself, behind the capture call, whereas
  // returns[0] points into CaptureBelow.
  EXPECT_NE(frames[0][0], returns[0]);
  EXPECT_EQ(frames[0][1], returns[0]);
  EXPECT_EQ(frames[0][2], returns[1]);
  EXPECT_EQ(frames[1][0], returns[0]);
  EXPECT_EQ(frames[1][1], returns[1]);
  EXPECT_EQ(frames[2][0], returns[1]);
  // Above the differing call sites the three captures see the same stack.
  for (int i = 3; i < 8; ++i) {
    // A capture that skips s frames holds at index i - s what the full one holds at i. For i = 3
    // that compares frames[1][2] and frames[2][1] with frames[0][3]; the loop ends at 7 because
    // frames[0] has no entry beyond it.
    EXPECT_EQ(frames[1][i - 1], frames[0][i]);
    EXPECT_EQ(frames[2][i - 2], frames[0][i]);
  }
}

TEST(StackCapture, CountLimitHashAndTheEndOfTheStack) {
  void* returns[2];
  void* all[512] = {};
  // A start value other than 0 shows that the capture sets the hash instead of adding to what was
  // there.
  ULONG hash = 1;
  USHORT depth = CaptureBelow(0, 512, all, &hash, returns);
  ASSERT_GT(depth, 3);
  ASSERT_LT(depth, 512);  // a test's stack is not that deep: this is the whole stack
  // Each address is cut to ULONG before it is added. Unsigned addition wraps, so this gives the
  // same low bits as cutting the full sum at the end.
  ULONG sum = 0;
  for (USHORT i = 0; i < depth; ++i)
    sum += static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(all[i]));
  EXPECT_EQ(hash, sum);

  struct Case {
    ULONG skip;
    ULONG count;
    USHORT expected;
  };
  // The depth measured above stays valid in the loop, since CaptureBelow is again called directly
  // from this test. With a depth of 20, a skip of 18 leaves entries 18 and 19, hence 2. Entry 2 of
  // a full capture is the return address into this test and differs between the two call sites, so
  // the first case stops before it.
  const Case cases[] = {
      {0, 2, 2},                              // cut to the count asked for
      {1, 0, 0},                              // nothing asked for
      {static_cast<ULONG>(depth - 2), 8, 2},  // the stack ends first
      {static_cast<ULONG>(depth), 8, 0},      // everything skipped
      {0xFFFFFFF0u, 8, 0},                    // far beyond the stack
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "skip " << c.skip << " count " << c.count);
    void* frames[8];
    // The marker makes untouched slots recognisable: after a capture of n frames, slots n to 7
    // must still hold it.
    std::fill(std::begin(frames), std::end(frames), reinterpret_cast<void*>(0x5a5a));
    // When nothing is captured the expected hash is 0, so this 1 must be overwritten even then.
    ULONG caseHash = 1;
    USHORT n = CaptureBelow(c.skip, c.count, frames, &caseHash, returns);
    EXPECT_EQ(n, c.expected);
    ULONG expectedHash = 0;
    for (USHORT i = 0; i < n; ++i) {
      EXPECT_EQ(frames[i], all[c.skip + i]);
      expectedHash += static_cast<ULONG>(reinterpret_cast<std::uintptr_t>(all[c.skip + i]));
    }
    EXPECT_EQ(caseHash, expectedHash);
    for (std::size_t i = n; i < std::size(frames); ++i)
      EXPECT_EQ(frames[i], reinterpret_cast<void*>(0x5a5a)) << "written past the count";
  }
  // Without a buffer the call reports no frames, although 8 were asked for.
  EXPECT_EQ(RtlCaptureStackBackTrace(0, 8, nullptr, nullptr), 0);
}

// Recurses `depth` times, then captures.
[[gnu::noinline]] USHORT CaptureDeep(int depth, ULONG skip, ULONG count, void** frames) {
  if (depth == 0) return RtlCaptureStackBackTrace(skip, count, frames, nullptr);
  USHORT n = CaptureDeep(depth - 1, skip, count, frames);
  // Keeps the recursion from being turned into a loop, which would leave one frame where the test
  // needs hundreds.
  asm volatile("" ::: "memory");
  return n;
}

TEST(StackCapture, DeepStacksAreCapturedWhole) {
  std::vector<void*> all(2000);
  // The recursion alone contributes 600 return addresses. A result below 2000 means that the
  // capture ended with the stack and not with the buffer.
  USHORT depth = CaptureDeep(600, 0, 2000, all.data());
  ASSERT_GT(depth, 600);
  ASSERT_LT(depth, 2000);
  // The recursion's frames all return to the same place.
  EXPECT_EQ(all[10], all[500]);

  void* tail[8];
  // Skipping all but five frames reaches the outermost ones, beyond the whole recursion. With a
  // depth of 620 the skip is 615, and entries 615 to 619 come back although 8 were asked for.
  ASSERT_EQ(CaptureDeep(600, depth - 5, 8, tail), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tail[i], all[depth - 5 + i]);
}

// ---------------------------------------------------------------------------------------------
// Module list and symbol handler

// The GNU build-id of an ELF file on disk, read through its section headers (the layer reads it
// from the mapped note segments). Empty when the file has none.
std::string FileBuildId(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < sizeof(Elf64_Ehdr)) return {};
  Elf64_Ehdr header;
  std::memcpy(&header, file.data(), sizeof header);
  // Copies header i out of the section table. The copy avoids reading a struct in place from a
  // character buffer, where its alignment is not assured.
  auto section = [&](int i) {
    Elf64_Shdr s;
    std::memcpy(&s, file.data() + header.e_shoff + static_cast<std::size_t>(i) * header.e_shentsize,
                sizeof s);
    return s;
  };
  // Section names are stored in a section of their own; each header's sh_name is an offset into
  // it.
  const Elf64_Shdr names = section(header.e_shstrndx);
  for (int i = 0; i < header.e_shnum; ++i) {
    Elf64_Shdr s = section(i);
    if (std::strcmp(file.data() + names.sh_offset + s.sh_name, ".note.gnu.build-id") != 0) continue;
    Elf64_Nhdr note;
    std::memcpy(&note, file.data() + s.sh_offset, sizeof note);
    // A note is a 12-byte header, the owner's name padded to a multiple of 4, then the descriptor,
    // here the build-id. For the name "GNU" with its terminator n_namesz is 4, so the id starts 12
    // + 4 = 16 bytes into the section.
    std::size_t desc = s.sh_offset + sizeof note + ((note.n_namesz + 3) & ~3u);
    return file.substr(desc, note.n_descsz);
  }
  return {};
}

// Takes the bytes as they lie in memory, so the comparison does not depend on how the GUID's
// integer fields would be read or printed.
std::string Guid16(const GUID& guid) {
  return std::string(reinterpret_cast<const char*>(&guid), sizeof guid);
}

// Brings an id to the size of a GUID: a 20-byte id loses its last 4 bytes, an 8-byte id gains 8
// zero bytes.
std::string ExpectedGuid(const std::string& buildId) {
  std::string sixteen = buildId.substr(0, 16);
  sixteen.resize(16, '\0');
  return sixteen;
}

// Asks twice: first without a buffer for the size, then with one that has 16 slots to spare in
// case the list grows in between. The second answer decides the final length. With 12 modules, 96
// bytes are needed, 28 slots are offered and 12 remain.
std::vector<HMODULE> EnumModules() {
  DWORD needed = 0;
  EXPECT_TRUE(K32EnumProcessModules(GetCurrentProcess(), nullptr, 0, &needed));
  std::vector<HMODULE> modules(needed / sizeof(HMODULE) + 16);
  EXPECT_TRUE(K32EnumProcessModules(GetCurrentProcess(), modules.data(),
                                    static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &needed));
  modules.resize(needed / sizeof(HMODULE));
  return modules;
}

// Clears the whole structure first, padding included, so that tests can compare two answers with
// memcmp. It also sets SizeOfStruct, without which the query is refused. On failure the last error
// is left for the caller to read.
bool ModuleInfo(DWORD64 address, IMAGEHLP_MODULE64* info) {
  std::memset(info, 0, sizeof *info);
  info->SizeOfStruct = sizeof *info;
  return SymGetModuleInfo64(GetCurrentProcess(), address, info) != FALSE;
}

DWORD64 AddressOf(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Zero-initialised, so it lies in the executable's memory beyond its file content.
char g_zeroFilled[1 << 16];

// The probe library is expected beside the running binary, so the tests do not depend on the
// working directory.
fs::path ExecutableFolder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

class SymbolHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/orvix-modules-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    // The result is ignored because a test may have ended its session or never started one. A
    // session left open would make the next test's SymInitialize fail.
    SymCleanup(GetCurrentProcess());
    for (void* library : loaded_) dlclose(library);
    fs::remove_all(dir_);
  }

  // A copy of the layer's probe library under `name`, loaded; returns its exported function.
  const void* LoadProbeCopy(const std::string& name) {
    // Each copy is a separate file, so the loader maps it as a module of its own and several can
    // be loaded at once.
    fs::copy_file(ExecutableFolder() / "layer_probe.dll", dir_ / name);
    void* library = dlopen((dir_ / name).c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(library, nullptr) << dlerror();
    // The failure is recorded with EXPECT and a null result, since the ASSERT macros cannot be
    // used in a function that returns a value.
    if (library == nullptr) return nullptr;
    loaded_.push_back(library);
    return dlsym(library, "LayerProbeAnswer");
  }

  fs::path dir_;
  // Handles from dlopen, each owed one dlclose. A test that closes one itself must also remove it
  // here, or TearDown would close it again.
  std::vector<void*> loaded_;
};

TEST_F(SymbolHandler, EnumeratesTheExecutableFirstThenLibraries) {
  std::vector<HMODULE> modules = EnumModules();
  ASSERT_GE(modules.size(), 2u);
  EXPECT_EQ(modules[0], GetModuleHandleW(nullptr));

  // libc's handle is where the loader mapped it.
  Dl_info libc;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
  EXPECT_NE(std::find(modules.begin(), modules.end(), libc.dli_fbase), modules.end());

  // Too small a buffer: filled as far as it goes, the size needed still reported.
  HMODULE two[2] = {nullptr, reinterpret_cast<HMODULE>(0x5a5a)};
  DWORD needed = 0;
  // 11 bytes hold one whole 8-byte handle. The 3 left over must not receive part of a second, so
  // two[1] keeps its marker.
  ASSERT_TRUE(K32EnumProcessModules(GetCurrentProcess(), two, sizeof(HMODULE) + 3, &needed));
  EXPECT_EQ(two[0], modules[0]);
  EXPECT_EQ(two[1], reinterpret_cast<HMODULE>(0x5a5a));
  EXPECT_EQ(needed, modules.size() * sizeof(HMODULE));

  // Clears the error so that the code read below can only come from the failing call.
  SetLastError(0);
  EXPECT_FALSE(K32EnumProcessModules(reinterpret_cast<HANDLE>(0x40), two, sizeof two, &needed));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(SymbolHandler, DescribesTheExecutableAndLibc) {
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));

  // The executable, asked by an address inside it: named as it was started, build-id as on disk.
  IMAGEHLP_MODULE64 info;
  ASSERT_TRUE(ModuleInfo(AddressOf(reinterpret_cast<void*>(&FileBuildId)), &info))
      << GetLastError();
  EXPECT_EQ(info.SizeOfStruct, sizeof info);
  EXPECT_EQ(info.BaseOfImage, AddressOf(GetModuleHandleW(nullptr)));
  EXPECT_GT(info.BaseOfImage + info.ImageSize, AddressOf(reinterpret_cast<void*>(&FileBuildId)));
  // The array occupies memory but no space in the file, so this holds only if ImageSize counts the
  // segments' size in memory. Its end may coincide with the end of the image, hence GE.
  EXPECT_GE(info.BaseOfImage + info.ImageSize, AddressOf(std::end(g_zeroFilled)));
  EXPECT_STREQ(info.ModuleName, program_invocation_short_name);  // "platform_tests"
  WCHAR path[4096];
  DWORD length = GetModuleFileNameW(nullptr, path, 4096);
  EXPECT_EQ(info.ImageName, platform::Utf16ToUtf8Lossy(std::u16string_view(path, length)));
  std::string exeId = FileBuildId("/proc/self/exe");
  ASSERT_FALSE(exeId.empty()) << "the build gives executables a build-id";
  EXPECT_EQ(Guid16(info.PdbSig70), ExpectedGuid(exeId));
  EXPECT_EQ(info.PdbAge, 0u);
  EXPECT_EQ(info.SymType, SymPdb);

  // The same module when asked by its base.
  IMAGEHLP_MODULE64 byBase;
  ASSERT_TRUE(ModuleInfo(info.BaseOfImage, &byBase));
  // Covers the padding too, which works because ModuleInfo clears both structures before the
  // query.
  EXPECT_EQ(std::memcmp(&byBase, &info, sizeof info), 0);

  // libc: "libc.so.6" is named "libc".
  Dl_info libc;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&gnu_get_libc_version), &libc), 0);
  ASSERT_TRUE(ModuleInfo(AddressOf(reinterpret_cast<void*>(&gnu_get_libc_version)), &info));
  EXPECT_EQ(info.BaseOfImage, AddressOf(libc.dli_fbase));
  EXPECT_STREQ(info.ModuleName, "libc");
  std::string libcPath = fs::canonical(libc.dli_fname);
  EXPECT_EQ(Guid16(info.PdbSig70), ExpectedGuid(FileBuildId(libcPath)));
  EXPECT_EQ(std::string(info.ImageName).substr(0, 2), "Z:");
}

TEST_F(SymbolHandler, NamesWithoutTheirExtension) {
  struct Case {
    const char* file;
    const char* name;
  };
  // Only the last extension is dropped, so "Probe.Module" keeps its dot, while ".so" ends the name
  // even with a version behind it. ModuleName has 32 characters, which leaves 31 beside the
  // terminator.
  const Case cases[] = {
      {"qv.dll", "qv"},
      {"libprobe.so.1", "libprobe"},
      {"libprobe2.so", "libprobe2"},
      {"Probe.Module.dll", "Probe.Module"},
      {"noextension", "noextension"},
      {"a-name-of-forty-characters-for-the-test.dll",
       "a-name-of-forty-characters-for-"},  // cut to 31
  };
  std::vector<const void*> functions;
  // The copies must be loaded before SymInitialize, because the session does not pick up later
  // modules.
  for (const Case& c : cases) functions.push_back(LoadProbeCopy(c.file));
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    IMAGEHLP_MODULE64 info;
    ASSERT_TRUE(ModuleInfo(AddressOf(functions[i]), &info)) << GetLastError();
    EXPECT_STREQ(info.ModuleName, cases[i].name);
    // The expected path is the Unix path behind the drive "Z:", with its slashes turned round:
    // /tmp/x/qv.dll becomes Z:\tmp\x\qv.dll.
    std::string dos = "Z:" + (dir_ / cases[i].file).string();
    std::replace(dos.begin(), dos.end(), '/', '\\');
    EXPECT_EQ(std::string(info.ImageName), dos);
  }
}

TEST_F(SymbolHandler, SessionHoldsTheModulesLoadedWhenItStarted) {
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  const void* probe = LoadProbeCopy("late_probe.dll");
  ASSERT_NE(probe, nullptr);

  IMAGEHLP_MODULE64 info;
  SetLastError(0);
  EXPECT_FALSE(ModuleInfo(AddressOf(probe), &info));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);

  // A new session sees the library, and the module list has it under the same handle.
  ASSERT_TRUE(SymCleanup(GetCurrentProcess()));
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  ASSERT_TRUE(ModuleInfo(AddressOf(probe), &info)) << GetLastError();
  EXPECT_STREQ(info.ModuleName, "late_probe");
  std::vector<HMODULE> modules = EnumModules();
  EXPECT_NE(std::find(modules.begin(), modules.end(), reinterpret_cast<HMODULE>(info.BaseOfImage)),
            modules.end());
  Dl_info where;
  ASSERT_NE(dladdr(probe, &where), 0);
  EXPECT_EQ(info.BaseOfImage, AddressOf(where.dli_fbase));
  EXPECT_LT(AddressOf(probe), info.BaseOfImage + info.ImageSize);
  EXPECT_EQ(Guid16(info.PdbSig70), ExpectedGuid(FileBuildId(dir_ / "late_probe.dll")));
}

TEST_F(SymbolHandler, SessionStillDescribesAModuleUnloadedSinceItStarted) {
  const void* probe = LoadProbeCopy("gone_probe.dll");
  ASSERT_NE(probe, nullptr);
  // Read from the file before the library is unloaded, as a reference that depends on neither the
  // mapping nor the session.
  const std::string id = FileBuildId(dir_ / "gone_probe.dll");
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  IMAGEHLP_MODULE64 before;
  ASSERT_TRUE(ModuleInfo(AddressOf(probe), &before));

  // Unmapped now: the answer comes from what the session recorded, not from the module's memory.
  ASSERT_EQ(dlclose(loaded_.back()), 0);
  loaded_.pop_back();
  IMAGEHLP_MODULE64 after;
  // The old base serves only as a number to look up; nothing is mapped there for this module any
  // more.
  ASSERT_TRUE(ModuleInfo(before.BaseOfImage, &after)) << GetLastError();
  EXPECT_EQ(std::memcmp(&after, &before, sizeof after), 0);
  EXPECT_STREQ(after.ModuleName, "gone_probe");
  EXPECT_EQ(Guid16(after.PdbSig70), ExpectedGuid(id));

  // A new session no longer has it, and the module list no longer names it.
  ASSERT_TRUE(SymCleanup(GetCurrentProcess()));
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  std::vector<HMODULE> modules = EnumModules();
  EXPECT_EQ(std::find(modules.begin(), modules.end(), reinterpret_cast<HMODULE>(before.BaseOfImage)),
            modules.end());
  SetLastError(0);
  EXPECT_FALSE(ModuleInfo(before.BaseOfImage, &after));
  EXPECT_EQ(GetLastError(), ERROR_MOD_NOT_FOUND);
}

TEST_F(SymbolHandler, LibraryWithoutBuildIdHasAZeroSignature) {
  // A copy of the probe whose build-id note is turned into a note of another type.
  fs::copy_file(ExecutableFolder() / "layer_probe.dll", dir_ / "source.dll");
  std::string id = FileBuildId(dir_ / "source.dll");
  ASSERT_FALSE(id.empty());
  std::fstream file(dir_ / "source.dll", std::ios::in | std::ios::out | std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // In the file the owner's name comes directly before the id, so searching for both together
  // finds this note and not some other "GNU" one. The explicit length 4 keeps the terminator in
  // the search string.
  std::size_t at = bytes.find(std::string("GNU\0", 4) + id);
  ASSERT_NE(at, std::string::npos);
  // The value only has to differ from NT_GNU_BUILD_ID, the type that marks a build-id.
  Elf64_Word otherType = 0x7f;
  // The type is the last word of the note's header, directly before the name. Overwriting it in
  // place keeps every offset and size in the file valid.
  file.seekp(static_cast<std::streamoff>(at - sizeof(Elf64_Word)));
  file.write(reinterpret_cast<const char*>(&otherType), sizeof otherType);
  // Closing writes out the buffered change, which must be in the file before dlopen maps it.
  file.close();
  fs::rename(dir_ / "source.dll", dir_ / "unmarked.dll");

  void* library = dlopen((dir_ / "unmarked.dll").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  loaded_.push_back(library);
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  IMAGEHLP_MODULE64 info;
  ASSERT_TRUE(ModuleInfo(AddressOf(dlsym(library, "LayerProbeAnswer")), &info));
  EXPECT_STREQ(info.ModuleName, "unmarked");
  EXPECT_EQ(Guid16(info.PdbSig70), std::string(16, '\0'));
  EXPECT_EQ(info.SymType, SymExport);
}

TEST_F(SymbolHandler, FailuresHaveWindowsCodes) {
  const DWORD64 inExecutable = AddressOf(GetModuleHandleW(nullptr));
  IMAGEHLP_MODULE64 info;
  // The query runs while the argument is evaluated, so its error code is already set when the body
  // reads it.
  auto lastErrorOf = [](BOOL result) {
    EXPECT_FALSE(result);
    return GetLastError();
  };

  // Without a session.
  EXPECT_EQ(lastErrorOf(ModuleInfo(inExecutable, &info)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(lastErrorOf(SymCleanup(GetCurrentProcess())), ERROR_INVALID_HANDLE);

  // A session without invasion knows no module.
  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, FALSE));
  EXPECT_EQ(lastErrorOf(ModuleInfo(inExecutable, &info)), ERROR_MOD_NOT_FOUND);
  // The refused call must not replace the session either: the SymCleanup below still finds one to
  // end.
  EXPECT_EQ(lastErrorOf(SymInitialize(GetCurrentProcess(), nullptr, TRUE)),
            ERROR_INVALID_PARAMETER);
  ASSERT_TRUE(SymCleanup(GetCurrentProcess()));

  ASSERT_TRUE(SymInitialize(GetCurrentProcess(), nullptr, TRUE));
  EXPECT_EQ(lastErrorOf(ModuleInfo(0x10, &info)), ERROR_MOD_NOT_FOUND);
  EXPECT_EQ(lastErrorOf(ModuleInfo(~DWORD64{0}, &info)), ERROR_MOD_NOT_FOUND);
  // Only the exact size is accepted, neither a smaller nor a larger structure. The query is called
  // directly here because ModuleInfo would put the right size back.
  for (DWORD size : {DWORD{0}, DWORD{sizeof info - 8}, DWORD{sizeof info + 8}}) {
    std::memset(&info, 0, sizeof info);
    info.SizeOfStruct = size;
    EXPECT_EQ(lastErrorOf(SymGetModuleInfo64(GetCurrentProcess(), inExecutable, &info)),
              ERROR_INVALID_PARAMETER);
  }
  EXPECT_EQ(lastErrorOf(SymGetModuleInfo64(GetCurrentProcess(), inExecutable, nullptr)),
            ERROR_INVALID_PARAMETER);
  const HANDLE other = reinterpret_cast<HANDLE>(0x40);
  EXPECT_EQ(lastErrorOf(SymInitialize(other, nullptr, TRUE)), ERROR_INVALID_HANDLE);
  // The loop left a wrong size behind. With the right one restored, the foreign handle is the only
  // thing that can be refused.
  info.SizeOfStruct = sizeof info;
  EXPECT_EQ(lastErrorOf(SymGetModuleInfo64(other, inExecutable, &info)), ERROR_INVALID_HANDLE);
  EXPECT_EQ(lastErrorOf(SymCleanup(other)), ERROR_INVALID_HANDLE);
  // The session of the current process survived all of it.
  EXPECT_TRUE(ModuleInfo(inExecutable, &info));
}

}  // namespace
