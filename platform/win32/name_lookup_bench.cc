// Cost per file of filling one folder through case-insensitive NT opens, as the patcher writes
// files: creating N new files, then opening each again under another spelling. Flat per-file
// times across N mean a lookup does not read the whole folder.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/win32/ntfile.h"
#include "platform/win32/text.h"

namespace {

namespace fs = std::filesystem;

std::string MakeFolder() {
  // mkdtemp rewrites the six X's in place, so `base` must be writable and holds the real path
  // afterwards. The folder is new and empty, so no names carry over from an earlier iteration.
  std::string base = fs::temp_directory_path().string() + "/name_lookup_bench.XXXXXX";
  if (!mkdtemp(base.data())) std::abort();
  return base;
}

std::u16string NtName(const std::string& folder, const char* format, int i) {
  // The formats used here give 15 characters, as in "File0000042.dat", plus the terminator.
  char name[32];
  std::snprintf(name, sizeof(name), format, i);
  return u"\\??\\" + platform::PosixToDosPath(folder + "/" + name);
}

// `name` is taken by value because UNICODE_STRING needs a mutable buffer that lives through the
// call. Its lengths count bytes, two per UTF-16 unit.
NTSTATUS OpenForWriting(std::u16string name, ULONG disposition) {
  UNICODE_STRING text{static_cast<USHORT>(name.size() * 2), static_cast<USHORT>(name.size() * 2),
                      name.data()};
  OBJECT_ATTRIBUTES attributes;
  InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, nullptr, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE handle = INVALID_HANDLE_VALUE;
  NTSTATUS status =
      NtCreateFile(&handle, SYNCHRONIZE | DELETE | FILE_WRITE_DATA, &attributes, &io, nullptr,
                   FILE_ATTRIBUTE_NORMAL, 0, disposition, FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  // Closing at once keeps descriptors from piling up over 100000 files; the close is part of the
  // measured cost.
  if (NT_SUCCESS(status)) NtClose(handle);
  return status;
}

void Fill(benchmark::State& state, bool reopen) {
  const int count = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::string folder = MakeFolder();
    // Untimed setup: the timed loop then asks for "FILE0000007.DAT" where only "File0000007.dat"
    // exists, so an exact match cannot answer.
    if (reopen) {
      for (int i = 0; i < count; ++i)
        if (!NT_SUCCESS(OpenForWriting(NtName(folder, "File%07d.dat", i), FILE_CREATE)))
          state.SkipWithError("create failed");
    }
    state.ResumeTiming();
    for (int i = 0; i < count; ++i) {
      NTSTATUS status = reopen ? OpenForWriting(NtName(folder, "FILE%07d.DAT", i), FILE_OPEN)
                               : OpenForWriting(NtName(folder, "File%07d.dat", i), FILE_CREATE);
      if (!NT_SUCCESS(status)) state.SkipWithError("open failed");
    }
    state.PauseTiming();
    fs::remove_all(folder);
    // The timer must be running again here, since the next iteration begins by pausing it.
    state.ResumeTiming();
  }
  // Inverting the rate gives seconds per file: 3 iterations of 1000 files in 0.6 s are 5000
  // files/s, shown as 0.0002 s.
  state.counters["per_file"] =
      benchmark::Counter(static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
}

void BM_CreateNewFiles(benchmark::State& state) { Fill(state, false); }
void BM_OpenCaseVariants(benchmark::State& state) { Fill(state, true); }

BENCHMARK(BM_CreateNewFiles)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenCaseVariants)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
